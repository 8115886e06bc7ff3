"""The local message router: accepts messaging sessions on a plain and on a
compressed TCP port, logs them in, keeps their topic subscriptions, answers
keep-alives and routes data messages between sessions and the broker
stand-in.

Everything here runs on the router's own event loop (see ``harness``); the
control API of the harness hops onto that loop before touching this state.
"""

from __future__ import annotations

import asyncio
import itertools
import logging
import os
import socket
import time
import zlib
from collections import deque
from dataclasses import dataclass

from . import adctl, cache_instance, dmf, gd_consume, gd_publish, kerberos, peer, provision, shm, topics, transactions, websocket

log = logging.getLogger("localrouter")

# The client's compressed transport deflates with an 8 KiB window and
# inflates with a 32 KiB one; raw deflate with a 32 KiB window on our side
# reads the former and is read by the latter.
_WBITS = -15

# What a stalled session's socket is left to take (the kernel doubles it):
# little, so a client writing to a stalled router soon finds it full.
_STALLED_RCVBUF = 4096


@dataclass
class Refusal:
    pattern: str  # a topic, or a wildcard subscription matched against the topic
    code: int
    text: str
    remaining: int | None  # None: for ever


@dataclass
class TagFault:
    pattern: str  # as in Refusal
    tag: int  # the correlation tag the answer carries instead of the request's
    remaining: int | None


@dataclass
class OutputFault:
    """Applied to the next frames the router writes to one session."""

    split_at: int | None = None  # write each frame in pieces of this many bytes
    close_after: int | None = None  # write only this many bytes of the next frame, then close
    frames: int | None = None  # how many frames the split applies to (None: all)
    skip: int = 0  # frames written untouched before the fault applies
    # Count the frames read from the client too: when the fault falls on a
    # frame the client sent, the connection drops before it is handled.
    both_ways: bool = False
    # WebSocket sessions: each frame goes out as one message of fragments of
    # split_at bytes (masked with a fresh key when ws_mask), and the wire
    # bytes in writes of split_at bytes, so that frame headers arrive split.
    ws_fragments: bool = False
    ws_mask: bool = False


class Session:
    """One accepted connection and, after login, the messaging session on it."""

    _ids = itertools.count(1)

    def __init__(self, router: Router, reader, writer, compressed: bool, tls: bool = False, ws: bool = False):
        self.id = next(Session._ids)
        self.ws = ws
        self._ws_decoder = websocket.FrameDecoder() if ws else None
        self.router = router
        self.reader = reader
        self.writer = writer
        self.tls = tls
        self.compressed = False
        self._inflate = self._deflate = None
        if compressed:
            self.start_compression()
        self.parser = dmf.StreamParser(router.max_message_size)
        self.logged_in = False
        self.client_name = ""
        self.vpn = ""
        self.username = ""
        self.p2p_topic = ""
        self.subscriptions: dict[str, int] = {}
        self.keepalives = 0
        self.closed = False
        self.stalled = False
        self._resume = asyncio.Event()
        self._resume.set()
        self._rcvbuf: int | None = None  # the receive buffer's size before a stall
        self._held: list[bytes] = []
        self._send_lock = asyncio.Lock()
        self.output_fault: OutputFault | None = None
        peer = writer.get_extra_info("peername")
        self.peer = f"{peer[0]}:{peer[1]}" if peer else "?"
        self.connected_at = time.time()
        self.shm_link = None  # shm.ShmLink once the rings carry the session

    def start_compression(self) -> None:
        self.compressed = True
        self._inflate = zlib.decompressobj(_WBITS)
        self._deflate = zlib.compressobj(5, zlib.DEFLATED, _WBITS, 8)

    def info(self) -> dict:
        return {"id": self.id, "client_name": self.client_name, "vpn": self.vpn,
                "username": self.username, "p2p_topic": self.p2p_topic,
                "compressed": self.compressed, "tls": self.tls, "ws": self.ws, "logged_in": self.logged_in,
                "web": "WS_BINARY" if self.ws else (self.writer.get_extra_info("web_protocol") or ""),
                "subscriptions": list(self.subscriptions), "keepalives": self.keepalives,
                "peer": self.peer, "stalled": self.stalled,
                "shm_segment": self.shm_link.name if self.shm_link else "",
                "shm_base": self.shm_link.base if self.shm_link else ""}

    def decompress(self, data: bytes) -> bytes:
        """Wire bytes -> DMF bytes."""
        if self._ws_decoder is not None:
            data = self._ws_decoder.feed(data)
        if self._inflate is None:
            return data
        return self._inflate.decompress(data)

    def _wire(self, plain: bytes) -> bytes:
        """DMF bytes -> wire bytes (one WebSocket frame per write)."""
        if self._deflate is not None:
            plain = self._deflate.compress(plain) + self._deflate.flush(zlib.Z_SYNC_FLUSH)
        if self._ws_decoder is not None:
            plain = websocket.frame(plain)
        return plain

    async def send(self, frame: bytes) -> None:
        async with self._send_lock:
            if self.closed:
                return
            if self.stalled:
                self._held.append(frame)
                return
            await self._write(frame)

    def fails_input(self) -> bool:
        """Counts one frame read from the client against a both-ways fault;
        true when the connection is to drop instead of handling it."""
        fault = self.output_fault
        if fault is None or not fault.both_ways or fault.close_after is None:
            return False
        if fault.skip > 0:
            fault.skip -= 1
            return False
        self.router.events.append(("fault", self.id, "in"))
        self.abort()
        return True

    async def _write(self, frame: bytes) -> None:
        fault = self.output_fault
        if fault is not None and fault.skip > 0:
            fault.skip -= 1
            fault = None
        if fault is not None and fault.close_after is not None:
            self.router.events.append(("fault", self.id, "out"))
            self.writer.write(self._wire(frame[:fault.close_after]))
            await self._drain()
            self.abort()
            return
        if fault is not None and fault.split_at:
            if fault.frames is not None:
                fault.frames -= 1
                if fault.frames <= 0:
                    self.output_fault = None
            if fault.ws_fragments and self._ws_decoder is not None:
                wire = websocket.fragmented(frame, fault.split_at, os.urandom(4) if fault.ws_mask else None)
                for i in range(0, len(wire), fault.split_at):
                    self.writer.write(wire[i:i + fault.split_at])
                    await self._drain()
                    await asyncio.sleep(0.002)
                return
            # Each piece goes out in its own write so the peer sees the frame
            # arrive in several reads.
            for i in range(0, len(frame), fault.split_at):
                self.writer.write(self._wire(frame[i:i + fault.split_at]))
                await self._drain()
                await asyncio.sleep(0.01)
            return
        self.writer.write(self._wire(frame))
        await self._drain()

    async def _drain(self) -> None:
        try:
            await self.writer.drain()
        except (ConnectionError, RuntimeError):
            self.closed = True

    def stall(self) -> None:
        self.stalled = True
        self._resume.clear()
        self._hold_input()

    def _hold_input(self) -> None:
        """Makes the client's writes meet a full socket. Not reading the
        stream is not enough: its transport goes on pulling bytes off the
        socket into the reader's buffer (past twice the reader's limit), and
        each such receive lets the kernel grow the socket's receive buffer.
        So the transport stops reading, and the receive buffer is shrunk and
        locked until the session resumes."""
        pause = getattr(self.writer.transport, "pause_reading", None)
        if pause is not None:
            pause()
        sock = self.writer.get_extra_info("socket")
        if sock is not None and self._rcvbuf is None:
            self._rcvbuf = sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, _STALLED_RCVBUF)

    def _release_input(self) -> None:
        sock = self.writer.get_extra_info("socket")
        if sock is not None and self._rcvbuf is not None:
            # The kernel doubles what it is given; the buffer stays locked at
            # the size it had, which the connection has no more need to grow.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self._rcvbuf // 2)
        self._rcvbuf = None
        resume = getattr(self.writer.transport, "resume_reading", None)
        if resume is not None and not self.closed:
            resume()

    async def unstall(self) -> None:
        self.stalled = False
        self._release_input()
        self._resume.set()
        held, self._held = self._held, []
        async with self._send_lock:
            for frame in held:
                if not self.closed:
                    await self._write(frame)

    def abort(self) -> None:
        """Drops the TCP connection at once, as a failed peer would."""
        if not self.closed:
            self.closed = True
            transport = self.writer.transport
            if transport is not None:
                transport.abort()
        if self.shm_link is not None:
            self.shm_link.close()

    async def close(self) -> None:
        if not self.closed:
            self.closed = True
            try:
                self.writer.close()
                await self.writer.wait_closed()
            except (ConnectionError, OSError):
                pass
        if self.shm_link is not None:
            self.shm_link.close()


class Router:
    def __init__(self, *, vpn: str = "velvona", users: dict[str, str] | None = None,
                 router_name: str = "localrouter", max_direct_size: int = 0x04000000,
                 max_message_size: int = 64 * 1024 * 1024, broker=None):
        self.vpn = vpn
        self.users = dict(users if users is not None else {"velvona": "velvona-password"})
        self.router_name = router_name
        self.virtual_router_name: str | None = None  # None: "v:<router name>"
        self.max_direct_size = max_direct_size
        self.max_message_size = max_message_size
        self.broker = broker
        if broker is not None:
            # Events the broker pushes (order events) go out through the
            # router serving it; a restarted router takes over.
            broker.state["router"] = self
        self.sessions: list[Session] = []
        self.servers: list[asyncio.base_events.Server] = []
        self.plain_port = 0
        self.compressed_port = 0
        self.tls_port = 0
        self.ws_port = 0
        self.host = "127.0.0.1"
        # Scripted behaviour.
        self.login_refusals: deque[tuple[int, str]] = deque()
        self.update_refusals: deque[tuple[int, str]] = deque()  # code 0: left unanswered
        self.subscription_refusals: list[Refusal] = []
        self.subscription_tag_faults: list[TagFault] = []
        self.publish_refusals: list[Refusal] = []
        self.keepalive_answers = True
        self.login_delay = 0.0
        self.logins_open = asyncio.Event()  # cleared: logins wait, unanswered, until it is set
        self.logins_open.set()
        self.shm_enabled = True  # False: a shared-memory login stays on TCP
        self.new_session_faults: deque[OutputFault] = deque()  # one per new connection, in order
        self.kerberos = kerberos.KerberosAcceptor()
        self.stopped = False
        self.gdpub = gd_publish.GdPublish(self)  # guaranteed publishing
        # What happened, for tests to inspect.
        self.events: deque[tuple] = deque(maxlen=100000)
        self._dto_turn = itertools.count()
        self._client_names = itertools.count(1)
        self.gd = gd_consume.GdConsume(self)  # queues and endpoints for guaranteed consumers
        self.caches = cache_instance.CacheInstances()
        self.transactions = transactions.Transactions(self)
        self.provisions = provision.Provisions(self)  # durable queues clients ask for

    # -- life -----------------------------------------------------------

    async def start(self, host: str = "127.0.0.1", plain_port: int = 0, compressed_port: int = 0,
                    tls_port: int = 0, ssl_context=None, ws_port: int = 0) -> None:
        """Listens for plain and compressed sessions, and for TLS sessions
        when an ``ssl_context`` is given."""
        self.host = host
        plain = await asyncio.start_server(lambda r, w: self._serve(r, w, False), host, plain_port)
        comp = await asyncio.start_server(lambda r, w: self._serve(r, w, True), host, compressed_port)
        self.servers = [plain, comp]
        self.plain_port = plain.sockets[0].getsockname()[1]
        self.compressed_port = comp.sockets[0].getsockname()[1]
        ws = await asyncio.start_server(lambda r, w: self._serve(r, w, False, ws=True), host, ws_port)
        self.servers.append(ws)
        self.ws_port = ws.sockets[0].getsockname()[1]
        if ssl_context is not None:
            tls = await asyncio.start_server(lambda r, w: self._serve(r, w, False, tls=True), host, tls_port,
                                             ssl=ssl_context)
            self.servers.append(tls)
            self.tls_port = tls.sockets[0].getsockname()[1]
        log.info("router listening on %s: plain %d, compressed %d, tls %d, websocket %d", host, self.plain_port,
                 self.compressed_port, self.tls_port, self.ws_port)

    async def stop(self) -> None:
        # A connection accepted before the listeners close but not served
        # yet is dropped when it is: nothing outlives a stopped router.
        self.stopped = True
        # Accepting stops first, and connections the loop has accepted are
        # let reach _serve (which drops them) before the listeners close:
        # asyncio leaves a connection that it accepted for a closed server
        # open and unserved until the garbage collector finds it.
        loop = asyncio.get_running_loop()
        for s in self.servers:
            for sock in s.sockets:
                loop.remove_reader(sock.fileno())
        for _ in range(10):
            await asyncio.sleep(0)
        for s in self.servers:
            s.close()
        for sess in list(self.sessions):
            sess.abort()
        for s in self.servers:
            await s.wait_closed()
        self.servers = []

    # -- connections ----------------------------------------------------

    async def _serve(self, reader, writer, compressed: bool, tls: bool = False, ws: bool = False,
                     head: bytes | None = None) -> None:
        if self.stopped:
            writer.transport.abort()
            return
        sess = Session(self, reader, writer, compressed, tls, ws)
        if self.new_session_faults:
            sess.output_fault = self.new_session_faults.popleft()
        self.sessions.append(sess)
        self.events.append(("connect", sess.id, compressed))
        try:
            if ws and not await self._ws_handshake(sess, head):
                return
            while not sess.closed:
                await sess._resume.wait()
                data = await sess.reader.read(65536)
                if not data:
                    break
                if sess.stalled:
                    # A stalled router reads nothing more; the bytes wait.
                    # The read that was under way when the stall came may
                    # have let the reader resume its transport: hold it again.
                    sess._hold_input()
                    await sess._resume.wait()
                msgs = sess.parser.feed(sess.decompress(data))
                for reason in sess.parser.skipped:
                    self.events.append(("malformed", sess.id, reason))
                sess.parser.skipped.clear()
                for msg in msgs:
                    if sess.fails_input():
                        break
                    await self._dispatch(sess, msg)
                    if sess.closed:
                        break
        except websocket.PeerClosed:
            self.events.append(("ws_close", sess.id))
        except (dmf.DmfError, zlib.error, websocket.WebSocketError) as e:
            log.warning("session %d: %s; closing", sess.id, e)
            self.events.append(("protocol_error", sess.id, str(e)))
        except (ConnectionError, OSError):
            pass
        finally:
            self.sessions.remove(sess)
            self.gd.session_closed(sess)
            self.gdpub.session_gone(sess)
            self.events.append(("disconnect", sess.id, sess.client_name))
            await sess.close()

    async def _ws_handshake(self, sess: Session, head: bytes | None = None) -> bool:
        try:
            if head is None:  # else the HTTP listener read it
                head = await sess.reader.readuntil(b"\r\n\r\n")
            _, key, headers = websocket.parse_upgrade(head)
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, websocket.WebSocketError) as e:
            self.events.append(("protocol_error", sess.id, f"websocket upgrade: {e}"))
            sess.writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return False
        # The subprotocol token is the client's to name; echo its first one.
        token = headers["sec-websocket-protocol"].replace(",", " ").split()[0]
        sess.writer.write(websocket.upgrade_response(key, token))
        await sess._drain()
        return True

    async def _dispatch(self, sess: Session, msg: dmf.Message) -> None:
        if msg.protocol == dmf.PROTO_CLIENTCTL and msg.response_code is None:
            await self._client_control(sess, msg)
        elif not sess.logged_in:
            # Nothing but a login is accepted before a login.
            log.warning("session %d sent protocol %d before login; closing", sess.id, msg.protocol)
            self.events.append(("protocol_error", sess.id, "message before login"))
            await sess.close()
        elif msg.protocol == dmf.PROTO_KEEPALIVE:
            sess.keepalives += 1
            self.events.append(("keepalive", sess.id, self.keepalive_answers))
            if self.keepalive_answers:
                await sess.send(dmf.KEEPALIVE_ANSWER)
        elif msg.protocol == dmf.PROTO_SMP and msg.response_code is None:
            await self._subscription(sess, msg)
        elif msg.protocol == dmf.PROTO_ADCTRL:
            # Transaction control is the transactions'; the publisher's
            # open-flow handshake is guaranteed publishing's; binds, unbinds,
            # acknowledgements and flow changes are the consumer endpoints'.
            mtype = adctl.msg_type(msg.payload)
            if mtype in provision.AD_TYPES:
                await self.provisions.handle(sess, msg)
            elif mtype == transactions.AD_TYPE_TRANSACTION and self.transactions.enabled:
                await self.transactions.handle(sess, msg)
            elif mtype == gd_publish.AD_OPEN_FLOW and self.transactions.enabled \
                    and transactions.names_transacted_session(msg.payload):
                await self.transactions.flow_open(sess, msg)
            elif mtype == gd_publish.AD_OPEN_FLOW:
                await self.gdpub.on_control(sess, msg)
            else:
                await self.gd.handle(sess, msg)
        elif msg.protocol in (dmf.PROTO_DATA, dmf.PROTO_DATA_ALT) and msg.response_code is None \
                and self.gdpub.is_assured(msg):
            await self.gdpub.on_data(sess, msg)
        elif msg.protocol in (dmf.PROTO_DATA, dmf.PROTO_DATA_ALT) and msg.response_code is None:
            refusal = None
            if len(msg.raw) > self.max_direct_size:
                refusal = (400, "Document Is Too Large")
            elif msg.topic is not None:
                refusal = self._refusal(self.publish_refusals, msg.topic)
            if refusal:
                # A refused publish is answered on the data protocol, naming its topic.
                self.events.append(("publish_refused", sess.id, msg.topic, refusal[0]))
                params = dmf.response_param(*refusal)
                if msg.topic is not None:
                    params += dmf.full_param(0x80 | dmf.P_TOPIC, msg.topic.encode() + b"\x00")
                await sess.send(dmf.frame(0x03, 0x80 | dmf.PROTO_DATA, 0, 1, params))
            else:
                await self.route(msg, sender=sess)
        elif msg.protocol in (dmf.PROTO_SMP, dmf.PROTO_CLIENTCTL):
            peer.record_answer(self, sess, msg)  # an answer to the router acting as a peer
        elif msg.protocol == dmf.PROTO_TRANSACTION and self.transactions.enabled:
            await self.transactions.handle(sess, msg)
        else:
            self.events.append(("ignored", sess.id, msg.protocol))

    async def _client_control(self, sess: Session, msg: dmf.Message) -> None:
        try:
            req = dmf.parse_login_request(msg)
        except dmf.SkipMessage as e:
            self.events.append(("login_parse_error", sess.id, str(e)))
            await sess.send(dmf.build_response(dmf.PROTO_CLIENTCTL, 400, "Parse Error", msg.corr_tag))
            return
        if req.msg_type == dmf.CC_MSG_UPDATE and sess.logged_in:
            await self._client_update(sess, req, msg)
            return
        if req.msg_type != dmf.CC_MSG_LOGIN or sess.logged_in:
            await sess.send(dmf.build_response(dmf.PROTO_CLIENTCTL, 400, "Message Not Expected", msg.corr_tag))
            return
        if self.login_delay:
            await asyncio.sleep(self.login_delay)
        if not self.logins_open.is_set():
            self.events.append(("login_held", sess.id))
            await self.logins_open.wait()
        refusal = None
        gss = None
        if self.login_refusals:
            refusal = self.login_refusals.popleft()
        elif kerberos.asks_for_kerberos(req):
            gss = self.kerberos.accept(msg.ext_params.get(dmf.X_GSS_TOKEN))
            refusal = gss.refusal or (None if req.vpn == self.vpn else (401, "Unauthorized"))
        elif req.vpn != self.vpn or self.users.get(req.username) != req.password:
            refusal = (401, "Unauthorized")
        self.events.append(("login", sess.id, req.username, req.vpn, req.client_name,
                            refusal[0] if refusal else 200))
        if refusal:
            await sess.send(dmf.build_login_refusal(refusal[0], refusal[1], msg.corr_tag))
            return
        # Over TLS the client may ask to keep TLS and compress inside it (2);
        # dropping TLS (0, 1) is not offered by this router.
        downgrade = req.params.get(dmf.CC_SSL_DOWNGRADE)
        if sess.tls and downgrade is not None and downgrade[:1] != b"\x02":
            self.events.append(("login", sess.id, req.username, req.vpn, req.client_name, 403))
            await sess.send(dmf.build_login_refusal(403, "SSL Downgrade Not Allowed", msg.corr_tag))
            return
        name = req.client_name or f"localrouter/{next(self._client_names):06d}"
        # A newer session with the same client name replaces the older one.
        for other in list(self.sessions):
            if other is not sess and other.logged_in and other.client_name == name:
                self.events.append(("replaced", other.id, name))
                other.abort()
        sess.logged_in = True
        sess.client_name = name
        sess.vpn = req.vpn
        sess.username = gss.principal if gss else req.username
        sess.p2p_topic = f"#P2P/{self.router_name}/{name}"
        answer = dmf.LoginAnswer(
            version="localrouter 1.0", date="Jan  1 2026 00:00:00", platform="Linux-x86_64 (localrouter)",
            vpn=self.vpn, p2p_topic=sess.p2p_topic, router_name=self.router_name,
            vrouter_name=self.virtual_router_name or f"v:{self.router_name}", capabilities={dmf.CAP_COMPRESSION, dmf.CAP_COMPRESSED_SSL} | self.gd.capabilities() | self.gdpub.capabilities()
            | self.transactions.capabilities(),
            max_direct_size=self.max_direct_size,
            max_guaranteed_size=self.max_direct_size if self.gdpub.granted else 0,
            ssl_downgrade=2 if sess.tls and downgrade is not None else None,
            transport=await shm.switch(sess, req.params, dmf.CC_TRANSPORT),
            header_params=kerberos.gss_token_param(gss.answer) if gss and gss.answer else b"",
            # One parameter names the control versions, for guaranteed
            # publishing or for transactions (publishing's when both).
            ext_capabilities=self.gdpub.ext_capabilities() or self.transactions.ext_capabilities())
        await sess.send(dmf.build_login_response(answer, msg.corr_tag))
        if answer.transport is not None:
            await shm.activate(sess)
        if sess.tls and downgrade is not None:
            # The client compresses inside TLS from its first byte after the
            # login response; so does the router.
            sess.start_compression()

    async def _client_update(self, sess: Session, req: dmf.LoginRequest, msg: dmf.Message) -> None:
        """A logged-in client changes its client name: its inbox follows the
        new name, and the answer names it. A name another session holds is
        refused; an update without a name changes nothing."""
        old = sess.client_name
        name = req.client_name if dmf.CC_CLIENT_NAME in req.params else old
        refusal = self.update_refusals.popleft() if self.update_refusals else None
        if refusal is None and name != old and any(
                s is not sess and s.logged_in and s.client_name == name for s in self.sessions):
            refusal = (403, "Client Name Already In Use")
        self.events.append(("client_update", sess.id, old, name, refusal[0] if refusal else 200))
        if refusal and refusal[0] == 0:
            return  # scripted silence: neither applied nor answered
        if refusal:
            await sess.send(dmf.build_response(dmf.PROTO_CLIENTCTL, refusal[0], refusal[1], msg.corr_tag))
            return
        sess.client_name = name
        sess.p2p_topic = f"#P2P/{self.router_name}/{name}"
        await sess.send(dmf.build_update_answer(sess.p2p_topic, self.virtual_router_name or f"v:{self.router_name}",
                                                msg.corr_tag))

    async def _subscription(self, sess: Session, msg: dmf.Message) -> None:
        try:
            smp = dmf.parse_smp(msg)
        except dmf.SkipMessage as e:
            await sess.send(dmf.build_response(dmf.PROTO_SMP, 400, "Subscription Parse Error",
                                               msg.corr_tag, msg.attachment))
            self.events.append(("subscription_parse_error", sess.id, str(e)))
            return
        code, text = 200, "OK"
        if smp.add:
            refusal = self._refusal(self.subscription_refusals, smp.topic)
            if refusal and refusal[0] == 0:
                # Scripted silence: the request is neither applied nor answered.
                self.events.append(("subscribe", sess.id, smp.topic, 0))
                return
            if refusal:
                code, text = refusal
            else:
                try:
                    topics.validate_subscription(smp.topic)
                except topics.TopicError:
                    code, text = 400, "Subscription Parse Error"
            if code == 200:
                sess.subscriptions[smp.topic] = smp.flags
        elif smp.topic in sess.subscriptions:
            del sess.subscriptions[smp.topic]
        else:
            code, text = 400, "Subscription Not Found"
        self.events.append(("subscribe" if smp.add else "unsubscribe", sess.id, smp.topic, code))
        # Requests without a correlation tag hear back only when they fail.
        if code != 200 or smp.wants_answer:
            wrong = self._take(self.subscription_tag_faults, smp.topic)
            tag = wrong.tag if wrong else msg.corr_tag
            await sess.send(dmf.build_response(dmf.PROTO_SMP, code, text, tag, smp.payload))

    @staticmethod
    def _take(faults: list, topic: str):
        """The first scripted fault whose pattern matches ``topic``, counted down."""
        for r in faults:
            if r.pattern == topic or topics.matches(r.pattern, topic):
                if r.remaining is not None:
                    r.remaining -= 1
                    if r.remaining <= 0:
                        faults.remove(r)
                return r
        return None

    @classmethod
    def _refusal(cls, refusals: list[Refusal], topic: str) -> tuple[int, str] | None:
        r = cls._take(refusals, topic)
        return (r.code, r.text) if r else None

    # -- routing --------------------------------------------------------

    def inbox_owner(self, topic: str) -> Session | None:
        """The session whose inbox holds ``topic``; client names may contain
        '/', so the longest inbox that is a prefix wins."""
        best = None
        for s in self.sessions:
            if s.logged_in and not s.closed and s.p2p_topic and (
                    topic == s.p2p_topic or topic.startswith(s.p2p_topic + "/")):
                if best is None or len(s.p2p_topic) >= len(best.p2p_topic):
                    best = s
        return best

    def subscribers(self, topic: str) -> list[Session]:
        return [s for s in self.sessions
                if s.logged_in and not s.closed and any(topics.matches(sub, topic) for sub in s.subscriptions)]

    async def route(self, msg: dmf.Message, sender: Session | None = None) -> int:
        """Delivers one data message; returns how many sessions got it."""
        topic = msg.topic
        self.events.append(("data", sender.id if sender else 0, topic, msg.dto))
        if topic is None:
            return 0
        if self.caches.handles(topic):
            await self.caches.request(self, msg)
            return 1
        if topic.startswith("#P2P/"):
            owner = self.inbox_owner(topic)
            if owner is None:
                self.events.append(("undeliverable", topic))
                return 0
            await owner.send(msg.raw)
            return 1
        if self.broker is not None and sender is not None and self.broker.serves(topic):
            self._check_request(sender, msg)
            self.broker.submit(self, sender, msg)
            return 1
        targets = self.subscribers(topic)
        if targets and msg.dto:
            targets = [targets[next(self._dto_turn) % len(targets)]]
        for t in targets:
            await t.send(msg.raw)
        self.caches.observe(msg)
        if not targets and self.broker is not None and sender is not None and self.broker.answers_unknown(topic):
            self._check_request(sender, msg)
            self.broker.submit(self, sender, msg)
            return 1
        return len(targets)

    def _check_request(self, sender: Session, msg: dmf.Message) -> None:
        """Records what a broker request lacks; the request is still served."""
        problems = []
        if not msg.dto:
            problems.append("not Deliver-To-One")
        if not isinstance(msg.correlation_id, str) or not msg.correlation_id:
            problems.append("no correlation id")
        if msg.reply_to is None:
            problems.append("no reply-to")
        if msg.user_props.get("ct") != "msgpack":
            problems.append(f"user property ct is {msg.user_props.get('ct')!r}")
        if not msg.attachment:
            problems.append("empty attachment")
        for p in problems:
            self.events.append(("request_anomaly", sender.id, msg.topic, p))

    async def deliver(self, frame: bytes) -> int:
        """Routes a message that the router itself (or the broker) builds."""
        msgs = dmf.StreamParser().feed(frame)
        if not msgs:
            raise ValueError("not a complete DMF message")
        return await self.route(msgs[0])

    def find_session(self, client_name: str | None = None) -> Session:
        live = [s for s in self.sessions if s.logged_in and not s.closed]
        if client_name is not None:
            live = [s for s in live if s.client_name == client_name]
        if not live:
            raise LookupError(f"no logged-in session{' named ' + client_name if client_name else ''}")
        return live[-1]
