"""Base58 decoding for what clients send (login records, sealed texts).

The usual digit-by-digit decoding is quadratic in the text's length; this
one splits the digits in halves and joins them with one big multiplication
each, so a text at the router's limit decodes in milliseconds. Callers
still bound the length they accept.
"""

from __future__ import annotations

ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
_VALUE = {c: i for i, c in enumerate(ALPHABET)}
_LEAF = 64  # digits summed one by one below this run length


def _value(digits: list[int], lo: int, hi: int, powers: dict[int, int]) -> int:
    n = hi - lo
    if n <= _LEAF:
        v = 0
        for d in digits[lo:hi]:
            v = v * 58 + d
        return v
    tail = _LEAF
    while tail * 2 < n:
        tail *= 2
    mid = hi - tail
    return _value(digits, lo, mid, powers) * powers[tail] + _value(digits, mid, hi, powers)


def decode(text: str) -> bytes:
    """The bytes of a base58 text (leading "1"s are zero bytes); ValueError
    on a character outside the alphabet."""
    try:
        digits = [_VALUE[c] for c in text]
    except KeyError:
        raise ValueError("invalid base58 character") from None
    zeros = len(text) - len(text.lstrip("1"))
    powers = {_LEAF: 58**_LEAF}
    p = _LEAF
    while p * 2 <= len(digits):
        powers[p * 2] = powers[p] * powers[p]
        p *= 2
    v = _value(digits, 0, len(digits), powers)
    return b"\0" * zeros + v.to_bytes((v.bit_length() + 7) // 8, "big")
