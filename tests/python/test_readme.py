"""The README's first program, as it stands there, runs against the local
router: a user who copies it gets what it says."""

from __future__ import annotations

import os
import subprocess
import sys

from readme_program import check_printed, first_program


def test_the_readme_first_program_runs(router, site_env, home, api_account, tmp_path):
    program = tmp_path / "first.py"
    program.write_text(first_program())
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path),
               VN_API_KEY=api_account.api_key, VN_SECRET_KEY=api_account.secret_key,
               VN_CONTRACTS_PATH=str(tmp_path))
    out = subprocess.run([sys.executable, str(program)], env=env, capture_output=True,
                         text=True, timeout=120, cwd=tmp_path)
    assert out.returncode == 0, out.stderr[-4000:]
    check_printed(out.stdout)
