#!/usr/bin/env python3
"""Compiles one target's sources of a configured build to the end of the
compiler's front end (-fsyntax-only): every template is instantiated and
every constant expression evaluated under that build's flags, and nothing
is generated. The sanitizer builds use it for the extension module, whose
method tables are constant expressions that a sanitizer's checks can make
invalid, at a fifth of the cost of compiling its objects.

    scripts/syntax-check.py BUILD_DIR TARGET [JOBS]

Reads BUILD_DIR/compile_commands.json; exits 1 with the compiler's messages
when a source fails, 2 when the target has no source there.
"""

import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# Flags that name an output: dropped with their value, or alone.
_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
_ALONE = {"-MD", "-MMD", "-c"}


def front_end_command(command: str) -> list[str]:
    args, out, skip = shlex.split(command), [], False
    for a in args:
        if skip:
            skip = False
        elif a in _WITH_VALUE:
            skip = True
        elif a not in _ALONE and os.path.basename(a) != "ccache":
            out.append(a)
    return out + ["-fsyntax-only"]


def main() -> int:
    if len(sys.argv) not in (3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build, target = sys.argv[1], sys.argv[2]
    jobs = int(sys.argv[3]) if len(sys.argv) == 4 else os.cpu_count() or 1
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    marker = f"/CMakeFiles/{target}.dir/"
    mine = [e for e in entries if marker in e.get("output", e["command"])]
    if not mine:
        print(f"syntax-check: no source of {target} in {build}", file=sys.stderr)
        return 2

    def check(e: dict) -> tuple[str, int, str]:
        r = subprocess.run(front_end_command(e["command"]), cwd=e["directory"],
                           capture_output=True, text=True)
        return e["file"], r.returncode, r.stdout + r.stderr

    failed = 0
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, rc, text in pool.map(check, mine):
            if rc != 0:
                failed += 1
                print(f"syntax-check: {path} fails:\n{text}", file=sys.stderr)
    print(f"syntax-check: {len(mine) - failed} of {len(mine)} sources of {target} pass")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
