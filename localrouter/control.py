"""The control mode of ``python3 -m localrouter --control``: the router for
test programs in other languages, scripted over standard input and output.

It prints one JSON line (the hello: ports, hosts, login, API account, the
echo topic, and the site settings unless started with ``--no-site``), then
answers one JSON request per line with one JSON line:

    {"op": "call", "method": "close_session", "args": [], "kwargs": {}}
        -> {"ok": true, "result": ...} or {"ok": false, "error": "..."}
    {"op": "restart"}   the messaging router restarts on the same ports
    {"op": "quit"}      answered, then the router stops

``method`` is any public method of ``LocalRouter`` or one of the extras
below. Arguments and results are JSON; ``{"bytes": [...]}`` in an argument
is a byte string, bytes in a result are lists of byte values and objects
are their attribute maps. The router stops when its input closes, so a test
program that dies leaves nothing behind.
"""

from __future__ import annotations

import json
import shutil
import sys
import tempfile
import traceback

from . import dmf, sdt
from .broker import make_api_account
from .harness import LocalRouter

ECHO_TOPIC = "api/v1/test/echo"


def echo(broker, request):
    """The broker topic that answers any request, for request tests."""
    return {"echo": True, "topic": request.topic}


def _to_json(o):
    if isinstance(o, (bytes, bytearray)):
        return list(o)
    if isinstance(o, (set, frozenset)):
        return sorted(o)
    if hasattr(o, "__dict__"):
        return dict(vars(o))
    return repr(o)


def _arg(v):
    if isinstance(v, dict) and set(v) == {"bytes"}:
        return bytes(v["bytes"])
    return v


class Control:
    def __init__(self, router: LocalRouter):
        self.router = router
        self.extras = {"publish_sdt": self.publish_sdt, "add_account": self.add_account, "reset": self.reset,
                       "issue_pfx": self.issue_pfx, "gd": self.gd,
                       "provision": self.provision, "publish_built": self.publish_built}
        router.add_topic(ECHO_TOPIC, echo)

    def hello(self) -> dict:
        r = self.router
        a = r.api_account()
        info = {"plain_port": r.plain_port, "compressed_port": r.compressed_port, "tls_port": r.tls_port,
                "ws_port": r.ws_port, "router_host": r.router_host, "plain_host": r.plain_host,
                "tls_host": r.tls_host, "ws_host": r.ws_host, "vpn": r.vpn, "username": r.username,
                "password": r.password, "echo_topic": ECHO_TOPIC, "ca_file": r.ca_file,
                "api_key": a.api_key, "secret_key": a.secret_key, "accounts": a.accounts}
        if r.site is not None:
            info["settings"] = r.settings()
        return info

    # -- extras ------------------------------------------------------------

    def reset(self) -> None:
        self.router.reset()
        self.router.add_topic(ECHO_TOPIC, echo)

    def publish_sdt(self, topic: str, fields: dict, ct: str = "json") -> int:
        return self.router.publish(topic, sdt.encode_map(fields), ct=ct)

    def publish_built(self, topic: str, attachment: bytes, **options) -> int:
        """One data message built with ``dmf.build_data_message``'s options (a
        reply, a correlation id, a reply-to, user properties, an XML part) to
        every session subscribed to its topic; how many got it."""
        frame = dmf.build_data_message(topic, attachment, **options)
        return self.router.call(self.router.router.deliver, frame)

    def add_account(self, api_key: str, ip_address: str = "127.0.0.1") -> dict:
        acct = make_api_account(api_key)
        acct.ip_address = ip_address
        self.router.add_api_account(acct)
        return {"api_key": acct.api_key, "secret_key": acct.secret_key}

    def gd(self, method: str, *args, **kwargs):
        """A method of the router's guaranteed-consumer endpoints (gd_consume)."""
        if method.startswith("_"):
            raise AttributeError(f"no gd method {method!r}")
        return self.router.call(getattr(self.router.router.gd, method), *args, **kwargs)

    def provision(self, method: str, *args):
        """A method of the router's endpoint provisioning (provision.py)."""
        if method.startswith("_"):
            raise AttributeError(f"no provision method {method!r}")
        return self.router.call(getattr(self.router.router.provisions, method), *args)

    def issue_pfx(self, path: str, common_name: str) -> dict:
        """A user's PKCS#12 file at ``path`` issued by the broker's CA."""
        from .broker import ca_check

        return {"path": ca_check.issue_pfx(path, common_name), "password": ca_check.TEST_PASSWORD}

    # -- the protocol --------------------------------------------------------

    def handle(self, req: dict):
        """The result of one request; raises on its failure. None for "quit"."""
        op = req.get("op")
        if op == "restart":
            self.router.restart()
            return None
        if op != "call":
            raise ValueError(f"unknown op {op!r}")
        name = req["method"]
        fn = self.extras.get(name)
        if fn is None:
            if name.startswith("_") or not callable(getattr(self.router, name, None)):
                raise AttributeError(f"no control method {name!r}")
            fn = getattr(self.router, name)
        args = [_arg(v) for v in req.get("args") or []]
        kwargs = {k: _arg(v) for k, v in (req.get("kwargs") or {}).items()}
        return fn(*args, **kwargs)

    def serve(self, lines, out) -> None:
        for line in lines:
            line = line.strip()
            if not line:
                continue
            try:
                req = json.loads(line)
                if req.get("op") == "quit":
                    print(json.dumps({"ok": True, "result": None}), file=out, flush=True)
                    return
                answer = {"ok": True, "result": self.handle(req)}
            except Exception as e:  # reported to the test, which fails with it
                answer = {"ok": False, "error": repr(e), "trace": traceback.format_exc()}
            print(json.dumps(answer, default=_to_json), file=out, flush=True)


def run(*, host: str = "127.0.0.1", with_site: bool = True, **ports) -> int:
    # The CA lives in a folder of this run's own, removed when it ends.
    ca_dir = tempfile.mkdtemp(prefix="localrouter-ca-")
    router = LocalRouter(host=host, with_site=with_site, ca_dir=ca_dir, **ports)
    try:
        router.start()
        control = Control(router)
        print(json.dumps(control.hello()), flush=True)
        control.serve(sys.stdin, sys.stdout)
    finally:
        router.stop()
        shutil.rmtree(ca_dir, ignore_errors=True)
    return 0
