"""The eagerly decoded Core classes: the same payloads as the lazy classes
give the same values; the positional and the named form; the failures that
only the full decoder reports, with their texts."""

import struct
from decimal import Decimal

import msgpack
import pytest

import test_lazy_messages as lazy
from velvona import _core
from stream_payloads import KINDS, NIL, TRUE, FALSE, Payload, Raw, i8, u64

EAGER = {k: k + "Core" for k in lazy.LAZY}
RAISES = {"TickSTKv1": _core.VelvonaValueError, "TickFOPv1": _core.VelvonaValueError,
          "BidAskSTKv1": _core.VelvonaValueError, "BidAskFOPv1": _core.VelvonaValueError,
          "QuoteSTKv1": ValueError, "QuoteFOPv1": ValueError}
# The lazy attribute behind each eager one where the names differ.
SAME_AS = {"underlying_price": "target_kind_price"}


def core(kind):
    return getattr(_core, EAGER[kind])


def attrs(kind):
    c = core(kind)
    return [n for n, v in vars(c).items() if type(v).__name__ == "getset_descriptor"]


@pytest.mark.parametrize("kind", lazy.LAZY)
def test_same_bytes_give_the_lazy_values(kind):
    p = Payload(kind)
    eager = core(kind).from_msgpack(p.bytes)
    ref = getattr(_core, kind).from_msgpack(p.bytes)
    for name in attrs(kind):
        got, want = getattr(eager, name), getattr(ref, SAME_AS.get(name, name))
        assert got == want and type(got) is type(want), name


def test_underlying_price_is_the_target_kind_price_element():
    p = Payload("TickFOPv1", target_kind_price="17795.12", diff_price="-12")
    obj = _core.TickFOPv1Core.from_msgpack(p.bytes)
    assert obj.underlying_price == Decimal("17795.12")


def eager_value_cases():
    for kind, name, wire, value in lazy.VALUES:
        # The full decoder refuses an empty decimal text (the lazy form reads it as 0).
        if isinstance(wire, str) and wire == "" and name not in lazy.OPTIONAL:
            continue
        if isinstance(wire, list) and "" in wire:
            continue
        # A flag is a byte to the full decoder: the boolean markers are refused
        # (test_flags_take_integers_and_refuse_booleans).
        if wire is TRUE or wire is FALSE:
            continue
        yield kind, name, wire, value


@pytest.mark.parametrize("kind, name, wire, value", list(eager_value_cases()))
def test_shared_element_encodings(kind, name, wire, value):
    obj = core(kind).from_msgpack(Payload(kind, **{name: wire}).bytes)
    if name == "date":
        assert obj.datetime[:3] == value
    elif name == "time":
        assert obj.datetime[3:] == value
    elif name in attrs(kind):
        got = getattr(obj, name)
        assert got == value and type(got) is type(value)
        if isinstance(value, Decimal):
            assert str(got) == str(value)


def named(kind, **changes):
    return {n: changes.get(n, v) for n, v in KINDS[kind][1]}


@pytest.mark.parametrize("kind", lazy.LAZY)
def test_named_form_gives_the_positional_record(kind):
    pos = core(kind).from_msgpack(Payload(kind).bytes)
    fields = named(kind)
    items = list(fields.items())
    # Reversed order, some keys as positions, an unknown key with a nested value, trailing bytes.
    mixed = {(k if i % 3 else i): v for i, (k, v) in reversed(list(enumerate(items)))}
    mixed["unknown"] = {"nested": [1, 2, {"x": None}]}
    mixed[len(items)] = "ignored: no such position"
    for data in (msgpack.packb(fields), msgpack.packb(mixed) + b"\xc1 trailing"):
        obj = core(kind).from_msgpack(data)
        for name in attrs(kind):
            assert getattr(obj, name) == getattr(pos, name), name


@pytest.mark.parametrize("kind", lazy.LAZY)
def test_flags_take_integers_and_refuse_booleans(kind):
    for wire, want in ((1, True), (0, False), (2, False), (255, False)):
        obj = core(kind).from_msgpack(Payload(kind, simtrade=wire).bytes)
        assert obj.simtrade is want
    for wire, text in ((TRUE, "boolean `true`"), (FALSE, "boolean `false`")):
        with pytest.raises(ValueError, match=f"^Failed to parse: invalid type: {text}, expected u8$"):
            core(kind).from_msgpack(Payload(kind, simtrade=wire).bytes)


def positional(kind, **changes):
    return [changes.get(n, v) for n, v in KINDS[kind][1]]


def pack(values):
    return b"".join(bytes(v) if isinstance(v, Raw) else msgpack.packb(v) for v in values)


def arr(values):
    n = len(values)
    head = bytes([0x90 | n]) if n < 16 else b"\xdc" + n.to_bytes(2, "big")
    return head + pack(values)


# (kind, payload, text after "Failed to parse: ")
def eager_failures():
    t = positional("TickSTKv1")
    f = positional("TickFOPv1")
    b = positional("BidAskSTKv1")
    q = positional("QuoteSTKv1")
    cases = [
        ("TickSTKv1", b"", "IO error while reading marker: failed to fill whole buffer"),
        ("TickSTKv1", arr(t)[:20], "IO error while reading data: unexpected end of file"),
        ("TickSTKv1", arr(t[:28]), "invalid length 28, expected struct TickSTKv1 with 29 elements"),
        ("TickSTKv1", arr(t + [1]), "array had incorrect length, expected 29"),
        ("TickSTKv1", arr([t[0], 5, t[2]]), "invalid type: integer `5`, expected a borrowed string"),
        ("TickSTKv1", arr([t[0], "2024-99-01", t[2]]), "out_of_range_month"),
        ("TickFOPv1", arr(f[:19]), "invalid length 19, expected struct TickFOPv1 with 20 elements"),
        ("TickFOPv1", arr(f + [1]), "array had incorrect length, expected 20"),
        ("TickSTKv1", msgpack.packb("x"), 'invalid type: string "x", expected struct TickSTKv1'),
        ("TickSTKv1", msgpack.packb(None), "invalid type: unit value, expected struct TickSTKv1"),
        ("TickSTKv1", msgpack.packb(b"\x05abc"), "invalid type: integer `5`, expected a string"),
        ("TickSTKv1", msgpack.packb(b""), "invalid length 0, expected struct TickSTKv1 with 29 elements"),
        ("TickSTKv1", msgpack.packb({}), "missing field `code`"),
        ("TickSTKv1", msgpack.packb({k: v for k, v in named("TickSTKv1").items()
                                     if k not in ("volume", "tick_type")}), "missing field `volume`"),
        ("TickSTKv1", msgpack.packb({k: v for k, v in named("TickSTKv1").items()
                                     if k != "closing_oddlot_close"}), "missing field `closing_oddlot_close`"),
        ("TickSTKv1", b"\x82\xa4code\xa12\xa4code\xa13", "duplicate field `code`"),
        ("TickSTKv1", b"\x81\xd0\x03\xa11", "invalid type: integer `3`, expected field identifier"),
        ("TickSTKv1", arr(positional("TickSTKv1", tick_type=-1)), "invalid value: integer `-1`, expected u32"),
        ("TickSTKv1", arr(positional("TickSTKv1", diff_rate=2**31)),
         "invalid value: integer `2147483648`, expected i32"),
        ("TickSTKv1", arr(positional("TickSTKv1", suspend=256)), "invalid value: integer `256`, expected u8"),
        ("TickSTKv1", arr(positional("TickSTKv1", suspend=NIL)), "invalid type: unit value, expected u8"),
        ("TickSTKv1", arr(positional("TickSTKv1", close="abc")),
         'invalid value: string "abc", expected a Decimal type representing a fixed-point number'),
        ("TickSTKv1", arr(positional("TickSTKv1", close="")),
         'invalid value: string "", expected a Decimal type representing a fixed-point number'),
        ("TickSTKv1", arr(positional("TickSTKv1", closing_oddlot_close=NIL)),
         "invalid type: unit value, expected a borrowed string"),
        ("TickSTKv1", arr(positional("TickSTKv1", closing_oddlot_close=5)),
         "invalid type: integer `5`, expected a borrowed string"),
        ("TickSTKv1", arr(positional("TickSTKv1", code=Raw(b"\xa2\xff\xfe"))),
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"),
        ("TickSTKv1", arr(positional("TickSTKv1", date="2024-01-05x")), "extra_characters"),
        ("TickSTKv1", arr(positional("TickSTKv1", date="1704412801")), "date_not_exact"),
        ("TickSTKv1", arr(positional("TickSTKv1", date="-11676096001")), "date_too_small"),
        ("TickSTKv1", arr(positional("TickSTKv1", date="1900-02-29")), "out_of_range_day"),
        ("TickSTKv1", arr(positional("TickSTKv1", date="24-1-5")), "too_short"),
        ("TickSTKv1", arr(positional("TickSTKv1", time="09:30:05.1234567")), "second_fraction_too_long"),
        ("TickSTKv1", arr(positional("TickSTKv1", time="09:30:05.")), "second_fraction_missing"),
        ("TickSTKv1", arr(positional("TickSTKv1", time="24:00")), "out_of_range_hour"),
        ("TickSTKv1", arr(positional("TickSTKv1", time="25:x0")), "invalid_char_minute"),
        ("TickSTKv1", arr(positional("TickSTKv1", time="09:30:60")), "out_of_range_second"),
        ("TickSTKv1", arr(positional("TickSTKv1", time="09:30:")), "invalid_char_second"),
        ("TickSTKv1", arr(positional("TickSTKv1", time="09:30:05 ")), "invalid_char_tz_sign"),
        ("TickSTKv1", arr(positional("TickSTKv1", time="09:30:05+24:00")), "out_of_range_tz"),
        ("TickSTKv1", arr(positional("TickSTKv1", time="09:30:05+08:60")), "out_of_range_tz_minute"),
        ("TickSTKv1", arr(positional("TickSTKv1", time="09:30:05Zx")), "extra_characters"),
        ("TickSTKv1", arr(positional("TickSTKv1", time="9:30")), "too_short"),
        ("TickFOPv1", arr(positional("TickFOPv1", target_kind_price=NIL)),
         "invalid type: unit value, expected a Decimal type representing a fixed-point number"),
        ("BidAskSTKv1", arr(b[:10]), "invalid length 10, expected struct BidAskSTKv1 with 11 elements"),
        ("BidAskSTKv1", arr(b + [0]), "array had incorrect length, expected 11"),
        ("BidAskSTKv1", arr(positional("BidAskSTKv1", bid_volume=[1, 2, 3, 4])),
         "invalid length 4, expected an array of length 5"),
        ("BidAskSTKv1", arr(positional("BidAskSTKv1", bid_volume=[1, 2, 3, 4, 5, 6])),
         "array had incorrect length, expected 5"),
        ("BidAskSTKv1", arr(positional("BidAskSTKv1", bid_volume=[])),
         "invalid length 0, expected an array of length 5"),
        ("BidAskSTKv1", arr(positional("BidAskSTKv1", bid_volume=b"\x01\x02\x03")),
         "invalid length 3, expected an array of length 5"),
        ("BidAskSTKv1", arr(positional("BidAskSTKv1", bid_volume=[1, 2, -3, 4, 5])),
         "invalid value: integer `-3`, expected u64"),
        ("BidAskSTKv1", arr(positional("BidAskSTKv1", bid_volume=7)),
         "invalid type: integer `7`, expected an array of length 5"),
        ("BidAskSTKv1", arr(positional("BidAskSTKv1", diff_bid_vol=[1, 2, 3, 4, 2**63])),
         "invalid value: integer `9223372036854775808`, expected i64"),
        ("BidAskSTKv1", arr(positional("BidAskSTKv1", bid_price=["1"] * 6)), "Expected array of length 5, got 6"),
        ("BidAskSTKv1", arr(positional("BidAskSTKv1", bid_price=[])), "Expected array of length 5, got 0"),
        ("BidAskSTKv1", arr(positional("BidAskSTKv1", bid_price=[1, 2, 3, 4, 5])),
         "invalid type: integer `1`, expected a borrowed string"),
        ("BidAskSTKv1", arr(positional("BidAskSTKv1", bid_price=["1"] * 5 + [6])),
         "invalid type: integer `6`, expected a borrowed string"),
        ("BidAskSTKv1", arr(positional("BidAskSTKv1", bid_price=["1", "2", "x", "4", "5"])),
         "Invalid decimal: unknown character"),
        ("BidAskSTKv1", arr(positional("BidAskSTKv1", bid_price=["1", "", "3", "4", "5"])),
         "Invalid decimal: empty"),
        ("BidAskSTKv1", arr(positional("BidAskSTKv1", bid_price=["1", "2", "1e2", "4", "5"])),
         "Invalid decimal: unknown character"),
        ("BidAskSTKv1", arr(positional("BidAskSTKv1", bid_price=7)), "invalid type: integer `7`, expected a sequence"),
        ("BidAskFOPv1", arr(positional("BidAskFOPv1", diff_ask_vol=[1, 2])),
         "invalid length 2, expected an array of length 5"),
        ("QuoteSTKv1", arr(q[:35]), "invalid length 35, expected struct QuoteSTKv1 with 36 elements"),
        ("QuoteSTKv1", b"\x82\xa9bid_price\x95" + b"\xa11" * 5 + b"\xa9bid_price\x95",
         "duplicate field `bid_price`"),
        ("QuoteSTKv1", arr(positional("QuoteSTKv1", closing_oddlot_close=5)),
         "invalid type: integer `5`, expected a borrowed string"),
        ("QuoteFOPv1", arr(positional("QuoteFOPv1")[:31]),
         "invalid length 31, expected struct QuoteFOPv1 with 32 elements"),
    ]
    return cases


@pytest.mark.parametrize("kind, data, text", eager_failures())
def test_eager_failure_texts(kind, data, text):
    with pytest.raises(ValueError) as e:
        core(kind).from_msgpack(data)
    assert str(e.value) == "Failed to parse: " + text
    assert type(e.value) is RAISES[kind]


@pytest.mark.parametrize("kind, changes, check", [
    ("BidAskSTKv1", {"bid_volume": b"\x01\x02\x03\x04\x05"}, ("bid_volume", [1, 2, 3, 4, 5])),
    ("BidAskSTKv1", {"bid_volume": b"\x01\x02\x03\x04\x05\x06\x07"}, ("bid_volume", [1, 2, 3, 4, 5])),
    ("BidAskSTKv1", {"diff_bid_vol": [-1, -2, 3, 4, -5]}, ("diff_bid_vol", [-1, -2, 3, 4, -5])),
    ("TickSTKv1", {"close": 12}, ("close", Decimal(12))),
    ("TickSTKv1", {"close": 1.25}, ("close", Decimal("1.25"))),
    # A float 32 is widened first: the decimal is the 64-bit value's shortest text.
    ("TickSTKv1", {"close": Raw(b"\xca" + struct.pack(">f", 0.1))}, ("close", Decimal("0.10000000149011612"))),
    ("TickSTKv1", {"open": Raw(b"\xca" + struct.pack(">f", 580.3))}, ("open", Decimal("580.2999877929688"))),
    ("TickFOPv1", {"close": Raw(b"\xca" + struct.pack(">f", -2.5))}, ("close", Decimal("-2.5"))),
    ("TickSTKv1", {"close": "1.5e2"}, ("close", Decimal("150"))),
    ("TickSTKv1", {"code": b"2330"}, ("code", "2330")),
    ("TickSTKv1", {"closing_oddlot_close": "abc"}, ("closing_oddlot_close", None)),
    ("TickSTKv1", {"tick_type": u64(7)}, ("tick_type", 7)),
    ("TickSTKv1", {"volume": 2**40}, ("volume", 2**40)),
    ("TickSTKv1", {"time": "09:30:05+08:00"}, ("datetime", (2024, 1, 5, 9, 30, 5, 0))),
    ("TickSTKv1", {"date": "2000-02-29"}, ("datetime", (2000, 2, 29, 9, 0, 5, 500000))),
    ("QuoteSTKv1", {"bid_price": ["12.5", "12.45", "12.4", "12.35", "12.3"]},
     ("bid_price", [Decimal("12.5"), Decimal("12.45"), Decimal("12.4"), Decimal("12.35"), Decimal("12.3")])),
])
def test_eager_only_forms(kind, changes, check):
    obj = core(kind).from_msgpack(arr(positional(kind, **changes)))
    name, want = check
    got = getattr(obj, name)
    assert got == want
    if isinstance(want, Decimal):
        assert type(got) is Decimal and str(got) == str(want)


TO_DICT = {"TickSTKv1": 28, "QuoteSTKv1": 35, "QuoteFOPv1": 31}


@pytest.mark.parametrize("kind", lazy.LAZY)
def test_to_dict_and_attributes(kind):
    obj = core(kind).from_msgpack(Payload(kind).bytes)
    if kind not in TO_DICT:
        assert not hasattr(obj, "to_dict")
        return
    d = obj.to_dict()
    assert list(d) == attrs(kind) and len(d) == TO_DICT[kind]
    assert list(d)[0] == "code" and list(d)[-1] == "simtrade"
    for k, v in d.items():
        assert getattr(obj, k) == v
    assert not {"exchange", "date", "time"} & set(d)


def test_attribute_lists():
    assert attrs("TickFOPv1") == ["code", "datetime", "open", "close", "high", "low", "underlying_price",
                                  "avg_price", "amount", "volume", "vol_sum", "tick_type", "simtrade"]
    assert attrs("BidAskFOPv1") == ["code", "datetime", "bid_price", "bid_volume", "ask_price",
                                    "ask_volume", "simtrade"]
    assert attrs("BidAskSTKv1") == ["code", "datetime", "bid_price", "bid_volume", "diff_bid_vol",
                                    "ask_price", "ask_volume", "diff_ask_vol", "suspend", "simtrade"]


@pytest.mark.parametrize("kind, changes, text", [
    ("TickSTKv1", {"date": "2024/03/01", "time": "09:00:01.5"},
     "TickSTKv1Core(code='2330', datetime=2024-03-01 09:00:01, close=595.5, volume=12)"),
    ("QuoteFOPv1", {"code": "TXFD4", "close": "98.5"},
     "QuoteFOPv1Core(code='TXFD4', datetime=2024-03-01 08:45:00, close=98.5, volume=3)"),
    ("QuoteSTKv1", {"close": "580.00"},
     "QuoteSTKv1Core(code='2330', datetime=2024-01-05 09:00:05, close=580.00, volume=12)"),
    ("TickFOPv1", {}, "TickFOPv1Core(code='TXFD4', datetime=2024-03-01 08:45:00, close=98.5, volume=3)"),
    ("BidAskSTKv1", {}, "BidAskSTKv1Core(code='2330')"),
    ("BidAskFOPv1", {}, "BidAskFOPv1Core(code='TXFD4')"),
])
def test_repr(kind, changes, text):
    obj = core(kind).from_msgpack(arr(positional(kind, **changes)))
    assert repr(obj) == text and str(obj) == text


@pytest.mark.parametrize("kind", lazy.LAZY)
def test_from_msgpack_argument(kind):
    c = core(kind)
    assert c.from_msgpack.__text_signature__ == "(data)"
    for bad, text in (("x", "'str' object is not an instance of 'bytes'"),
                      (bytearray(b"\x90"), "'bytearray' object is not an instance of 'bytes'"),
                      (None, "'None' is not an instance of 'bytes'")):
        with pytest.raises(TypeError) as e:
            c.from_msgpack(bad)
        assert str(e.value) == "argument 'data': " + text
    with pytest.raises(TypeError):
        c()
    assert "for benchmarking" in c.__doc__


def test_ladder_reads_return_new_lists():
    obj = _core.QuoteSTKv1Core.from_msgpack(Payload("QuoteSTKv1").bytes)
    a = obj.ask_price
    a.clear()
    assert len(obj.ask_price) == 5 and obj.ask_price is not obj.ask_price
