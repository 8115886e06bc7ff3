#!/usr/bin/env bash
# Compile-checks the extension module's sources against the headers of
# other CPython versions this machine has (VERSION ..., default 3.12 3.13:
# python3.X on PATH or under pyenv), with the compile commands of BUILD
# (default build/test) for the main interpreter's module and only the Python
# include folder swapped. Syntax and API only: nothing is built or run. A
# version that is not installed is skipped and said so.
#
#   ./scripts/pycompat.sh [BUILD [VERSION ...]]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/test}
shift || true
JOBS=${VN_JOBS:-$(nproc)}
python3 - "$BUILD" "$JOBS" "$@" <<'PYEOF'
import concurrent.futures
import glob
import json
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig

build, jobs = sys.argv[1], int(sys.argv[2])
ours = sysconfig.get_paths()["include"]
commands = [e for e in json.load(open(os.path.join(build, "compile_commands.json")))
            if "/pyext/" in e["file"] and "/_core.dir/" in e.get("output", e["command"])]

def include_of(version):
    exe = shutil.which(f"python{version}")
    candidates = [exe] if exe else []
    candidates += sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/{version}.*/bin/python{version}")))
    for python in candidates:
        out = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['include'])"],
                             capture_output=True, text=True)
        inc = out.stdout.strip()
        if out.returncode == 0 and os.path.exists(os.path.join(inc, "Python.h")):
            return inc
    return None

def check(entry, inc):
    args = shlex.split(entry["command"])
    args = [a.replace(ours, inc) for a in args]
    if "-o" in args:
        i = args.index("-o")
        del args[i:i + 2]
    out = subprocess.run(args + ["-fsyntax-only"], cwd=entry["directory"], capture_output=True, text=True)
    return entry["file"], out.returncode, out.stderr

failed = False
for version in sys.argv[3:] or ("3.12", "3.13"):
    inc = include_of(version)
    if inc is None:
        print(f"pycompat: CPython {version} is not installed here: not checked")
        continue
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        results = list(pool.map(lambda e: check(e, inc), commands))
    bad = [(f, err) for f, rc, err in results if rc != 0]
    for f, err in bad:
        print(f"pycompat: CPython {version}: {f}\n{err[-3000:]}")
    print(f"pycompat: CPython {version} ({inc}): {len(results) - len(bad)} of {len(results)} sources compile")
    failed |= bool(bad)
sys.exit(1 if failed else 0)
PYEOF
