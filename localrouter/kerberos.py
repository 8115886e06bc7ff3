"""Kerberos logins: the router accepts a client's GSS-API token with the
service keys of a keytab and, when the client asks the router to prove
itself (mutual authentication), answers with the acceptor's token.

A login asks for Kerberos with the client-control authentication scheme
parameter (value 2) and carries the initiator's token in the GSS token
sub-parameter of the header's extended group.  The router answers a
refused token with 403 "GSS Invalid Authentication" and a Kerberos login
while no keytab is configured with 403 "Kerberos Authentication Is
Shutdown".

Tests script the answer: "valid" (the acceptor's own token), "none" (no
token, as a router that does not do mutual authentication) or "corrupt"
(the acceptor's token with one byte of its encrypted part changed, which no
client may take for the router's proof).
"""

from __future__ import annotations

import logging
from dataclasses import dataclass

from . import dmf

log = logging.getLogger("localrouter.kerberos")

AUTH_SCHEME_GSS_KRB = 2
ANSWERS = ("valid", "none", "corrupt")


def asks_for_kerberos(req: dmf.LoginRequest) -> bool:
    return req.params.get(dmf.CC_AUTH_SCHEME, b"")[:1] == bytes([AUTH_SCHEME_GSS_KRB])


def gss_token_param(token: bytes) -> bytes:
    """The extended header group holding one GSS token sub-parameter
    (size code 6: a 16-bit length that counts the 4 bytes before the token)."""
    sub = bytes([0x60 | (dmf.X_GSS_TOKEN >> 8), dmf.X_GSS_TOKEN & 0xFF]) + (len(token) + 4).to_bytes(2, "big")
    return dmf.full_param(dmf.P_EXTENDED, sub + token)


@dataclass
class Outcome:
    refusal: tuple[int, str] | None = None
    principal: str = ""  # the client, as the acceptor names it
    answer: bytes | None = None  # the token that goes back in the login response


class KerberosAcceptor:
    """Accepts initiator tokens with the keys of one keytab (any service
    principal in it)."""

    def __init__(self) -> None:
        self.keytab: str | None = None
        self.answer_mode = "valid"
        self.accepted: list[str] = []  # client principals, in login order

    def configure(self, keytab: str | None, answer: str = "valid") -> None:
        if answer not in ANSWERS:
            raise ValueError(f"answer must be one of {ANSWERS}, not {answer!r}")
        self.keytab = keytab
        self.answer_mode = answer

    def reset(self) -> None:
        self.configure(None)
        self.accepted.clear()

    def accept(self, token: bytes | None) -> Outcome:
        if self.keytab is None:
            return Outcome(refusal=(403, "Kerberos Authentication Is Shutdown"))
        if not token:
            return Outcome(refusal=(403, "GSS Invalid Authentication"))
        import gssapi  # only routers that accept Kerberos logins need it

        try:
            creds = gssapi.Credentials(usage="accept", store={"keytab": self.keytab})
            ctx = gssapi.SecurityContext(creds=creds, usage="accept")
            answer = ctx.step(token)
            if not ctx.complete:
                # A Kerberos initiator's first token completes the
                # exchange; one that asks for more rounds is not a login.
                raise gssapi.exceptions.GSSError(0, 0)
            principal = str(ctx.initiator_name)
        except gssapi.exceptions.GSSError as e:
            log.info("refused a Kerberos login: %s", e)
            return Outcome(refusal=(403, "GSS Invalid Authentication"))
        self.accepted.append(principal)
        if self.answer_mode == "none":
            answer = None
        elif self.answer_mode == "corrupt" and answer:
            # The last byte lies inside the encrypted part, so the client's
            # integrity check must fail.
            answer = answer[:-1] + bytes([answer[-1] ^ 0x5A])
        return Outcome(principal=principal, answer=answer or None)
