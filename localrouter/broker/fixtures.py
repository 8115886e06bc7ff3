"""API users known to the broker stand-in.

The keys here are test fixtures, generated from a seed text so that a test
run is repeatable; they protect nothing.
"""

from __future__ import annotations

import hashlib
from dataclasses import dataclass, field

import base58
from nacl.signing import SigningKey


@dataclass
class ApiAccount:
    api_key: str
    secret_key: str  # base58 of the 32-byte Ed25519 seed, as a user would hold it
    accounts: list[dict] = field(default_factory=list)  # Account records by name
    ip_address: str = "127.0.0.1"
    usage: dict = field(default_factory=lambda: {"connections": 1, "bytes": 0,
                                                 "limit_bytes": 524288000, "remaining_bytes": 524288000})

    @property
    def signing_key(self) -> SigningKey:
        return SigningKey(base58.b58decode(self.secret_key))

    @property
    def verify_key_bytes(self) -> bytes:
        return bytes(self.signing_key.verify_key)


def account(account_type: str, person_id: str, broker_id: str, account_id: str,
            signed: bool = True, username: str = "Test User") -> dict:
    return {"account_type": account_type, "person_id": person_id, "broker_id": broker_id,
            "account_id": account_id, "signed": signed, "username": username}


def make_api_account(api_key: str, seed_text: str | None = None, accounts: list[dict] | None = None) -> ApiAccount:
    seed = hashlib.sha256((seed_text or f"localrouter:{api_key}").encode()).digest()
    if accounts is None:
        accounts = [account("S", "A123456789", "9A95", "0001234"),
                    account("F", "A123456789", "F002000", "1234567")]
    return ApiAccount(api_key=api_key, secret_key=base58.b58encode(seed).decode(), accounts=accounts)


def default_api_accounts() -> list[ApiAccount]:
    return [make_api_account("TESTKEY0123456789"),
            make_api_account("OTHERKEY987654321", accounts=[account("S", "B987654321", "9A95", "0007654")])]
