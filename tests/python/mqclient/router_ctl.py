"""A local router driven over stdin/stdout, for the C++ session tests.

Starts a LocalRouter, prints one JSON line with its ports and login, then
answers one JSON request per line:

    {"op": "call", "method": "close_session", "args": [], "kwargs": {}}
    {"op": "restart"}        stop the router and start a new one on the same ports
    {"op": "quit"}

Each answer is one JSON line: {"ok": true, "result": ...} or
{"ok": false, "error": "..."}. The router also stops when stdin closes, so a
crashed test program never leaves it behind.
"""

from __future__ import annotations

import json
import sys
import traceback

from localrouter.harness import LocalRouter

ECHO_TOPIC = "api/v1/test/echo"


def echo(broker, request):
    # The reply the C++ request test waits for.
    return {"echo": True, "topic": request.topic}


def start(plain_port: int = 0, compressed_port: int = 0) -> LocalRouter:
    r = LocalRouter(with_site=False, plain_port=plain_port, compressed_port=compressed_port)
    r.start()
    r.add_topic(ECHO_TOPIC, echo)
    return r


def main() -> int:
    router = start()
    hello = {"plain_port": router.plain_port, "compressed_port": router.compressed_port,
             "vpn": router.vpn, "username": router.username, "password": router.password,
             "echo_topic": ECHO_TOPIC}
    print(json.dumps(hello), flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            req = json.loads(line)
            op = req.get("op")
            if op == "quit":
                print(json.dumps({"ok": True, "result": None}), flush=True)
                break
            if op == "restart":
                ports = (router.plain_port, router.compressed_port)
                router.stop()
                router = start(*ports)
                result = None
            elif op == "call":
                fn = getattr(router, req["method"])
                result = fn(*req.get("args", []), **req.get("kwargs", {}))
                if req["method"] == "reset":
                    router.add_topic(ECHO_TOPIC, echo)
            else:
                raise ValueError(f"unknown op {op!r}")
            print(json.dumps({"ok": True, "result": result}, default=repr), flush=True)
        except Exception as e:  # reported to the test, which fails with it
            print(json.dumps({"ok": False, "error": f"{e!r}", "trace": traceback.format_exc()}), flush=True)
    router.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
