"""Stream message payloads: one sample message per kind in the
wire layout (a MessagePack array of elements by position), and a builder
that replaces chosen elements by raw MessagePack bytes, so that a test can
put any encoding at any position and know every element's offset."""

import struct
from decimal import Decimal

from .packing import packb


class Raw(bytes):
    """An element given as its MessagePack bytes, written unchanged."""


def u8(v): return Raw(b"\xcc" + struct.pack(">B", v))
def u16(v): return Raw(b"\xcd" + struct.pack(">H", v))
def u32(v): return Raw(b"\xce" + struct.pack(">I", v))
def u64(v): return Raw(b"\xcf" + struct.pack(">Q", v))
def i8(v): return Raw(b"\xd0" + struct.pack(">b", v))
def i16(v): return Raw(b"\xd1" + struct.pack(">h", v))
def i32(v): return Raw(b"\xd2" + struct.pack(">i", v))
def i64(v): return Raw(b"\xd3" + struct.pack(">q", v))
def str8(s): b = s.encode(); return Raw(b"\xd9" + bytes([len(b)]) + b)
def str16(s): b = s.encode(); return Raw(b"\xda" + struct.pack(">H", len(b)) + b)
NIL = Raw(b"\xc0")
TRUE = Raw(b"\xc3")
FALSE = Raw(b"\xc2")

LADDER_P = ["12.5", "12.45", "12.4", "12.35", "12.3"]
LADDER_V = [10, 20, 30, 40, 50]
LADDER_D = [1, -2, 3, -4, 0]
ASK_P = ["12.55", "12.6", "12.65", "12.7", "12.75"]
ASK_V = [5, 6, 7, 8, 9]
ASK_D = [-1, 0, 2, 0, -5]

# The stock trade fields shared by TickSTKv1 and QuoteSTKv1 (elements 0-26).
STK_TRADE = [
    ("code", "2330"), ("date", "2024/01/05"), ("time", "09:00:05.5"), ("open", "590"),
    ("avg_price", "593.25"), ("close", "595.5"), ("high", "600"), ("low", "590"),
    ("amount", "7146000"), ("amount_sum", "1200000.50"), ("volume", 12), ("vol_sum", 3000),
    ("tick_type", 1), ("diff_type", 2), ("diff_price", "5.50"), ("diff_rate", -93),
    ("trade_bid_vol_sum", 1000), ("trade_ask_vol_sum", 2000), ("trade_bid_cnt", 30),
    ("trade_ask_cnt", 40), ("closing_oddlot_shares", 7), ("closing_oddlot_close", "595"),
    ("closing_oddlot_amount", ""), ("closing_oddlot_bid_price", "0"),
    ("closing_oddlot_ask_price", "0.00"), ("fixed_trade_volume", 3), ("fixed_trade_amount", ""),
]
STK_LADDERS = [
    ("bid_price", LADDER_P), ("bid_volume", LADDER_V), ("diff_bid_vol", LADDER_D),
    ("ask_price", ASK_P), ("ask_volume", ASK_V), ("diff_ask_vol", ASK_D),
]

# The flags travel as the bytes 0 and 1, which every reader of a stream
# record takes; the boolean markers some readers also take are tried apart.
KINDS = {
    "TickSTKv1": (b"\xdc\x00\x1d", STK_TRADE + [("suspend", 0), ("simtrade", 1)]),
    "TickFOPv1": (b"\xdc\x00\x14", [
        ("code", "TXFD4"), ("date", "2024-03-01"), ("time", "08:45:00.5"), ("open", "17800"),
        ("target_kind_price", "17795.12"), ("trade_bid_vol_sum", 400), ("trade_ask_vol_sum", 500),
        ("avg_price", "17810.5"), ("close", "98.5"), ("high", "17900"), ("low", "17750"),
        ("amount", "295.5"), ("amount_sum", "900000"), ("volume", 3), ("vol_sum", 900),
        ("tick_type", 2), ("diff_type", 4), ("diff_price", "-12"), ("diff_rate", "-0.35"),
        ("simtrade", 0)]),
    "BidAskSTKv1": (b"\x9b", [
        ("code", "2330"), ("date", "2024-01-05"), ("time", "09:00:01"), *STK_LADDERS,
        ("suspend", 0), ("simtrade", 1)]),
    "BidAskFOPv1": (b"\xdc\x00\x11", [
        ("code", "TXFD4"), ("date", "2024-03-01"), ("time", "08:45:00.25"),
        ("bid_vol_sum", 150), ("ask_vol_sum", 35), *STK_LADDERS,
        ("first_derived_bid_price", "12.4"), ("first_derived_ask_price", "12.6"),
        ("first_derived_bid_volume", 2), ("first_derived_ask_volume", 4),
        ("target_kind_price", "17795.12"), ("simtrade", 0)]),
    "QuoteSTKv1": (b"\xdc\x00\x24", STK_TRADE + STK_LADDERS + [
        ("avail_borrowing", 123456), ("suspend", 1), ("simtrade", 0)]),
    "QuoteFOPv1": (b"\xdc\x00\x20", [
        ("code", "TXFC4"), ("date", "2024-03-01"), ("time", "08:45:00.5"),
        ("target_kind_price", "17795.12"), ("open", "17800"), ("avg_price", "17810.5"),
        ("close", "17850.50"), ("high", "17900"), ("low", "17750"), ("amount", "53551.5"),
        ("amount_sum", "900000"), ("volume", 3), ("vol_sum", 900), ("tick_type", 1),
        ("diff_type", 2), ("diff_price", "50.5"), ("diff_rate", "0.28"),
        ("trade_bid_vol_sum", 400), ("trade_ask_vol_sum", 500), ("trade_bid_cnt", 41),
        ("trade_ask_cnt", 42), *STK_LADDERS,
        ("first_derived_bid_price", "17849"), ("first_derived_ask_price", "17851"),
        ("first_derived_bid_volume", 6), ("first_derived_ask_volume", 7), ("simtrade", 1)]),
}

# The elements that hold a flag byte.
FLAGS = ("suspend", "simtrade")

HEADERS = {kind: header for kind, (header, _) in KINDS.items()}
NAMES = {kind: [n for n, _ in elements] for kind, (_, elements) in KINDS.items()}


def encode(value):
    if isinstance(value, Raw):
        return bytes(value)
    if isinstance(value, list):
        return b"\x95" + b"".join(encode(v) for v in value)
    return packb(value)


class Payload:
    """A message of `kind` with elements replaced by `changes` (name to value,
    Raw bytes or, for a five-level element, a list of five of either).
    `offsets[name]` is the element's offset, a list of five for a ladder."""

    def __init__(self, kind, header=None, **changes):
        self.kind = kind
        head, elements = KINDS[kind]
        unknown = set(changes) - {n for n, _ in elements}
        assert not unknown, unknown
        self.values = [(n, changes.get(n, v)) for n, v in elements]
        out = bytearray(head if header is None else header)
        self.offsets = {}
        for name, value in self.values:
            if isinstance(value, list):
                out += b"\x95"
                self.offsets[name] = []
                for item in value:
                    self.offsets[name].append(len(out))
                    out += encode(item)
            else:
                self.offsets[name] = len(out)
                out += encode(value)
        self.bytes = bytes(out)

    def cut_after(self, name):
        """The payload up to and including element `name`."""
        names = [n for n, _ in self.values]
        k = names.index(name)
        if k + 1 == len(names):
            return self.bytes
        nxt = self.offsets[names[k + 1]]
        nxt = nxt[0] - 1 if isinstance(nxt, list) else nxt
        return self.bytes[:nxt]

    def buf(self, data=None):
        data = self.bytes if data is None else data
        return "[" + ", ".join(str(b) for b in data) + "]"


def as_decimal(text):
    return Decimal(text) if text != "" else Decimal("0")


def as_optional_decimal(text):
    return Decimal(text) if text != "" else None
