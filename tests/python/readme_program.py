"""The README's first program, as the README gives it, and what it must
print: shared by its test on the build (test_readme.py) and the check of
each repaired wheel (tests/wheel/first_program.py)."""

from __future__ import annotations

import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]


def first_program() -> str:
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("## A first program", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def check_printed(stdout: str) -> list[str]:
    """The program's own two lines among the library's log lines: the
    contract's name with the snapshot's close, then the order's id with its
    status. Returns them."""
    printed = [l for l in stdout.splitlines() if not l.startswith("\x1b") and "Z " not in l]
    assert len(printed) == 2, stdout[-4000:]
    assert re.fullmatch(r".+ \d+\.\d+", printed[0]), printed
    assert re.fullmatch(r"\S+ OrderStatus\.\w+", printed[1]), printed
    return printed
