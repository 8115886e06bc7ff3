"""The column replies (KBars, Ticks, DailyQuotes, Notice, Punish) read from
their bytes against the reply records they stand for: on a table of hostile
replies both give the same values (and the values msgpack itself reads) or
the same failure text, and every column read is a new list."""

from __future__ import annotations

import math
import random
import struct

import msgpack
import pytest

from velvona import _core

probe = _core._MarketProbe

FIELDS = {
    "kbars": [("ts", int), ("Open", float), ("High", float), ("Low", float), ("Close", float),
              ("Volume", int), ("Amount", float)],
    "ticks": [("ts", int), ("close", float), ("volume", int), ("bid_price", float),
              ("bid_volume", int), ("ask_price", float), ("ask_volume", int), ("tick_type", int)],
    "daily_quotes": [("Date", str), ("Code", str), ("Open", float), ("High", float), ("Low", float),
                     ("Close", float), ("Volume", int), ("Transaction", int), ("Amount", int)],
    "notice": [("code", str), ("updated_at", "str?"), ("close", "float?"), ("reason", str),
               ("announced_date", "str?")],
    "punish": [("code", str), ("start_date", "str?"), ("end_date", "str?"), ("updated_at", "str?"),
               ("interval", str), ("unit_limit", "float?"), ("total_limit", "float?"),
               ("description", str), ("announced_date", "str?")],
}


def f32(x):
    return b"\xca" + struct.pack(">f", x)


def f64(x):
    return b"\xcb" + struct.pack(">d", x)


def pack(v):
    return v if isinstance(v, bytes) else msgpack.packb(v)


def arr(items):
    """An array of already packed (bytes) or plain items."""
    n = len(items)
    head = bytes([0x90 | n]) if n < 16 else b"\xdc" + struct.pack(">H", n)
    return head + b"".join(pack(i) for i in items)


def table(kind, **columns):
    """The record as a map in field order, each column [] unless given (a
    column given as bytes is written as it stands)."""
    names = [n for n, _ in FIELDS[kind]]
    out = b"\xde" + struct.pack(">H", len(names))
    for n in names:
        out += msgpack.packb(n) + (pack(columns[n]) if n in columns else b"\x90")
    return out


def expected(kind, data):
    """What the columns hold, read by msgpack and widened as the fields say."""
    rec = msgpack.unpackb(data, raw=False, strict_map_key=False)
    names = [n for n, _ in FIELDS[kind]]
    if isinstance(rec, list):
        rec = dict(zip(names, rec))
    # Integer keys are field positions; others name no field.
    rec = {names[k] if isinstance(k, int) else k: v for k, v in rec.items()
           if not isinstance(k, int) or k < len(names)}
    out = {}
    for name, typ in FIELDS[kind]:
        col = rec[name]
        if isinstance(col, bytes):
            col = list(col)
        if typ in (float, "float?"):
            col = [None if v is None else float(v) for v in col]
        elif typ in (str, "str?"):
            col = [v.decode() if isinstance(v, bytes) else v for v in col]
        out[name] = col
    return out


def same(a, b):
    """Equal lists, floats bit for bit (a NaN equals itself, -0.0 is not 0.0)."""
    if len(a) != len(b):
        return False
    for x, y in zip(a, b):
        if type(x) is not type(y):
            return False
        if isinstance(x, float):
            if struct.pack(">d", x) != struct.pack(">d", y):
                return False
        elif x != y:
            return False
    return True


def read_both(kind, data):
    """(columns, None) or (None, failure text), after checking that the
    column table and the record agree."""
    try:
        rec = probe.decode_record(kind, data)
    except ValueError as e:
        with pytest.raises(ValueError) as got:
            probe.decode_columns(kind, data)
        assert str(got.value) == str(e)
        return None, str(e)
    obj = probe.decode_columns(kind, data)
    cols = {name: getattr(obj, name) for name, _ in FIELDS[kind]}
    for name in cols:
        assert same(cols[name], rec[name]), name
    return cols, None


PRICES = [580.0, 580.5, 581.0, 580.5, 580.0, -0.0, 0.0, -0.0, math.inf, -math.inf, 5e-324]
UNIQUE = [58100000.0 + i * 0.25 for i in range(1500)]


def walk(n, seed=7):
    """A price wandering over more levels than the shared floats' table has
    slots, coming back to them: slots taken over and met again."""
    rng = random.Random(seed)
    out, level = [], 17800.0
    for _ in range(n):
        level += round(rng.gauss(0, 40))
        out.append(level)
    return out

GOOD = [
    pytest.param("kbars", table("kbars", ts=[1704268800000000000, -5, 2**32, 0],
                                Open=PRICES, High=[1, -2, 2**63 + 5, 2**64 - 1],
                                Low=arr([f32(0.1), f32(-1e38), f64(1e300)]),
                                Close=b"\xc4\x03\x00\x07\xff", Volume=[300, -32768, -2**31, 2**63 - 1],
                                Amount=UNIQUE), id="kbars every number form"),
    pytest.param("kbars", table("kbars", Open=[float("nan")] * 3 + [struct.unpack(
        ">d", b"\x7f\xf8\x00\x00\x00\x00\x00\x01")[0]] * 600 + PRICES * 60), id="repeated and NaN prices"),
    pytest.param("kbars", table("kbars", Close=walk(20_000), Low=walk(3000, 8)), id="wandering prices"),
    pytest.param("notice", table("notice", close=[None if i % 7 == 0 else v for i, v in enumerate(walk(9000))]),
                 id="wandering optional prices"),
    pytest.param("kbars", msgpack.packb([[1], [2.5], [], [], [], [3], [4.5]]), id="kbars array form"),
    pytest.param("kbars", msgpack.packb({6: [1.5], 0: [7], 1: [], 2: [], 3: [], 4: [], 5: [9], 9: [0]},
                                        strict_types=False), id="index keys any order"),
    pytest.param("kbars", table("kbars", ts=[1, 2, 3], Open=[1.0]), id="columns of different lengths"),
    pytest.param("ticks", table("ticks", tick_type=[-32, 2**31 - 1, 0], close=[1, 2.5]), id="ticks"),
    pytest.param("daily_quotes", table("daily_quotes", Date=["2024-01-05", "2024/01/05"],
                                       Code=arr([msgpack.packb("2330"), b"\xc4\x03" + "台".encode(),
                                                 msgpack.packb("台積電")]),
                                       Amount=[20123456789]), id="daily quotes texts"),
    pytest.param("notice", table("notice", code=["2330"], updated_at=arr([None, "t", b"\xc4\x01u"]),
                                 close=[None, 2.5, 7, None], announced_date=[None]), id="notice optionals"),
    pytest.param("punish", table("punish", end_date=[None], unit_limit=[10, None, 0.5],
                                 description=["matching every five minutes"]), id="punish"),
]


@pytest.mark.parametrize("kind, data", GOOD)
def test_the_columns_are_the_records_values(kind, data):
    cols, fault = read_both(kind, data)
    assert fault is None
    want = expected(kind, data)
    for name in cols:
        assert same(cols[name], want[name]), name


BAD = [
    ("kbars", table("kbars", ts=["x", 1, 2]), "wrong msgpack marker FixStr(1)"),
    ("kbars", table("kbars", ts=[1, 2.5, 3]), "invalid type: floating point `2.5`, expected i64"),
    ("kbars", table("kbars", Open=[1.0] * 600 + [None]), "invalid type: unit value, expected f64"),
    ("kbars", table("kbars", ts=[1], Volume=[True]), "invalid type: boolean `true`, expected i64"),
    ("kbars", table("kbars", ts=None), "invalid type: unit value, expected a sequence"),
    ("kbars", table("kbars", ts=[2**63]), "invalid value: integer `9223372036854775808`, expected i64"),
    ("kbars", table("kbars", ts=b"\xdd\xff\xff\xff\xff\x01"), "wrong msgpack marker FixStr(4)"),
    ("kbars", b"\x81\xa2ts\xdd\xff\xff\xff\xff\x01", "IO error while reading marker: failed to fill whole buffer"),
    ("kbars", table("kbars", Amount=b"\xc6\xff\xff\xff\xff\x01"),
     "IO error while reading data: unexpected end of file"),
    ("kbars", table("kbars")[:-3], "IO error while reading data: unexpected end of file"),
    ("kbars", table("kbars")[:-1], "IO error while reading marker: failed to fill whole buffer"),
    ("kbars", msgpack.packb({"ts": [], "Open": []}), "missing field `High`"),
    ("kbars", msgpack.packb([[]] * 6), "invalid length 6, expected struct PyKBars with 7 elements"),
    ("kbars", msgpack.packb([[]] * 8), "array had incorrect length, expected 7"),
    ("ticks", table("ticks", tick_type=[2**31]), "invalid value: integer `2147483648`, expected i32"),
    ("daily_quotes", table("daily_quotes", Code=arr([b"\xa1\xff"])),
     "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"),
    ("daily_quotes", table("daily_quotes", Amount=[12.5]), "invalid type: floating point `12.5`, expected i64"),
    ("notice", table("notice", code=[None]), "invalid type: unit value, expected a string"),
    ("notice", table("notice", close=["1.5"]), "wrong msgpack marker FixStr(3)"),
    ("punish", table("punish", unit_limit=b"\xc4\x02\x0a\x00"), "invalid type: integer `10`, expected option"),
]


@pytest.mark.parametrize("kind, data, text", BAD)
def test_a_failing_reply_fails_alike(kind, data, text):
    cols, fault = read_both(kind, data)
    assert fault == text


def test_every_cut_and_changed_byte_reads_alike():
    data = GOOD[0].values[1]
    for n in range(0, len(data), 7):
        read_both("kbars", data[:n])
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    for _ in range(300):
        b = bytearray(data)
        at = rng.randrange(len(b))
        b[at] = rng.randrange(256)
        try:
            read_both("kbars", bytes(b))
        except AssertionError as e:
            raise AssertionError(f"seed={seed} byte {at} = {b[at]}") from e


def test_each_read_is_a_new_list_of_the_whole_column():
    bars = probe.decode_columns("kbars", table("kbars", Open=PRICES, ts=[1, 2]))
    first = bars.Open
    first.append(1.0)
    first[0] = 0.0
    again = bars.Open
    assert again is not first and same(again, PRICES)
    assert bars.ts == [1, 2] and str(bars) == "KBars(len=2)"
    assert repr(bars) == ("KBars(ts=[..2], Open=[..11], High=[..0], Low=[..0], Close=[..0], "
                          "Volume=[..0], Amount=[..0])")


def volumes(n, top, seed=11):
    rng = random.Random(seed)
    return [rng.randint(1, top) for _ in range(n)]


@pytest.mark.parametrize("column, values", [
    # Drawn from more levels than its first few hundred elements repeat:
    # the column shares only once its table has filled.
    pytest.param("Volume", volumes(40_000, 5000), id="random volumes"),
    pytest.param("Close", walk(40_000), id="wandering prices"),
])
def test_a_long_column_of_few_levels_holds_few_objects(column, values):
    got = getattr(probe.decode_columns("kbars", table("kbars", **{column: values})), column)
    assert same(got, [float(v) for v in values] if column == "Close" else values)
    # An object per level, and a few more where levels share a slot.
    assert len({id(v) for v in got}) < 1.5 * len(set(values))

def test_the_envelope_probe_reads_the_response():
    bars = probe.decode_kbars(msgpack.packb({"status": {"status_code": 200, "detail": None},
                                             "response": {"ts": [1], "Open": [2.5], "High": [], "Low": [],
                                                          "Close": [], "Volume": [], "Amount": []}}))
    assert bars.ts == [1] and bars.Open == [2.5]
    with pytest.raises(ValueError, match="^missing field `High`$"):
        probe.decode_kbars(msgpack.packb({"status": {"status_code": 200}, "response": {"ts": [], "Open": []}}))
