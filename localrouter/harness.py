"""Runs the router, the broker stand-in and the site server in a background
thread with its own event loop, and offers a blocking control API for tests
and for the demo.

Every control call hops onto the router's loop (``call``), so tests may use
it from any thread, including from inside a pytest-asyncio test.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import copy
import inspect
import shutil
import ssl
import tempfile
import threading
import time
from typing import Any, Callable

from . import dmf, httptransport, peer, shm
from .broker import Broker, ReplyFault
from .broker.fixtures import ApiAccount
from .packing import packb
from .router import OutputFault, Refusal, Router, TagFault
from .site import SiteKeys, SiteServer, make_test_ca, seal, site_config, site_settings

DEFAULT_VPN = "velvona"
DEFAULT_USER = "velvona"
# A fixture credential of the local router; it guards nothing.
DEFAULT_PASSWORD = "localrouter-password"


class LocalRouter:
    def __init__(self, *, host: str = "127.0.0.1", vpn: str = DEFAULT_VPN, username: str = DEFAULT_USER,
                 password: str = DEFAULT_PASSWORD, api_accounts: list[ApiAccount] | None = None,
                 plain_port: int = 0, compressed_port: int = 0, tls_port: int = 0, ws_port: int = 0,
                 with_site: bool = True,
                 site_port: int = 0, ca_dir: str | None = None):
        self.host = host
        self.vpn = vpn
        self.username = username
        self.password = password
        self.broker = Broker(api_accounts=api_accounts)
        self.router = Router(vpn=vpn, users={username: password}, broker=self.broker)
        self._ports = (plain_port, compressed_port, tls_port)
        self._ws_port = ws_port
        self._with_site = with_site
        self._site_port = site_port
        self._ca_dir = ca_dir
        self.loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._started = threading.Event()
        self._error: BaseException | None = None
        self.site: SiteServer | None = None
        self.ca = None
        self.site_keys: SiteKeys | None = None
        self.sealed: dict[str, str] = {}
        self._own_ca_dir: str | None = None

    # -- life -----------------------------------------------------------

    def start(self) -> "LocalRouter":
        # The test CA comes first: the TLS port and the site server use it.
        if self._ca_dir is None:
            self._own_ca_dir = tempfile.mkdtemp(prefix="localrouter-ca-")
        self.ca = make_test_ca(self._ca_dir or self._own_ca_dir)
        self._ssl = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ssl.load_cert_chain(str(self.ca.cert_file), str(self.ca.key_file))
        self._thread = threading.Thread(target=self._run, name="localrouter", daemon=True)
        self._thread.start()
        if not self._started.wait(10):
            raise RuntimeError("local router did not start")
        if self._error:
            raise self._error
        if self._with_site:
            self.site = SiteServer(self.ca, self.host, self._site_port)
            self.site_keys = SiteKeys.generate()
            cfg = self.site_config()
            self.sealed = {"prod": seal(cfg, self.site_keys), "stag": seal(cfg, self.site_keys)}
            self.site.behaviour.texts.update(self.sealed)
            self.site.start()
        return self

    def _run(self) -> None:
        self.loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self.loop)
        try:
            self.loop.run_until_complete(self.router.start(self.host, *self._ports, ssl_context=self._ssl,
                                                             ws_port=self._ws_port))
        except BaseException as e:  # reported to start()
            self._error = e
            self._started.set()
            return
        self._started.set()
        self.loop.run_forever()
        self.loop.run_until_complete(self.router.stop())
        pending = [t for t in asyncio.all_tasks(self.loop) if not t.done()]
        for t in pending:
            t.cancel()
        self.loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
        self.loop.close()

    def stop(self) -> None:
        if self.site is not None:
            self.site.stop()
            self.site = None
        if self.loop is not None and self._thread is not None and self._thread.is_alive():
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(10)
        if self._own_ca_dir is not None:
            shutil.rmtree(self._own_ca_dir, ignore_errors=True)
            self._own_ca_dir = None

    def restart(self) -> None:
        """Stops the messaging router (listeners closed, every session dropped)
        and starts a new one on the same ports, as a router restart looks to
        its clients. The broker stand-in, its topics and the site stay; the
        listeners of ``add_tls_listener`` do not."""
        old = self.router
        ports = (old.plain_port, old.compressed_port, old.tls_port)

        async def go():
            await old.stop()
            new = Router(vpn=self.vpn, users={self.username: self.password}, broker=self.broker)
            # Publisher flows outlive the restart, as on a router that keeps its spool.
            new.gdpub, new.gdpub.router = old.gdpub, new
            await new.start(self.host, *ports, ssl_context=self._ssl, ws_port=old.ws_port)
            self.router = new

        self.call(go)

    def __enter__(self) -> "LocalRouter":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def call(self, fn: Callable, *args, timeout: float = 10, **kwargs) -> Any:
        """Runs ``fn(*args, **kwargs)`` on the router's loop and returns its
        result; coroutines are awaited there."""

        async def run():
            result = fn(*args, **kwargs)
            if inspect.isawaitable(result):
                result = await result
            return result

        future = asyncio.run_coroutine_threadsafe(run(), self.loop)
        try:
            return future.result(timeout)
        except concurrent.futures.TimeoutError:
            # A call that overran is stopped on the loop too: left running,
            # it would go on publishing into the tests after this one.
            future.cancel()
            raise

    def reset(self) -> None:
        """Back to the defaults between tests: no scripts, no refusals,
        keep-alives answered, the site serving, no session left over, empty
        logs.  Issued tokens and accounts stay."""

        def go():
            r = self.router
            r.login_refusals.clear()
            r.update_refusals.clear()
            r.subscription_refusals.clear()
            r.subscription_tag_faults.clear()
            r.virtual_router_name = None
            r.publish_refusals.clear()
            r.max_direct_size = 0x04000000
            r.keepalive_answers = True
            r.login_delay = 0.0
            r.logins_open.set()
            r.shm_enabled = True
            r.new_session_faults.clear()
            r.gdpub.reset()
            r.kerberos.reset()
            r.caches.reset()
            r.transactions.reset()
            r.provisions.reset()
            for s in list(r.sessions):
                s.abort()
            r.events.clear()
            r.gd.reset()
            self.broker.faults.clear()
            self.broker.requests.clear()
            self.broker.reset_topics()
            self.broker.state.pop("order_events", None)  # scripted malformed events

        self.call(go)
        if self.site is not None:
            self.site.set_mode("serve")
            self.site.behaviour.hits.clear()
            self.site.behaviour.texts.update(self.sealed)

    # -- addresses and settings ----------------------------------------

    @property
    def plain_port(self) -> int:
        return self.router.plain_port

    @property
    def compressed_port(self) -> int:
        return self.router.compressed_port

    @property
    def tls_port(self) -> int:
        return self.router.tls_port

    @property
    def tls_host(self) -> str:
        """SESSION_HOST for TLS (certificate of 127.0.0.1/localhost under the test CA)."""
        return f"tcps://{self.host}:{self.tls_port}"

    @property
    def ws_port(self) -> int:
        return self.router.ws_port

    @property
    def ws_host(self) -> str:
        """SESSION_HOST for DMF over WebSocket (uncompressed)."""
        return f"ws://{self.host}:{self.ws_port}"

    @property
    def router_host(self) -> str:
        """SESSION_HOST for a client that compresses (the client always asks for level 5)."""
        return f"tcp://{self.host}:{self.compressed_port}"

    @property
    def plain_host(self) -> str:
        return f"tcp://{self.host}:{self.plain_port}"

    def site_config(self, host: str | None = None) -> dict:
        return site_config(host or self.router_host, self.vpn, self.username, self.password)

    def settings(self, *, fallback_prod: str | None = None, fallback_stag: str | None = None,
                 hosts: list[str] | None = None) -> dict[str, str]:
        """The VN_SITE_* environment for a client of this router.  By default
        both site hosts are this site server and the fallbacks open to the
        same configuration."""
        if self.site is None:
            raise RuntimeError("started without the site server")
        return site_settings(self.site_keys, hosts or [self.site.address, self.site.address],
                             fallback_prod or self.sealed["prod"], fallback_stag or self.sealed["stag"])

    @property
    def ca_file(self) -> str:
        return str(self.ca.ca_file)

    def seal(self, config) -> str:
        return seal(config, self.site_keys)

    def serve_site_config(self, config, env: str = "prod") -> str:
        """Serves another configuration (a dict/list to seal, or a sealed text)
        under ``env`` until the next reset; returns the sealed text."""
        text = config if isinstance(config, str) else self.seal(config)
        self.site.behaviour.texts[env] = text
        return text

    def set_site_mode(self, mode: str, body: str = "") -> None:
        """"serve" (default), "error" (HTTP 500 page), "timeout" (no answer) or "body" (serve ``body``)."""
        self.site.set_mode(mode, body)

    def site_hits(self) -> list[str]:
        return list(self.site.behaviour.hits)

    # -- inspection ----------------------------------------------------

    def sessions(self) -> list[dict]:
        return self.call(lambda: [s.info() for s in self.router.sessions])

    def events(self) -> list[tuple]:
        return self.call(lambda: list(self.router.events))

    ANOMALIES = ("malformed", "protocol_error", "request_anomaly", "login_parse_error", "subscription_parse_error")

    def anomalies(self) -> list[tuple]:
        """What the router found wrong in what clients sent: malformed
        messages (skipped), framing errors (connection closed), broker
        requests without Deliver-To-One, correlation id, reply-to, ct=msgpack
        or attachment.  A correct client leaves this empty."""
        return [e for e in self.events() if e[0] in self.ANOMALIES]

    def wait_for(self, predicate: Callable[["LocalRouter"], Any], timeout: float = 5.0, what: str = "condition"):
        deadline = time.monotonic() + timeout
        while True:
            result = predicate(self)
            if result:
                return result
            if time.monotonic() > deadline:
                raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
            time.sleep(0.02)

    def wait_for_session(self, client_name: str | None = None, timeout: float = 5.0) -> dict:
        def found(r):
            live = [s for s in r.sessions() if s["logged_in"]
                    and (client_name is None or s["client_name"] == client_name)]
            return live[-1] if live else None

        return self.wait_for(found, timeout, f"session {client_name or ''}".strip())

    def requests(self, topic: str | None = None) -> list:
        return self.call(lambda: [copy.copy(r) for r in self.broker.requests if topic is None or r.topic == topic])

    def wait_for_request(self, topic: str, count: int = 1, timeout: float = 5.0) -> list:
        """The broker's requests on ``topic`` once there are at least ``count``."""
        return self.wait_for(lambda r: (lambda q: q if len(q) >= count else None)(r.requests(topic)),
                             timeout, f"{count} request(s) on {topic}")

    def add_api_account(self, account: ApiAccount) -> None:
        self.call(self.broker.api_accounts.__setitem__, account.api_key, account)

    def api_account(self, api_key: str | None = None) -> ApiAccount:
        accounts = self.broker.api_accounts
        return accounts[api_key] if api_key else next(iter(accounts.values()))

    # -- router behaviour ----------------------------------------------

    def reject_logins(self, count: int = 1, code: int = 401, text: str = "Unauthorized") -> None:
        self.call(lambda: self.router.login_refusals.extend([(code, text)] * count))

    def reject_client_updates(self, count: int = 1, code: int = 403, text: str = "Client Name Already In Use") -> None:
        """The next client-control updates (client-name changes) are refused
        with code and text; code 0 leaves them unanswered."""
        self.call(lambda: self.router.update_refusals.extend([(code, text)] * count))

    def accept_kerberos(self, keytab: str | None, answer: str = "valid") -> None:
        """Kerberos logins accepted with the keys of keytab (None: refused
        as shut down); answer scripts the mutual-authentication token
        (localrouter.kerberos)."""
        self.call(self.router.kerberos.configure, keytab, answer)

    def kerberos_logins(self) -> list[str]:
        """The client principals of the Kerberos logins accepted."""
        return self.call(lambda: list(self.router.kerberos.accepted))

    def delay_logins(self, seconds: float) -> None:
        self.call(setattr, self.router, "login_delay", seconds)

    def hold_logins(self, on: bool = True) -> None:
        """While on, logins wait unanswered; turning it off answers them."""
        self.call(lambda: self.router.logins_open.clear() if on else self.router.logins_open.set())

    def reject_subscription(self, pattern: str, code: int = 403, text: str = "Subscription ACL Denied",
                            count: int | None = None) -> None:
        """Subscriptions matching ``pattern`` are refused with ``code`` and
        ``text``; code 0 leaves them unanswered (and not applied)."""
        self.call(lambda: self.router.subscription_refusals.append(Refusal(pattern, code, text, count)))

    def set_virtual_router_name(self, name: str | None) -> None:
        """The virtual router name later login answers carry (None: the default)."""
        self.call(setattr, self.router, "virtual_router_name", name)

    def answer_subscription_with_tag(self, pattern: str, tag: int, count: int | None = 1) -> None:
        """The answers to subscriptions matching ``pattern`` carry correlation
        tag ``tag`` instead of the request's (the request itself is handled
        as usual)."""
        self.call(lambda: self.router.subscription_tag_faults.append(TagFault(pattern, tag, count)))

    def reject_publish(self, pattern: str, code: int = 403, text: str = "Publish ACL Denied",
                       count: int | None = None) -> None:
        """Published messages (requests included) on matching topics are
        refused with a data-protocol response instead of being delivered."""
        self.call(lambda: self.router.publish_refusals.append(Refusal(pattern, code, text, count)))

    def set_max_direct_size(self, size: int) -> None:
        """Announced in later logins; larger messages get 400 "Document Is Too Large"."""
        self.call(setattr, self.router, "max_direct_size", size)

    def clear_subscription_refusals(self) -> None:
        self.call(lambda: self.router.subscription_refusals.clear())

    def gd_publish(self, switch: str, *args, **kwargs):
        """Calls one switch of guaranteed publishing (``localrouter.gd_publish``):
        grant, configure, reject, drop_acks, hold_acks, drop_data, ignore_handshakes,
        refuse_handshakes, answer_unknown_flow, forget_flows, close_flow, info."""
        if switch.startswith("_"):
            raise AttributeError(switch)
        return self.call(getattr(self.router.gdpub, switch), *args, **kwargs)

    def keepalive_answers(self, on: bool) -> None:
        self.call(setattr, self.router, "keepalive_answers", on)

    def stall(self, client_name: str | None = None) -> None:
        """The router stops reading from and writing to the session (writes are
        held), and its socket takes little more: the client meets a full one."""
        self.call(lambda: self.router.find_session(client_name).stall())

    def resume(self, client_name: str | None = None) -> None:
        async def go():
            for s in list(self.router.sessions):
                if s.stalled and (client_name is None or s.client_name == client_name):
                    await s.unstall()

        self.call(go)

    def close_session(self, client_name: str | None = None) -> None:
        """Drops the session's TCP connection without a goodbye."""
        self.call(lambda: self.router.find_session(client_name).abort())

    def peer_smp(self, topic: str, add: bool = True, tag: int | None = 1, client_name: str | None = None,
                 **kw) -> None:
        """The router, as the session's peer, asks it to (un)subscribe ``topic``
        (see ``peer.smp_request``); its answer shows in ``events()``."""
        self._send_as_peer(peer.smp_request(topic, add, tag, **kw), client_name)

    def peer_client_ctl(self, msg_type: int, tag: int | None = 1, client_name: str | None = None, **kw) -> None:
        """The router, as the session's peer, sends a client-control request."""
        self._send_as_peer(peer.client_ctl_request(msg_type, tag, **kw), client_name)

    def _send_as_peer(self, frame: bytes, client_name: str | None) -> None:
        async def go():
            await self.router.find_session(client_name).send(frame)

        self.call(go)

    def close_mid_frame(self, nbytes: int, client_name: str | None = None, after_frames: int = 0) -> None:
        """After ``after_frames`` more frames, the next frame to the session
        stops after ``nbytes`` bytes and the connection drops."""
        self.call(lambda: setattr(self.router.find_session(client_name), "output_fault",
                                  OutputFault(close_after=nbytes, skip=after_frames)))

    def shm_enable(self, on: bool = True) -> None:
        """Off: a login that asks for shared memory is answered for TCP (until the next reset)."""
        self.call(lambda: setattr(self.router, "shm_enabled", bool(on)))

    def shm_die_mid_frame(self, nbytes: int, client_name: str | None = None) -> None:
        """The next frame to the session, on shared memory, stops after
        ``nbytes`` bytes and the router process ends at once, as a crash would."""
        self.call(lambda: shm.die_mid_frame(self.router.find_session(client_name), nbytes))

    def fault_next_sessions(self, *faults: dict) -> None:
        """Output faults for the next new connections, one per connection in
        order, each a dict of ``OutputFault`` fields, e.g.
        ``{"close_after": 0, "skip": 2}`` (the third frame the router writes is
        cut to nothing and the connection drops); with ``"both_ways": True``
        the frames the client sends count too."""
        self.call(lambda: self.router.new_session_faults.extend(OutputFault(**f) for f in faults))

    def fail_frame(self, n: int, client_name: str | None = None) -> None:
        """Counting from now the frames the session sends and receives, the
        n-th (from 0) is not handled or written: the connection drops there."""
        self.call(lambda: setattr(self.router.find_session(client_name), "output_fault",
                                  OutputFault(close_after=0, skip=n, both_ways=True)))

    def faults_fired(self) -> int:
        """How many armed frame faults have dropped their connection (since the last reset)."""
        return sum(1 for e in self.events() if e[0] == "fault")

    def split_frames(self, piece: int, frames: int | None = None, client_name: str | None = None) -> None:
        """The next ``frames`` frames (all, when None) go out in pieces of ``piece`` bytes."""
        self.call(lambda: setattr(self.router.find_session(client_name), "output_fault",
                                  OutputFault(split_at=piece, frames=frames)))

    # -- publishing ----------------------------------------------------

    def publish(self, topic: str, payload: Any, *, ct: str | None = "msgpack",
                user_props: dict | None = None) -> int:
        """Publishes to every session subscribed to a matching topic; returns
        how many got it.  ``payload`` is packed with MessagePack unless it is bytes."""
        body = payload if isinstance(payload, (bytes, bytearray)) else packb(payload)
        props = dict(user_props or {})
        if ct is not None:
            props.setdefault("ct", ct)
        frame = dmf.build_data_message(topic, bytes(body), user_props=props or None)
        return self.call(self.router.deliver, frame)

    def publish_many(self, items, *, ct: str | None = "msgpack") -> int:
        """Publishes ``(topic, payload)`` pairs in one hop onto the router's
        loop, in order; returns the total number of deliveries."""
        props = {"ct": ct} if ct is not None else None
        frames = [dmf.build_data_message(t, p if isinstance(p, (bytes, bytearray)) else packb(p),
                                         user_props=props) for t, p in items]

        async def go():
            n = 0
            for f in frames:
                n += await self.router.deliver(f)
            return n

        return self.call(go, timeout=60)

    def publish_stream(self, kind: str, topic: str, count: int, rate: float = 0.0, **changes) -> int:
        """Publishes ``count`` stream messages of ``kind`` ("TickSTKv1", ...)
        on ``topic`` at ``rate`` per second (0: at once); see ``streams``."""
        from .streams import publish_stream
        limit = 30 + (count / rate if rate > 0 else 0)
        return self.call(publish_stream, self.router, kind, topic, count, rate, timeout=limit, **changes)

    def cache(self, method: str, *args, **kwargs):
        """Runs a method of the router's cache instances (``cache_instance``)."""
        return self.call(getattr(self.router.caches, method), *args, **kwargs)

    def transactions(self, method: str, *args, **kwargs):
        """Runs a method of the router's transaction side (``transactions``)."""
        return self.call(getattr(self.router.transactions, method), *args, **kwargs)

    def inbox_topic(self, suffix: str, client_name: str | None = None) -> str:
        sess = self.call(self.router.find_session, client_name)
        return f"{sess.p2p_topic}/{suffix}"

    def publish_inbox(self, suffix: str, payload: Any, client_name: str | None = None, **kw) -> str:
        """Sends a message to the session's P2P inbox, on its inbox topic
        followed by "/" and ``suffix``; returns the topic."""
        topic = self.inbox_topic(suffix, client_name)
        if self.publish(topic, payload, **kw) != 1:
            raise LookupError(f"inbox {topic} has no owner")
        return topic

    def publish_order_event(self, state: str, record: Any, client_name: str | None = None) -> str:
        """An order or deal event ("SORDER", "SDEAL", "FORDER", "FDEAL") to the session's inbox."""
        return self.publish_inbox(state, record, client_name)

    def publish_sample_event(self, kind: str, client_name: str | None = None, **changes) -> dict:
        """A complete order or deal event of ``kind`` with ``changes`` (see
        ``broker.order_events.sample``) to the session's inbox, after a
        scripted malformed one if any; returns the record."""
        from .broker import order_events
        rec = order_events.sample(kind, **changes)
        self.call(order_events.publish, self.broker, kind, rec, client_name=client_name)
        return rec

    def publish_events(self, events: list, client_name: str | None = None) -> int:
        """``(kind, record or bytes)`` pairs to the session's inbox in one hop,
        in order; returns the messages delivered."""
        from .broker import order_events

        async def go():
            n = 0
            for kind, rec in events:
                n += await order_events.publish(self.broker, kind, rec, client_name=client_name)
            return n
        return self.call(go)

    def script_malformed_events(self, count: int = 1, raw: bytes = b"\x81\xa2id\xc1") -> None:
        """Each of the next ``count`` published order or deal events goes out
        after a malformed one of its kind."""
        from .broker import order_events
        self.call(order_events.script_malformed, self.broker, count, raw)

    def fill_events(self, account: dict, order: dict, fill: dict) -> int:
        """The events of one fill (``broker.order_events.on_fill``), as the
        exchange simulator's scripted fills publish them; returns the
        messages delivered."""
        from .broker import order_events

        async def go():
            return await order_events.on_fill(self.broker, account, order, fill)
        return self.call(go)

    # -- broker behaviour ----------------------------------------------

    def script_reply(self, topic: str = "*", **fault) -> None:
        """Scripts the answer to the next request(s) on ``topic``; see ``ReplyFault``."""
        f = ReplyFault(**fault)
        self.call(self.broker.script, topic, f)

    def clear_scripts(self) -> None:
        self.call(lambda: self.broker.faults.clear())

    def add_tls_listener(self, cert_file: str, key_file: str, client_ca_file: str | None = None) -> int:
        """Listens for TLS sessions with another server certificate (a wrong
        host name, an expired or a self-signed one, a chain) and returns the
        port. With ``client_ca_file`` the listener requires a client
        certificate issued by that CA and refuses the handshake otherwise.
        The listener serves like ``tls_port`` and lives until the router
        stops."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert_file, key_file)
        if client_ca_file:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(client_ca_file)
        router = self.router

        async def listen() -> int:
            srv = await asyncio.start_server(lambda r, w: router._serve(r, w, False, tls=True), self.host, 0,
                                             ssl=ctx)
            router.servers.append(srv)
            return srv.sockets[0].getsockname()[1]

        return self.call(listen)

    def add_wss_listener(self) -> int:
        """Listens for DMF over WebSocket inside TLS (the test CA's server
        certificate for 127.0.0.1 and localhost) and returns the port. The
        listener lives until the router stops."""
        router = self.router

        async def listen() -> int:
            srv = await asyncio.start_server(lambda r, w: router._serve(r, w, False, tls=True, ws=True),
                                             self.host, 0, ssl=self._ssl)
            router.servers.append(srv)
            return srv.sockets[0].getsockname()[1]

        return self.call(listen)

    def add_http_listener(self, tls: bool = False, refuse=(), stall=(), ack_delay: float = 0.0,
                          destroy_delay: float | None = 0.0) -> int:
        """Listens for DMF over HTTP transport sessions (and WebSocket
        upgrades), inside TLS when asked, and returns the port; ``refuse``
        and ``stall`` name web transport protocols the listener answers
        with an error status or never answers, ``ack_delay`` and
        ``destroy_delay`` hold the answers to data POSTs and destroys (see
        ``httptransport``)."""
        return self.call(httptransport.listen, self.router, self.host, self._ssl if tls else None, refuse, stall,
                         ack_delay, destroy_delay)

    def add_topic(self, topic: str, handler) -> None:
        self.call(self.broker.add_topic, topic, handler)
