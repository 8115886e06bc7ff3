"""The C++ test program of the core library (core_tests) in the build under
test. Some cases of it are driven from Python: they read their inputs from
the environment and write their outcome as JSON to a file the test names."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]


def _core_tests() -> Path | None:
    dirs = [os.environ.get("VN_BUILD_DIR"), os.environ.get("VN_BUILD")]
    # scripts/test.sh puts <build>/python on PYTHONPATH.
    dirs += [str(Path(p).parent) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep)
             if p.rstrip("/").endswith("python")]
    for d in dirs:
        if not d:
            continue
        exe = (ROOT / d if not os.path.isabs(d) else Path(d)) / "tests" / "core_tests"
        if exe.is_file():
            return exe
    return None


CORE_TESTS = _core_tests()
needs_core_tests = pytest.mark.skipif(
    CORE_TESTS is None,
    reason="core_tests not built: set VN_BUILD_DIR to a build directory holding tests/core_tests")
