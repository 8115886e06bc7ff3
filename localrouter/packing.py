"""MessagePack packing for the router and the broker stand-in.

``msgpack.packb`` makes a new Packer for every value it packs, and every
Packer allocates a 256 KiB buffer. The C library's allocator hands such a
block back and forth cheaply; AddressSanitizer's, which the test command
loads into the interpreter (and so under the router's thread) when it tests
a sanitizer build, maps and unmaps it every time, which made a stream
message, packed element by element, cost a millisecond: a published stream
of thousands of messages overran its time there. One Packer per thread,
reused, packs the same bytes."""

from __future__ import annotations

import threading
from typing import Any

import msgpack

_local = threading.local()


def packb(value: Any) -> bytes:
    """``msgpack.packb(value)`` with this thread's Packer."""
    packer = getattr(_local, "packer", None)
    if packer is None:
        packer = _local.packer = msgpack.Packer()
    return packer.pack(value)
