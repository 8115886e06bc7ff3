"""The decimals of the stream classes, lazy and eager: every read is a new
decimal.Decimal equal to Decimal(text) in value, exponent and sign, however
often a price repeats and however many distinct prices come, and a ladder
read is a new list of new Decimals."""

import random
import struct
from decimal import Decimal

import pytest

from velvona import _core
from stream_payloads import Payload, Raw, str8

CLASSES = [pytest.param(_core.TickSTKv1, id="lazy"), pytest.param(_core.TickSTKv1Core, id="eager")]
LADDERS = [pytest.param(_core.BidAskSTKv1, id="lazy"), pytest.param(_core.BidAskSTKv1Core, id="eager")]

# (wire text, the number's text form the Decimal is made from): a zero
# shows no sign, and a scientific text (which only the eager reader takes)
# is written out.
TEXTS = [("580.50", "580.50"), ("580.5", "580.5"), ("-580.50", "-580.50"), ("0", "0"), ("0.00", "0.00"),
         ("-0.00", "0.00"), ("-0", "0"), ("+1.25", "1.25"), ("00012.3400", "12.3400"), (".5", "0.5"),
         ("5.", "5"), ("99999999999999999.99", "99999999999999999.99"),
         ("-0.0000000000000000000000000001", "-0.0000000000000000000000000001"),
         ("79228162514264337593543950335", "79228162514264337593543950335"),
         ("7922816251426433759354395033.5", "7922816251426433759354395033.5"), ("1.5e3", "1500")]


def exact(d):
    """Value, exponent and sign: what Decimal(text) gives, and its text."""
    return type(d), d.as_tuple(), str(d)


def text_form(wire):
    """The number's text form of a plain wire text."""
    d = Decimal(wire)
    return str(abs(d)) if d == 0 else str(d)


# The lazy reader takes plain notation only: a scientific text is a case of
# the eager reader alone.
PRICE_CASES = [pytest.param(c.values[0], text, form, id=f"{text}-{c.id}")
               for text, form in TEXTS for c in CLASSES
               if not ("e" in text and c.values[0] is _core.TickSTKv1)]


@pytest.mark.parametrize("cls, text, form", PRICE_CASES)
def test_a_price_reads_as_decimal_of_its_text(cls, text, form):
    want = Decimal(form)
    data = Payload("TickSTKv1", close=str8(text) if len(text) > 31 else text).bytes
    reads = []
    for _ in range(3):
        obj = cls.from_msgpack(data)
        reads += [obj.close, obj.close]
    for got in reads:
        assert exact(got) == exact(want), text
    # Never the same object twice, not even across objects of the same bytes.
    assert len({id(d) for d in reads}) == len(reads)


@pytest.mark.parametrize("cls", CLASSES)
def test_many_distinct_prices_stay_exact(cls):
    """More prices than any cache holds, in an order that makes them
    collide and come back: each read equals its own text."""
    seed = random.randrange(2**32)
    rng = random.Random(seed)
    texts = [f"{rng.choice('-+') if rng.random() < 0.3 else ''}{rng.randrange(10**rng.randrange(1, 12))}"
             f".{rng.randrange(100):02d}" for _ in range(3000)]
    texts += rng.sample(texts, 2000)
    for text in texts:
        obj = cls.from_msgpack(Payload("TickSTKv1", close=text).bytes)
        # The first read of a magnitude builds the Decimal that is then kept;
        # the next read must still be an object of its own.
        got, again = obj.close, obj.close
        assert got is not again, f"seed={seed} text={text}"
        assert exact(got) == exact(again) == exact(Decimal(text_form(text))), f"seed={seed} text={text}"


@pytest.mark.parametrize("cls", LADDERS)
def test_ladders_are_new_lists_of_new_decimals(cls):
    levels = ["12.50", "-12.5", "0.00", "12.50", "7"]
    obj = cls.from_msgpack(Payload("BidAskSTKv1", bid_price=levels).bytes)
    first, second = obj.bid_price, obj.bid_price
    assert first is not second
    assert [exact(d) for d in first] == [exact(Decimal(t)) for t in levels] == [exact(d) for d in second]
    assert all(a is not b for a in first for b in second)
    assert first[0] is not first[3]  # a repeated level is still its own object
    first[0] = Decimal("1")
    first.append(Decimal("2"))
    assert [exact(d) for d in obj.bid_price] == [exact(Decimal(t)) for t in levels]


def test_to_dict_decimals_are_new_too():
    obj = _core.TickSTKv1.from_msgpack(Payload("TickSTKv1", close="580.50", open="580.50").bytes)
    d1, d2 = obj.to_dict(), obj.to_dict()
    assert d1["close"] is not d2["close"] and d1["close"] is not d1["open"]
    assert exact(d1["close"]) == exact(d2["open"]) == exact(Decimal("580.50"))


def f32(x):
    return Raw(b"\xca" + struct.pack(">f", x))


# A float 32 price: the eager classes widen it to 64 bits and take the
# shortest text of that value; the lazy index takes no float at all.
@pytest.mark.parametrize("kind, lazy_text", [
    ("TickSTKv1", "Invalid MessagePack format"),
    ("TickFOPv1", "Parse error: Unknown MessagePack type at position {close}: 0xca"),
    ("QuoteSTKv1", "Invalid MessagePack format"),
    ("QuoteFOPv1", "Invalid MessagePack format"),
])
@pytest.mark.parametrize("value, text", [(0.1, "0.10000000149011612"), (580.3, "580.2999877929688"),
                                         (-2.5, "-2.5"), (16777217.0, "16777216")])
def test_a_float_32_price_is_widened_or_refused(kind, lazy_text, value, text):
    p = Payload(kind, close=f32(value))
    got = getattr(_core, kind + "Core").from_msgpack(p.bytes).close
    assert exact(got) == exact(Decimal(text))
    with pytest.raises(_core.VelvonaValueError) as e:
        getattr(_core, kind).from_msgpack(p.bytes)
    assert str(e.value) == "Failed to create parser: " + lazy_text.format(close=p.offsets["close"])
