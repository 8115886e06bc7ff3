"""The lazily decoded stream classes: values of every element encoding,
failure texts of element decoding and of the index scan, to_dict, repr and
the shared rules (exchange, datetime, caching)."""

import re
from decimal import Decimal

import pytest

from velvona import _core
from stream_payloads import (FALSE, NIL, TRUE, NAMES, Payload, Raw, as_decimal,
                             as_optional_decimal, i8, i16, i32, i64, str8, str16, u8, u16, u32, u64)

LAZY = ["TickSTKv1", "TickFOPv1", "BidAskSTKv1", "BidAskFOPv1", "QuoteSTKv1", "QuoteFOPv1"]
FOP = {"TickFOPv1", "BidAskFOPv1", "QuoteFOPv1"}
OPTIONAL = {"closing_oddlot_close", "closing_oddlot_amount", "closing_oddlot_bid_price",
            "closing_oddlot_ask_price", "fixed_trade_amount"}
DecodeError = _core.StreamDecodeError


def cls(kind):
    return getattr(_core, kind)


def build(kind, **changes):
    p = Payload(kind, **changes)
    return p, cls(kind).from_msgpack(p.bytes)


def expected(name, value):
    if name in ("suspend", "simtrade"):
        return bool(value)  # a flag byte reads as a boolean
    if name == "code" or isinstance(value, (bool, int)):
        return value
    if name == "date":
        y, m, d = re.split("[-/]", value)
        return (int(y), int(m), int(d))
    if name == "time":
        hms, _, frac = value.partition(".")
        h, mi, s = (int(x) for x in hms.split(":"))
        return (h, mi, s, int((frac + "000000")[:6]))
    if isinstance(value, list):
        return [as_decimal(v) if isinstance(v, str) else v for v in value]
    return as_optional_decimal(value) if name in OPTIONAL else as_decimal(value)


@pytest.mark.parametrize("kind", LAZY)
def test_sample_message_reads_every_element(kind):
    p, obj = build(kind)
    for name, value in p.values:
        got = getattr(obj, name)
        assert got == expected(name, value), name
        assert type(got) is type(expected(name, value)), name
    assert obj.datetime == obj.date + obj.time
    if kind == "TickSTKv1":
        assert str(obj.diff_price) == "5.50"  # decimals keep the scale of their text


@pytest.mark.parametrize("kind", LAZY)
def test_exchange_is_tse_for_stock_kinds_and_taifex_otherwise(kind):
    _, obj = build(kind)
    want = _core.Exchange.TAIFEX if kind in FOP else _core.Exchange.TSE
    a, b = obj.exchange, obj.exchange
    assert a == want and b == want and a is not b


# (kind, element, wire form, value)
VALUES = [
    ("TickSTKv1", "volume", u16(300), 300),
    ("TickSTKv1", "volume", u64(2**64 - 1), 2**64 - 1),
    ("TickSTKv1", "volume", i8(5), 5),
    ("TickSTKv1", "volume", i64(2**63 - 1), 2**63 - 1),
    ("TickSTKv1", "vol_sum", u8(200), 200),
    ("TickSTKv1", "tick_type", u32(2**32 - 1), 2**32 - 1),
    ("TickSTKv1", "tick_type", i32(7), 7),
    ("TickSTKv1", "tick_type", i16(300), 300),
    ("TickSTKv1", "diff_rate", Raw(b"\xff"), -1),
    ("TickSTKv1", "diff_rate", i16(-125), -125),
    ("TickSTKv1", "diff_rate", i32(-2**31), -2**31),
    ("TickSTKv1", "diff_rate", u32(2**31 - 1), 2**31 - 1),
    ("TickSTKv1", "trade_bid_vol_sum", u32(4000000000), 4000000000),
    ("TickSTKv1", "suspend", Raw(b"\x00"), False),
    ("TickSTKv1", "suspend", FALSE, False),
    ("TickSTKv1", "simtrade", Raw(b"\x01"), True),
    ("TickSTKv1", "simtrade", TRUE, True),
    ("TickSTKv1", "code", str8("2330"), "2330"),
    ("TickSTKv1", "code", "台積電", "台積電"),
    ("TickSTKv1", "close", "1.50", Decimal("1.50")),
    ("TickSTKv1", "close", "", Decimal("0")),
    ("TickSTKv1", "close", "-0.35", Decimal("-0.35")),
    ("TickSTKv1", "close", str8("12.345678"), Decimal("12.345678")),
    ("TickSTKv1", "closing_oddlot_close", "", None),
    ("TickSTKv1", "closing_oddlot_close", "0", Decimal("0")),
    ("TickSTKv1", "closing_oddlot_close", "0.00", Decimal("0.00")),
    ("TickSTKv1", "fixed_trade_amount", "12.5", Decimal("12.5")),
    ("TickFOPv1", "diff_rate", "-0.35", Decimal("-0.35")),
    ("TickFOPv1", "trade_bid_vol_sum", u64(2**40), 2**40),
    ("TickFOPv1", "tick_type", u32(2**32 - 1), 2**32 - 1),
    ("TickFOPv1", "close", "", Decimal("0")),
    ("QuoteSTKv1", "avail_borrowing", u64(2**64 - 1), 2**64 - 1),
    ("QuoteSTKv1", "fixed_trade_amount", "", None),
    ("QuoteSTKv1", "bid_volume", [i8(1), u16(2), u32(3), u64(4), i64(5)], [1, 2, 3, 4, 5]),
    ("QuoteSTKv1", "diff_ask_vol", [Raw(b"\xff"), i64(-2**63), u64(2**63 - 1), 0, i16(-300)],
     [-1, -2**63, 2**63 - 1, 0, -300]),
    ("BidAskSTKv1", "bid_price", ["", "1", "1.50", "-2", str8("3.25")],
     [Decimal(0), Decimal(1), Decimal("1.50"), Decimal(-2), Decimal("3.25")]),
    ("BidAskFOPv1", "bid_vol_sum", u64(2**64 - 1), 2**64 - 1),
    ("BidAskFOPv1", "target_kind_price", "", Decimal("0")),
    ("QuoteFOPv1", "trade_bid_cnt", u32(2**32 - 1), 2**32 - 1),
]
# Dates and times in every accepted form, read through TickSTKv1.
DATES = [
    ("2024-01-05", (2024, 1, 5)), ("2024/01/05", (2024, 1, 5)),
    ("1704412800", (2024, 1, 5)), ("1704412800000", (2024, 1, 5)),
    ("1704412800999", (2024, 1, 5)), ("+1704412800", (2024, 1, 5)),
    ("0", (1970, 1, 1)), ("-86400", (1969, 12, 31)), ("2000-02-29", (2000, 2, 29)),
    ("-11676096000", (1600, 1, 1)), ("253402214400000", (9999, 12, 31)), ("19999958400", (2603, 10, 11)),
]
TIMES = [
    ("09:00:00.123456", (9, 0, 0, 123456)), ("09:00", (9, 0, 0, 0)),
    ("09:00:00,5", (9, 0, 0, 500000)), ("09:00:00.5", (9, 0, 0, 500000)),
    ("09:00:00.12", (9, 0, 0, 120000)), ("09:00:00.123", (9, 0, 0, 123000)),
    ("09:00:00.1234", (9, 0, 0, 123400)), ("09:00:00.12345", (9, 0, 0, 123450)),
    ("09:00:00+08:00", (9, 0, 0, 0)), ("23:59:59Z", (23, 59, 59, 0)),
    ("09:30:05-0530", (9, 30, 5, 0)), ("09:30:05\u221208:00", (9, 30, 5, 0)),
]
VALUES += [("TickSTKv1", "date", text, v) for text, v in DATES]
VALUES += [("TickSTKv1", "time", text, v) for text, v in TIMES]


@pytest.mark.parametrize("kind, name, wire, value", VALUES)
def test_element_encodings(kind, name, wire, value):
    _, obj = build(kind, **{name: wire})
    got = getattr(obj, name)
    assert got == value and type(got) is type(value)
    if isinstance(value, Decimal):
        assert str(got) == str(value)  # the scale of the text is kept


def marker_text(enc, p, name, marker):
    return f"Invalid {enc} marker at offset {p.offsets[name]}: marker=0x{marker}, buf={p.buf()}"


# (kind, element, wire form, failure text with {off} for the element's offset and {buf}).
FAILURES = [
    ("TickSTKv1", "tick_type", u64(1), "Invalid u32 marker at offset {off}: marker=0xcf, buf={buf}"),
    ("TickSTKv1", "tick_type", i64(1), "Invalid u32 marker at offset {off}: marker=0xd3, buf={buf}"),
    ("TickSTKv1", "tick_type", Raw(b"\xff"), "Invalid u32 marker at offset {off}: marker=0xff, buf={buf}"),
    ("TickSTKv1", "tick_type", i8(-1), "Negative int8 value -1 cannot be converted to u32 at offset {off}"),
    ("TickSTKv1", "trade_bid_vol_sum", i32(-1),
     "Negative int32 value -1 cannot be converted to u32 at offset {off}"),
    ("TickSTKv1", "trade_bid_vol_sum", u64(5), "Invalid u32 marker at offset {off}: marker=0xcf, buf={buf}"),
    ("TickSTKv1", "volume", i64(-1), "Negative int64 value -1 cannot be converted to u64 at offset {off}"),
    ("TickSTKv1", "volume", i16(-2), "Negative int16 value -2 cannot be converted to u64 at offset {off}"),
    ("TickSTKv1", "volume", NIL, "Invalid u64 marker at offset {off}: marker=0xc0, buf={buf}"),
    ("TickSTKv1", "volume", "12", "Invalid u64 marker at offset {off}: marker=0xa2, buf={buf}"),
    ("TickSTKv1", "diff_rate", u32(2**31), "uint32 value 2147483648 exceeds i32::MAX at offset {off}"),
    ("TickSTKv1", "diff_rate", u32(3000000000), "uint32 value 3000000000 exceeds i32::MAX at offset {off}"),
    ("TickSTKv1", "diff_rate", i64(1), "Invalid i32 marker at offset {off}: marker=0xd3, buf={buf}"),
    ("TickSTKv1", "simtrade", Raw(b"\x02"), "Invalid bool marker at offset {off}: marker=0x02, buf={buf}"),
    ("TickSTKv1", "suspend", NIL, "Invalid bool marker at offset {off}: marker=0xc0, buf={buf}"),
    ("TickSTKv1", "code", u8(5), "Invalid string marker at offset {off}: marker=0xcc, buf={buf}"),
    ("TickSTKv1", "code", Raw(b"\xa2\xff\xfe"), "Invalid UTF-8 in string at offset {off}"),
    ("TickSTKv1", "close", NIL, "Invalid string marker at offset {off}: marker=0xc0, buf={buf}"),
    # A present decimal text that is not a number is refused, never read as 0.
    ("TickSTKv1", "close", "abc",
     "Invalid decimal text at offset {off}: Invalid decimal: unknown character"),
    ("TickSTKv1", "closing_oddlot_close", "abc",
     "Invalid decimal text at offset {off}: Invalid decimal: unknown character"),
    ("TickSTKv1", "close", "1e2", "Invalid decimal text at offset {off}: Invalid decimal: unknown character"),
    ("TickSTKv1", "close", "1.2.3", "Invalid decimal text at offset {off}: Invalid decimal: two decimal points"),
    ("TickSTKv1", "date", "1704412801", "Invalid date at offset {off}: date_not_exact"),
    ("TickSTKv1", "date", "2024-02-30", "Invalid date at offset {off}: out_of_range_day"),
    ("TickSTKv1", "date", "2023-02-29", "Invalid date at offset {off}: out_of_range_day"),
    ("TickSTKv1", "date", "1900-02-29", "Invalid date at offset {off}: out_of_range_day"),
    ("TickSTKv1", "date", "2024-13-01", "Invalid date at offset {off}: out_of_range_month"),
    ("TickSTKv1", "date", "2024-01-05 ", "Invalid date at offset {off}: extra_characters"),
    ("TickSTKv1", "date", "24-01-05", "Invalid date at offset {off}: too_short"),
    ("TickSTKv1", "date", "", "Invalid date at offset {off}: too_short"),
    ("TickSTKv1", "date", "-11676096001", "Invalid date at offset {off}: date_too_small"),
    ("TickSTKv1", "date", "253402300800000", "Invalid date at offset {off}: date_too_large"),
    ("TickSTKv1", "time", "09:00:00.1234567", "Invalid time at offset {off}: second_fraction_too_long"),
    ("TickSTKv1", "time", "24:00:00", "Invalid time at offset {off}: out_of_range_hour"),
    ("TickSTKv1", "time", "09:60", "Invalid time at offset {off}: out_of_range_minute"),
    ("TickSTKv1", "time", "09:00:60", "Invalid time at offset {off}: out_of_range_second"),
    ("TickSTKv1", "time", "09:00:00.", "Invalid time at offset {off}: second_fraction_missing"),
    ("TickSTKv1", "time", "09:00:00 ", "Invalid time at offset {off}: invalid_char_tz_sign"),
    ("TickSTKv1", "time", "09:00:00+24:00", "Invalid time at offset {off}: out_of_range_tz"),
    ("TickSTKv1", "time", "09:00", "ok"),
    ("TickFOPv1", "tick_type", u64(1), "Invalid u32 marker at offset {off}: marker=0xcf, buf={buf}"),
    ("TickFOPv1", "tick_type", i8(-1), "Negative int8 value -1 cannot be converted to u32 at offset {off}"),
    ("TickFOPv1", "volume", i64(-1), "Negative int64 value -1 cannot be converted to u64 at offset {off}"),
    ("TickFOPv1", "simtrade", Raw(b"\x02"), "Invalid bool marker at offset {off}: marker=0x02, buf={buf}"),
    ("TickFOPv1", "code", str16("TXFD4"), "Invalid string marker at offset {off}: marker=0xda, buf={buf}"),
    ("TickFOPv1", "diff_rate", "x", "Invalid decimal text at offset {off}: Invalid decimal: unknown character"),
    ("BidAskFOPv1", "bid_vol_sum", i8(-3), "Negative int8 value -3 cannot be converted to u64 at offset {off}"),
    ("QuoteSTKv1", "trade_bid_vol_sum", i8(-1),
     "Negative int8 value -1 cannot be converted to u32 at offset {off}"),
    ("QuoteSTKv1", "low", NIL, "Invalid string marker at offset {off}: marker=0xc0, buf={buf}"),
    ("QuoteFOPv1", "tick_type", i8(-5), "Negative int8 value -5 cannot be converted to u32 at offset {off}"),
    ("QuoteFOPv1", "low", NIL, "Invalid string marker at offset {off}: marker=0xc0, buf={buf}"),
]
FAILURES = [f for f in FAILURES if f[3] != "ok"]


@pytest.mark.parametrize("kind, name, wire, text", FAILURES)
def test_element_failure_texts(kind, name, wire, text):
    p, obj = build(kind, **{name: wire})
    want = text.format(off=p.offsets[name], buf=p.buf())
    for _ in range(2):  # nothing is cached: the next read fails the same way
        with pytest.raises(DecodeError) as e:
            getattr(obj, name)
        assert str(e.value) == want
    with pytest.raises(DecodeError) as e:
        obj.to_dict()
    assert str(e.value) == want
    # The other elements stay readable.
    for other, value in p.values:
        if other not in (name, "code") and not (name in ("date", "time") and other == "datetime"):
            assert getattr(obj, other) == expected(other, value)
    if name in ("date", "time"):
        with pytest.raises(DecodeError):
            obj.datetime


def test_failure_is_a_base_exception_not_an_exception():
    assert issubclass(DecodeError, BaseException) and not issubclass(DecodeError, Exception)
    assert DecodeError.__bases__ == (BaseException,)


@pytest.mark.parametrize("kind, name, wire", [
    ("QuoteSTKv1", "bid_volume", [1, 2, i8(-3), 4, 5]),
    ("QuoteFOPv1", "diff_bid_vol", [1, 2, 3, 4, u64(2**63)]),
    ("BidAskSTKv1", "ask_price", ["1", "2", "3", NIL, "5"]),
])
def test_ladder_fails_whole_at_a_bad_level(kind, name, wire):
    p, obj = build(kind, **{name: wire})
    bad = next(k for k, v in enumerate(wire) if isinstance(v, Raw) and v not in (b"\x01",))
    off = p.offsets[name][bad]
    texts = {
        "bid_volume": f"Negative int8 value -3 cannot be converted to u64 at offset {off}",
        "diff_bid_vol": f"uint64 value 9223372036854775808 exceeds i64::MAX at offset {off}",
        "ask_price": f"Invalid string marker at offset {off}: marker=0xc0, buf={p.buf()}",
    }
    for _ in range(2):
        with pytest.raises(DecodeError) as e:
            getattr(obj, name)
        assert str(e.value) == texts[name]


def test_ladder_reads_return_new_lists():
    _, obj = build("QuoteSTKv1")
    a, b = obj.bid_volume, obj.bid_volume
    assert a == b and a is not b
    a.append(99)
    assert obj.bid_volume == [10, 20, 30, 40, 50]


# (kind, payload, failure text)
def scan_failures():
    tick = Payload("TickSTKv1")
    fop = Payload("TickFOPv1")
    quote = Payload("QuoteSTKv1")
    cases = [
        ("TickSTKv1", b"", "Invalid MessagePack format"),
        ("QuoteSTKv1", b"", "Invalid MessagePack format"),
        ("QuoteFOPv1", b"", "Invalid MessagePack format"),
        ("TickFOPv1", b"", "Invalid MessagePack format"),
        ("BidAskSTKv1", b"", "Unexpected end of buffer"),
        ("BidAskFOPv1", b"", "Unexpected end of buffer"),
        ("BidAskFOPv1", b"\xdc\x00", "Unexpected end of buffer"),
        ("TickFOPv1", b"\xdc\x00", "Invalid MessagePack format"),
        ("TickSTKv1", b"\xdc\x00\x1c" + tick.bytes[3:], "Invalid MessagePack format"),
        ("TickSTKv1", b"\xdd\x00\x00\x00\x1d" + tick.bytes[3:], "Invalid MessagePack format"),
        ("QuoteSTKv1", tick.bytes, "Invalid MessagePack format"),
        ("BidAskSTKv1", b"\xdc\x00\x0b" + Payload("BidAskSTKv1").bytes[1:], "Invalid MessagePack format"),
        ("BidAskSTKv1", b"\x9a" + Payload("BidAskSTKv1").bytes[1:], "Invalid MessagePack format"),
        ("BidAskFOPv1", b"\x9b" + Payload("BidAskFOPv1").bytes[3:], "Invalid MessagePack format"),
        # Cut inside element 5.
        ("TickSTKv1", tick.bytes[:tick.offsets["close"] + 2], "Unexpected end of buffer"),
        ("TickSTKv1", Payload("TickSTKv1", amount=Raw(b"\xca\x00\x00\x00\x00")).bytes,
         "Invalid MessagePack format"),
        ("TickSTKv1", Payload("TickSTKv1", code=Raw(b"\x91\x01")).bytes, "Invalid MessagePack format"),
        ("TickSTKv1", Payload("TickSTKv1", code=str16("2330")).bytes, "Invalid MessagePack format"),
        ("TickFOPv1", Payload("TickFOPv1", code=NIL).bytes,
         "Parse error: Unknown MessagePack type at position 3: 0xc0"),
        ("TickFOPv1", Payload("TickFOPv1", volume=Raw(b"\xff")).bytes,
         f"Parse error: Unknown MessagePack type at position {fop.offsets['volume']}: 0xff"),
        ("TickFOPv1", fop.bytes[:fop.offsets["low"]], "Invalid MessagePack format"),
        # An element that would start past what a 16-bit offset holds.
        ("TickFOPv1", Payload("TickFOPv1", amount_sum=str16("9" * 65535)).bytes, "Invalid MessagePack format"),
        # Five-level elements must be fixarrays of exactly five items.
        ("QuoteSTKv1", Payload("QuoteSTKv1", bid_price=Raw(b"\x93\xa11\xa12\xa13")).bytes,
         "Invalid MessagePack format"),
        ("QuoteSTKv1", Payload("QuoteSTKv1", bid_price=Raw(b"\x94\xa11\xa12\xa13\xa14")).bytes,
         "Invalid MessagePack format"),
        ("QuoteSTKv1", Payload("QuoteSTKv1", bid_price=Raw(b"\xa11")).bytes, "Invalid MessagePack format"),
        ("BidAskSTKv1", Payload("BidAskSTKv1", diff_ask_vol=Raw(b"\x01")).bytes, "Invalid MessagePack format"),
        ("BidAskFOPv1", Payload("BidAskFOPv1", bid_price=Raw(b"\xa11")).bytes, "Invalid MessagePack format"),
        ("QuoteFOPv1", Payload("QuoteFOPv1", ask_volume=Raw(b"\x96\x01\x02\x03\x04\x05\x06")).bytes,
         "Invalid MessagePack format"),
        ("QuoteSTKv1", quote.bytes[:quote.offsets["bid_price"][0] - 1], "Unexpected end of buffer"),
        ("QuoteSTKv1", quote.bytes[:quote.offsets["bid_price"][2]], "Unexpected end of buffer"),
        ("QuoteSTKv1", Payload("QuoteSTKv1", bid_volume=[1, 2, 3, 4, Raw(b"\x91\x01")]).bytes,
         "Invalid MessagePack format"),
    ]
    return cases


@pytest.mark.parametrize("kind, data, text", scan_failures())
def test_from_msgpack_refuses_unindexable_payloads(kind, data, text):
    with pytest.raises(_core.VelvonaValueError) as e:
        cls(kind).from_msgpack(data)
    assert str(e.value) == "Failed to create parser: " + text


@pytest.mark.parametrize("kind", LAZY)
def test_from_msgpack_takes_bytes_only(kind):
    p = Payload(kind)
    for bad, given in ((p.bytes.decode("latin-1"), "'str' object"),
                       (bytearray(p.bytes), "'bytearray' object"),
                       (memoryview(p.bytes), "'memoryview' object"), (None, "'None'")):
        with pytest.raises(TypeError) as e:
            cls(kind).from_msgpack(bad)
        assert str(e.value) == f"argument 'data': {given} is not an instance of 'bytes'"

    class B(bytes):
        pass

    assert cls(kind).from_msgpack(B(p.bytes)).code == cls(kind).from_msgpack(data=p.bytes).code
    with pytest.raises(TypeError):
        cls(kind)()


@pytest.mark.parametrize("kind, header", [
    ("TickFOPv1", b"\xdc\x00\x00"), ("TickFOPv1", b"\xdc\xff\xff"), ("BidAskFOPv1", b"\xdc\x00\x00"),
])
def test_unread_header_counts_are_accepted(kind, header):
    p = Payload(kind, header=header)
    obj = cls(kind).from_msgpack(p.bytes + b"\xc1\xc1 trailing")
    assert obj.to_dict() == cls(kind).from_msgpack(Payload(kind).bytes).to_dict()


def test_tick_fop_str16_passes_the_scan_but_no_decoder():
    p = Payload("TickFOPv1", code=str16("TXFD4"))
    obj = _core.TickFOPv1.from_msgpack(p.bytes)
    assert obj.close == Decimal("98.5") and obj.volume == 3
    with pytest.raises(DecodeError, match="marker=0xda"):
        repr(obj)


def test_last_element_body_is_not_checked_by_the_scan():
    tick = Payload("TickSTKv1", simtrade=str8("long text"))
    obj = _core.TickSTKv1.from_msgpack(tick.bytes[:-3])
    off = tick.offsets["simtrade"]
    with pytest.raises(DecodeError) as e:
        obj.simtrade
    assert str(e.value) == f"Invalid bool marker at offset {off}: marker=0xd9, buf={tick.buf(tick.bytes[:-3])}"
    assert obj.code == "2330"


@pytest.mark.parametrize("kind, last, unread", [
    ("BidAskSTKv1", "suspend", "simtrade"),
    ("BidAskFOPv1", "target_kind_price", "simtrade"),
])
def test_bidask_tail_element_past_the_end_fails_on_read(kind, last, unread):
    p = Payload(kind)
    data = p.cut_after(last)
    obj = cls(kind).from_msgpack(data)
    with pytest.raises(DecodeError) as e:
        getattr(obj, unread)
    assert str(e.value) == f"Element at offset {len(data)} runs past the end of the {len(data)}-byte payload"
    for name, value in p.values:
        if name != unread:
            assert getattr(obj, name) == expected(name, value)


def test_bidask_tail_elements_are_read_from_the_end_of_the_table():
    p = Payload("BidAskSTKv1", suspend=TRUE, simtrade=FALSE)
    obj = _core.BidAskSTKv1.from_msgpack(p.bytes)
    assert (obj.suspend, obj.simtrade) == (True, False)
    p = Payload("BidAskFOPv1", simtrade=Raw(b"\x01"))
    assert _core.BidAskFOPv1.from_msgpack(p.bytes).simtrade is True


TO_DICT_KEYS = {
    "TickSTKv1": ["code", "exchange", "date", "time", "datetime", "open", "close", "high", "low",
                  "avg_price", "amount", "amount_sum", "diff_price", "volume", "vol_sum", "tick_type",
                  "diff_type", "diff_rate", "trade_bid_vol_sum", "trade_ask_vol_sum", "trade_bid_cnt",
                  "trade_ask_cnt", "closing_oddlot_shares", "fixed_trade_volume",
                  "closing_oddlot_close", "closing_oddlot_amount", "closing_oddlot_bid_price",
                  "closing_oddlot_ask_price", "fixed_trade_amount", "suspend", "simtrade"],
    "TickFOPv1": ["code", "date", "time", "datetime", "open", "target_kind_price", "avg_price",
                  "close", "high", "low", "amount", "amount_sum", "diff_price", "diff_rate",
                  "trade_bid_vol_sum", "trade_ask_vol_sum", "volume", "vol_sum", "tick_type",
                  "diff_type", "simtrade"],
    "BidAskSTKv1": ["code", "date", "time", "datetime", "bid_price", "ask_price", "bid_volume",
                    "ask_volume", "diff_bid_vol", "diff_ask_vol", "suspend", "simtrade"],
    "BidAskFOPv1": ["code", "date", "time", "datetime", "bid_vol_sum", "ask_vol_sum", "bid_price",
                    "ask_price", "bid_volume", "ask_volume", "diff_bid_vol", "diff_ask_vol",
                    "first_derived_bid_price", "first_derived_ask_price", "first_derived_bid_volume",
                    "first_derived_ask_volume", "target_kind_price", "simtrade"],
    "QuoteSTKv1": ["code", "exchange", "date", "time", "datetime", "open", "close", "high", "low",
                   "avg_price", "amount", "amount_sum", "diff_price", "volume", "vol_sum", "tick_type",
                   "diff_type", "diff_rate", "trade_bid_vol_sum", "trade_ask_vol_sum", "trade_bid_cnt",
                   "trade_ask_cnt", "closing_oddlot_shares", "fixed_trade_volume",
                   "closing_oddlot_close", "closing_oddlot_amount", "closing_oddlot_bid_price",
                   "closing_oddlot_ask_price", "fixed_trade_amount", "bid_price", "bid_volume",
                   "diff_bid_vol", "ask_price", "ask_volume", "diff_ask_vol", "avail_borrowing",
                   "suspend", "simtrade"],
    "QuoteFOPv1": ["code", "exchange", "date", "time", "datetime", "target_kind_price", "open",
                   "close", "high", "low", "avg_price", "amount", "amount_sum", "diff_price",
                   "diff_rate", "volume", "vol_sum", "tick_type", "diff_type", "trade_bid_vol_sum",
                   "trade_ask_vol_sum", "trade_bid_cnt", "trade_ask_cnt", "bid_price", "bid_volume",
                   "diff_bid_vol", "ask_price", "ask_volume", "diff_ask_vol",
                   "first_derived_bid_price", "first_derived_ask_price", "first_derived_bid_volume",
                   "first_derived_ask_volume", "simtrade"],
}


@pytest.mark.parametrize("kind", LAZY)
def test_to_dict_keys_order_and_values(kind):
    _, obj = build(kind)
    d = obj.to_dict()
    assert list(d) == TO_DICT_KEYS[kind]
    for key, value in d.items():
        got = getattr(obj, key)
        assert got == value and type(got) is type(value), key
    assert obj.to_dict() == d


@pytest.mark.parametrize("kind", LAZY)
def test_records_come_and_go_without_taking_over_each_others_values(kind):
    # Released objects are built over by the next records: a new record
    # shows none of the caches its room held, and the records still held
    # keep theirs, read or not.
    kept = []
    for i in range(3000):
        p, obj = build(kind, code=f"C{i}")
        if i % 7 == 0:
            kept.append((i, obj, obj.to_dict() if i % 2 else None))
        else:
            assert obj.code == f"C{i}"
    for i, obj, d in kept:
        assert obj.code == f"C{i}"
        assert obj.to_dict() == (d or build(kind, code=f"C{i}")[1].to_dict())


@pytest.mark.parametrize("kind", LAZY)
def test_attributes_are_read_only(kind):
    _, obj = build(kind)
    with pytest.raises(AttributeError):
        obj.code = "x"


REPRS = [
    ("TickSTKv1", {}, "TickSTKv1(code='2330', date=2024-01-05, time=09:00:05, close=595.5, "
                      "volume=12, high=600, low=590)"),
    ("TickFOPv1", {}, "TickFOPv1(code='TXFD4', date=2024-03-01, time=08:45:00, close=98.5, volume=3)"),
    ("QuoteSTKv1", {"code": "1101", "date": "2024/03/01", "time": "09:00:05.250000", "close": "580.00",
                    "volume": 1200, "high": "581", "low": "579.5"},
     "QuoteSTKv1(code='1101', date=2024-03-01, time=09:00:05, close=580.00, volume=1200, high=581, low=579.5)"),
    ("QuoteFOPv1", {"close": "17850.5"},
     "QuoteFOPv1(code='TXFC4', date=2024-03-01, time=08:45:00, close=17850.5, volume=3)"),
    ("BidAskSTKv1", {}, "BidAskSTKv1(code='2330')"),
    ("BidAskFOPv1", {"code": "it's"}, "BidAskFOPv1(code='it's')"),
    ("TickSTKv1", {"date": "0999-01-02", "time": "00:00:00.999999", "close": "-0.10"},
     "TickSTKv1(code='2330', date=0999-01-02, time=00:00:00, close=-0.10, volume=12, high=600, low=590)"),
]


@pytest.mark.parametrize("kind, changes, text", REPRS)
def test_repr(kind, changes, text):
    _, obj = build(kind, **changes)
    assert repr(obj) == text and str(obj) == text


def test_repr_fails_with_its_element_and_other_reads_go_on():
    p, obj = build("QuoteSTKv1", low=NIL)
    with pytest.raises(DecodeError, match="marker=0xc0"):
        repr(obj)
    assert obj.close == Decimal("595.5") and obj.volume == 12


def test_bidask_repr_reads_only_the_code():
    _, obj = build("BidAskSTKv1", date="not a date")
    assert repr(obj) == "BidAskSTKv1(code='2330')"
    with pytest.raises(DecodeError):
        obj.date


def test_datetime_on_a_bad_date_fails_and_time_stays_readable():
    _, obj = build("TickSTKv1", date="1704412801")
    with pytest.raises(DecodeError, match="date_not_exact"):
        obj.datetime
    assert obj.time == (9, 0, 5, 500000)
    assert obj.code == "2330" and obj.close == Decimal("595.5")


def test_signatures_and_docstrings():
    for kind in LAZY:
        c = cls(kind)
        assert c.from_msgpack.__text_signature__ == "(data)"
        assert c.to_dict.__text_signature__ == "($self)"
        assert "lazy parsing" in c.__doc__
    assert _core.TickSTKv1.__doc__ == "Direct Python wrapper for TickSTKv1Optimized with lazy parsing"
    assert _core.QuoteFOPv1.__doc__ == "Python wrapper for QuoteFOPv1Optimized with lazy parsing"
