"""Run by tests/wheel/run.sh with the interpreter of a fresh environment that
holds the repaired wheel, where the system's copies of the libraries it
carries are hidden: the README's first program, copied from the README as a
user would, logs in at the local router, places its order and prints what
the README says."""

import json
import os
import pathlib
import subprocess
import sys

root, account_file, work = (pathlib.Path(a) for a in sys.argv[1:4])
sys.path.insert(0, str(root / "tests" / "python"))
from readme_program import check_printed, first_program  # noqa: E402

with open(account_file) as f:
    account = json.loads(f.readline())
program = work / "first.py"
program.write_text(first_program())
env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
env.update(VN_API_KEY=account["api_key"], VN_SECRET_KEY=account["secret_key"])
out = subprocess.run([sys.executable, str(program)], env=env, capture_output=True, text=True,
                     timeout=60, cwd=work)
assert out.returncode == 0, out.stderr[-4000:]
printed = check_printed(out.stdout)
print(f"wheel: the README's first program printed {printed}")
