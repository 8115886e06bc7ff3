"""python3 -m localrouter: runs the router, broker stand-in and site server
for the demo, prints the ports and the client settings, and runs until
Ctrl-C or --for-seconds. With --control it is scripted over standard input
instead (see localrouter/control.py), for test programs."""

from __future__ import annotations

import argparse
import asyncio
import json
import logging
import os
import shlex
import signal
import threading

from . import streams
from .harness import LocalRouter


def demo_certificate(folder: str, acct) -> dict:
    """A certificate of the demo user's person, issued by the broker's CA,
    for the demo to activate (throwaway test material)."""
    from .broker import ca_check

    person = acct.accounts[0]["person_id"]
    path = ca_check.issue_pfx(os.path.join(folder, "demo-user.p12"), f"{person}-DEMO")
    return {"VN_DEMO_CA_PATH": path, "VN_DEMO_CA_PASSWORD": ca_check.TEST_PASSWORD}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m localrouter", description=__doc__)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--plain-port", type=int, default=0)
    ap.add_argument("--compressed-port", type=int, default=0)
    ap.add_argument("--site-port", type=int, default=0)
    ap.add_argument("--ca-dir", default=None, help="where the test CA and server certificate are written")
    ap.add_argument("--for-seconds", type=float, default=None, help="stop after this many seconds")
    ap.add_argument("--json", action="store_true", help="print the settings as one JSON object")
    ap.add_argument("--env-file", default=None,
                    help="also write the client settings as shell 'export' lines to this file")
    ap.add_argument("--control", action="store_true",
                    help="take JSON control requests on standard input until it closes")
    ap.add_argument("--no-site", action="store_true", help="without the site server (control mode)")
    ap.add_argument("--feed", action="append", default=[], metavar="KIND:TOPIC:RATE",
                    help="publish stream messages of KIND (TickSTKv1, ...) on TOPIC, RATE per second")
    ap.add_argument("--fill-orders-after", type=float, default=None, metavar="SECONDS",
                    help="the exchange fills what is left of each placed order after this many seconds")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args(argv)
    quiet = logging.WARNING if args.control else logging.INFO
    logging.basicConfig(level=logging.DEBUG if args.verbose else quiet,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    if args.control:
        from . import control

        return control.run(host=args.host, with_site=not args.no_site, plain_port=args.plain_port,
                           compressed_port=args.compressed_port, site_port=args.site_port)
    r = LocalRouter(host=args.host, plain_port=args.plain_port, compressed_port=args.compressed_port,
                    site_port=args.site_port, ca_dir=args.ca_dir)
    feeds = [streams.parse_feed(f) for f in args.feed]
    r.start()
    if args.fill_orders_after is not None:
        r.broker.state["fill_orders_after"] = args.fill_orders_after
    for kind, topic, rate in feeds:
        asyncio.run_coroutine_threadsafe(streams.feed(r.router, kind, topic, rate), r.loop)
    acct = r.api_account()
    info = {"plain_port": r.plain_port, "compressed_port": r.compressed_port, "tls_port": r.tls_port,
            "ws_port": r.ws_port,
            "site": r.site.address, "ca_file": r.ca_file, "api_key": acct.api_key,
            "secret_key": acct.secret_key, "settings": r.settings()}
    exports = {**r.settings(), "SSL_CERT_FILE": r.ca_file, "CURL_CA_BUNDLE": r.ca_file,
               **demo_certificate(os.path.dirname(r.ca_file), acct)}
    env_text = "".join(f"export {k}={shlex.quote(v)}\n" for k, v in exports.items())
    if args.env_file:
        with open(args.env_file, "w") as f:
            f.write(env_text)
    if args.json:
        print(json.dumps(info), flush=True)
    else:
        print(f"router: plain {args.host}:{r.plain_port}, compressed {args.host}:{r.compressed_port}, "
              f"tls {args.host}:{r.tls_port}, websocket {args.host}:{r.ws_port}")
        print(f"site:   https://{r.site.address}/control/site/prod (CA {r.ca_file})")
        print(f"api key {acct.api_key}, secret key {acct.secret_key} (test fixture)")
        print(env_text, end="", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGINT, lambda *a: done.set())
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    done.wait(args.for_seconds)
    r.stop()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
