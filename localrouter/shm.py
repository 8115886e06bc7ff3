"""The router's end of the shared-memory transport.

A client on this machine that logs in from a shared-memory host entry has
already made a segment of two byte rings and names it in its login (base
name and two numbers). The router attaches to it, makes a semaphore of its
own, answers the login over TCP with its base name, and from then on the
session's bytes travel through the rings: the client's sending ring A at
offset 0 (the router reads it) and the router's sending ring B behind it.

Ring header, 18 bytes in the machine's byte order, then the data area:
read index, write index, size (u32 each), then the bytes writer waiting,
wake-up, closed, reader sleeps, writer sleeps, reserved. read == write is
empty; one byte always stays free; each side publishes its index after the
bytes it covers. A side that sleeps on its semaphore is posted by the other
after a write (reader sleeps) or after room came free (writer sleeps).

Only the standard library: the semaphores are glibc's named POSIX ones
through ctypes, the segment the file that shm_open makes under /dev/shm.
"""

from __future__ import annotations

import asyncio
import ctypes
import itertools
import logging
import mmap
import os
import re
import struct
import threading
import time

log = logging.getLogger("localrouter.shm")

SHM_DIR = "/dev/shm"
TRANSPORT_SHM = 2
HEADER = 18
MAX_SIZE = 100_000_000
READ_CHUNK = 65536
# Offsets inside a ring header.
_READ, _WRITE, _SIZE = 0, 4, 8
_WRITER_WAITING, _WAKEUP, _CLOSED, _READER_SLEEPS, _WRITER_SLEEPS = 12, 13, 14, 15, 16

_NAME = re.compile(r"^Deduro(\d+)_c\d+_\d+$")
_bases = itertools.count(1)


class ShmError(Exception):
    """The segment cannot be used; the login goes on over TCP."""


# -- named semaphores --------------------------------------------------------


class _Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


_libc = ctypes.CDLL(None, use_errno=True)
_sem_open = _libc.sem_open
_sem_open.restype = ctypes.c_void_p
_sem_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_uint, ctypes.c_uint]
_sem_post = _libc.sem_post
_sem_post.argtypes = [ctypes.c_void_p]
_sem_timedwait = _libc.sem_timedwait
_sem_timedwait.argtypes = [ctypes.c_void_p, ctypes.POINTER(_Timespec)]
_sem_close = _libc.sem_close
_sem_close.argtypes = [ctypes.c_void_p]
_sem_unlink = _libc.sem_unlink
_sem_unlink.argtypes = [ctypes.c_char_p]


class Semaphore:
    def __init__(self, name: str, create: bool):
        self.name = name
        self.created = create
        os_name = ("/" + name).encode()
        flags = os.O_CREAT | os.O_EXCL if create else 0
        handle = _sem_open(os_name, flags, 0o600, 0)
        if not handle and create and ctypes.get_errno() == 17:  # EEXIST: a dead process's leftover
            _sem_unlink(os_name)
            handle = _sem_open(os_name, flags, 0o600, 0)
        if not handle:
            raise ShmError(f"semaphore {name}: {os.strerror(ctypes.get_errno())}")
        self._handle = handle

    def post(self) -> None:
        if self._handle:
            _sem_post(self._handle)

    def wait(self, seconds: float) -> None:
        """Waits until posted or the time is up (the caller looks again either way)."""
        deadline = time.time() + seconds  # sem_timedwait counts on the real-time clock
        sec = int(deadline)
        _sem_timedwait(self._handle, ctypes.byref(_Timespec(sec, int((deadline - sec) * 1e9))))

    def close(self) -> None:
        if self._handle:
            _sem_close(self._handle)
            self._handle = None
            if self.created:
                _sem_unlink(("/" + self.name).encode())


def creator_pid(base: str) -> int | None:
    m = _NAME.match(base)
    return int(m.group(1)) if m else None


def alive(pid: int | None) -> bool:
    if pid is None:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


# -- the rings -----------------------------------------------------------------


class _Ring:
    def __init__(self, mem: memoryview, offset: int):
        self.mem = mem
        self.off = offset
        self.size = self.u32(_SIZE)

    def u32(self, field: int) -> int:
        return struct.unpack_from("=I", self.mem, self.off + field)[0]

    def set_u32(self, field: int, value: int) -> None:
        struct.pack_into("=I", self.mem, self.off + field, value)

    def flag(self, field: int) -> int:
        return self.mem[self.off + field]

    def set_flag(self, field: int, value: int) -> None:
        self.mem[self.off + field] = value

    def data(self, start: int, n: int) -> bytes:
        base = self.off + HEADER
        first = min(n, self.size - start)
        out = bytes(self.mem[base + start:base + start + first])
        if n > first:
            out += bytes(self.mem[base:base + n - first])
        return out

    def put(self, start: int, chunk: bytes) -> None:
        base = self.off + HEADER
        first = min(len(chunk), self.size - start)
        self.mem[base + start:base + start + first] = chunk[:first]
        if len(chunk) > first:
            self.mem[base:base + len(chunk) - first] = chunk[first:]


class ShmLink:
    """One attached segment: the client's rings, both semaphores, and the
    thread that sleeps on the router's semaphore and reads ring A."""

    def __init__(self, base: str, first: int, second: int, loop: asyncio.AbstractEventLoop):
        self.loop = loop
        self.client_base = base
        self.client_pid = creator_pid(base)
        self.name = f"{base}_s{first}_{second}_f"
        self.base = f"Deduro{os.getpid()}_c0_{next(_bases)}"
        self.closed = False
        self.incoming: asyncio.Queue[bytes] = asyncio.Queue()
        self.room = asyncio.Event()
        self._fd = -1
        self._map = None
        self._mem = None
        self.own_sem = self.peer_sem = None
        self._write_lock = asyncio.Lock()
        try:
            self._attach()
        except BaseException:
            self._release()
            raise
        self._thread = threading.Thread(target=self._watch, name=f"shm {self.name}", daemon=True)
        self._thread.start()

    def _attach(self) -> None:
        # Never attach blindly: the creator must run, and the object must be
        # this user's and closed to everyone else.
        if self.client_pid is None or not alive(self.client_pid):
            raise ShmError(f"{self.name}: its creator does not run")
        try:
            self._fd = os.open(os.path.join(SHM_DIR, self.name), os.O_RDWR | os.O_NOFOLLOW)
        except OSError as e:
            raise ShmError(f"{self.name}: {e.strerror}") from e
        st = os.fstat(self._fd)
        if st.st_uid != os.geteuid() or st.st_mode & 0o077:
            raise ShmError(f"{self.name}: not this user's alone")
        if st.st_size < 48:
            raise ShmError(f"{self.name}: {st.st_size} bytes")
        self._map = mmap.mmap(self._fd, st.st_size)
        self._mem = mem = memoryview(self._map)
        self.rx = _Ring(mem, 0)
        off_b = (self.rx.size + 28) & ~7
        if not 2 <= self.rx.size <= MAX_SIZE or off_b + HEADER > st.st_size:
            raise ShmError(f"{self.name}: ring A of {self.rx.size} bytes")
        self.tx = _Ring(mem, off_b)
        if not 2 <= self.tx.size or off_b + HEADER + self.tx.size > st.st_size:
            raise ShmError(f"{self.name}: ring B of {self.tx.size} bytes")
        self.own_sem = Semaphore(self.base + "_s", create=True)
        if self.tx.flag(_READER_SLEEPS):
            self.peer_sem = Semaphore(self.client_base + "_s", create=False)
        # The router sleeps on its semaphore: the client posts it.
        self.rx.set_flag(_READER_SLEEPS, 1)
        self.tx.set_flag(_WRITER_SLEEPS, 1)
        self.tx.set_flag(_WAKEUP, 1)
        log.info("attached to shared memory %s (%d / %d bytes)", self.name, self.rx.size, self.tx.size)

    def login_value(self, session_num: int) -> bytes:
        """The transport parameter of the login answer."""
        return (bytes([TRANSPORT_SHM]) + session_num.to_bytes(4, "big") + (0).to_bytes(4, "big")
                + self.base.encode() + b"\x00")

    # -- reading (thread) ------------------------------------------------

    def _post_peer(self, ring: _Ring, field: int) -> None:
        if self.peer_sem is not None and ring.flag(field):
            self.peer_sem.post()

    def _watch(self) -> None:
        idle = 0
        while not self.closed:
            rd, wr = self.rx.u32(_READ), self.rx.u32(_WRITE)
            avail = (wr - rd) % self.rx.size
            if avail:
                n = min(avail, READ_CHUNK)
                chunk = self.rx.data(rd, n)
                self.rx.set_u32(_READ, (rd + n) % self.rx.size)
                self.loop.call_soon_threadsafe(self.incoming.put_nowait, chunk)
                idle = 0
            elif self.rx.flag(_CLOSED):
                break
            if self.rx.flag(_WRITER_WAITING) and not self.rx.flag(_WAKEUP):
                self.rx.set_flag(_WAKEUP, 1)
                self._post_peer(self.rx, _WRITER_SLEEPS)
            if self.tx.flag(_WAKEUP):
                self.tx.set_flag(_WAKEUP, 0)
                self.loop.call_soon_threadsafe(self.room.set)
            if avail:
                continue
            idle += 1
            if idle % 10 == 0 and not alive(self.client_pid):
                log.info("shared memory %s: its creator ended", self.name)
                break
            self.own_sem.wait(0.05)
        if not self.closed:
            self.loop.call_soon_threadsafe(self.incoming.put_nowait, b"")

    # -- writing (event loop) --------------------------------------------

    def _put(self, data: memoryview) -> int:
        rd, wr = self.tx.u32(_READ), self.tx.u32(_WRITE)
        space = (rd - wr - 1) % self.tx.size
        n = min(space, len(data))
        if n:
            self.tx.put(wr, bytes(data[:n]))
            self.tx.set_u32(_WRITE, (wr + n) % self.tx.size)
            self._post_peer(self.tx, _READER_SLEEPS)
        return n

    async def write_all(self, data: bytes, stop_after: int | None = None) -> None:
        view = memoryview(data)[:stop_after] if stop_after is not None else memoryview(data)
        async with self._write_lock:
            while view and not self.closed:
                n = self._put(view)
                view = view[n:]
                if not view:
                    break
                self.tx.set_flag(_WRITER_WAITING, 1)
                self._post_peer(self.tx, _READER_SLEEPS)
                self.room.clear()
                try:
                    await asyncio.wait_for(self.room.wait(), 0.05)
                except asyncio.TimeoutError:
                    pass
            if not self.closed:
                self.tx.set_flag(_WRITER_WAITING, 0)

    # -- end -----------------------------------------------------------------

    def close(self) -> None:
        """Marks the router's ring closed, wakes the client and lets go of
        everything; the names of a client that ended go too."""
        if self.closed:
            return
        self.closed = True
        if self._map is not None:
            self.tx.set_flag(_CLOSED, 1)
            self._post_peer(self.tx, _READER_SLEEPS)
        if self.own_sem is not None:
            self.own_sem.post()  # the thread looks at `closed` and ends
        thread = getattr(self, "_thread", None)
        if thread is not None and thread is not threading.current_thread():
            thread.join(2)
        self._release()
        # The session's reader sees the end, as after a closed socket.
        self.loop.call_soon_threadsafe(self.incoming.put_nowait, b"")

    def _release(self) -> None:
        if self._map is not None:
            self.rx = self.tx = None
            if self._mem is not None:
                self._mem.release()
                self._mem = None
            try:
                self._map.close()
            except BufferError:
                pass
            self._map = None
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1
        for sem in (self.peer_sem, self.own_sem):
            if sem is not None:
                sem.close()
        if not alive(self.client_pid):
            # Its creator ended without removing them: nobody else will.
            for path in (self.name, "sem." + self.client_base + "_s"):
                try:
                    os.unlink(os.path.join(SHM_DIR, path))
                except OSError:
                    pass


# -- stream adapters --------------------------------------------------------------


class ShmReader:
    def __init__(self, link: ShmLink):
        self.link = link

    async def read(self, n: int = -1) -> bytes:
        if self.link.closed and self.link.incoming.empty():
            return b""
        return await self.link.incoming.get()


class ShmWriter:
    """Stands in for the session's stream writer once the rings carry it."""

    def __init__(self, link: ShmLink):
        self.link = link
        self.transport = self
        self._pending: list[bytes] = []
        # The next frame stops after this many bytes and the router process
        # ends on the spot, as a crash would (tests of a peer dying mid-message).
        self.die_after: int | None = None

    def write(self, data: bytes) -> None:
        self._pending.append(bytes(data))

    async def drain(self) -> None:
        pending, self._pending = self._pending, []
        for chunk in pending:
            if self.die_after is not None:
                await self.link.write_all(chunk, stop_after=self.die_after)
                os._exit(17)
            await self.link.write_all(chunk)
        if self.link.closed:
            raise ConnectionResetError("shared memory closed")

    def get_extra_info(self, name: str, default=None):
        return default

    def abort(self) -> None:
        self.link.close()

    def close(self) -> None:
        self.link.close()

    async def wait_closed(self) -> None:
        return None


def requested(params: dict, cc_transport: int) -> tuple[str, int, int] | None:
    """(base name, first, second) when a login asks for shared memory."""
    v = params.get(cc_transport)
    if not v or v[0] != TRANSPORT_SHM or len(v) < 10:
        return None
    base = v[9:].split(b"\x00", 1)[0].decode(errors="replace")
    return base, int.from_bytes(v[1:5], "big"), int.from_bytes(v[5:9], "big")


async def switch(sess, params: dict, cc_transport: int) -> bytes | None:
    """Attaches to the segment a login names; the answer's transport value,
    or None (the session stays on TCP) when there is none or it is unusable."""
    want = requested(params, cc_transport)
    if want is None:
        return None
    if not sess.router.shm_enabled:
        sess.router.events.append(("shm_refused", sess.id, "disabled"))
        return None
    try:
        link = ShmLink(*want, asyncio.get_running_loop())
    except (ShmError, OSError, ValueError) as e:
        log.warning("session %d: shared memory refused: %s", sess.id, e)
        sess.router.events.append(("shm_refused", sess.id, str(e)))
        return None
    sess.shm_link = link
    return link.login_value(sess.id)


async def activate(sess) -> None:
    """After the login answer went out over TCP: the rings carry the session."""
    link = sess.shm_link
    tcp = sess.writer
    sess.reader = ShmReader(link)
    sess.writer = ShmWriter(link)
    # The client's stack is the rings alone from here: no compression in them.
    sess.compressed = False
    sess._inflate = sess._deflate = None
    sess.router.events.append(("shm", sess.id, link.name))
    try:
        tcp.close()
    except (ConnectionError, OSError, RuntimeError):
        pass


def die_mid_frame(sess, nbytes: int) -> None:
    if not isinstance(sess.writer, ShmWriter):
        raise ValueError("the session is not on shared memory")
    sess.writer.die_after = nbytes
