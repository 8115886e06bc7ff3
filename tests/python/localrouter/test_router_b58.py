"""The router's base58 decoder against the reference encoder."""

from __future__ import annotations

import random

import base58
import pytest

from localrouter import b58


@pytest.mark.parametrize("raw", [
    b"",
    b"\0",
    b"\0\0\x01",
    b"\xff" * 5,
    bytes(range(256)),
    random.Random(7).randbytes(3000),   # past several halvings of the digit list
    b"\0" * 3 + random.Random(8).randbytes(1000),
], ids=["empty", "zero", "zeros-then-one", "ff5", "all-bytes", "3000-random", "zeros-then-1000"])
def test_decode_inverts_the_reference_encoder(raw):
    text = base58.b58encode(raw).decode()
    assert b58.decode(text) == raw


@pytest.mark.parametrize("text", ["0", "O", "I", "l", "abc+", "é"])
def test_decode_refuses_characters_outside_the_alphabet(text):
    with pytest.raises(ValueError, match="^invalid base58 character$"):
        b58.decode(text)
