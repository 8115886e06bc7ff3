"""The README's first program, as it stands there, runs against the local
router: a user who copies it gets what it says."""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def first_program() -> str:
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("## A first program", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_readme_first_program_runs(router, site_env, home, api_account, tmp_path):
    program = tmp_path / "first.py"
    program.write_text(first_program())
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path),
               VN_API_KEY=api_account.api_key, VN_SECRET_KEY=api_account.secret_key,
               VN_CONTRACTS_PATH=str(tmp_path))
    out = subprocess.run([sys.executable, str(program)], env=env, capture_output=True,
                         text=True, timeout=120, cwd=tmp_path)
    assert out.returncode == 0, out.stderr[-4000:]
    # Its own two lines, among the library's log lines.
    printed = [l for l in out.stdout.splitlines() if not l.startswith("\x1b") and "Z " not in l]
    assert len(printed) == 2, out.stdout[-4000:]
    assert re.fullmatch(r".+ \d+\.\d+", printed[0])
    assert re.fullmatch(r"\S+ OrderStatus\.\w+", printed[1])
