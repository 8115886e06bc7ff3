"""The project's own set-up says what the tests need: every third-party
module that the tests, the local router and the demo import comes from a
distribution named by the package's `test` extra (or its run-time
dependencies), and the bootstrap installs every one of them."""

from __future__ import annotations

import ast
import pathlib
import re
import sys
import tomllib
from importlib import metadata

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCANNED = ["tests/python", "localrouter", "examples"]
# Modules of this tree, importable through the tests' own sys.path.
LOCAL = {"velvona", "localrouter", "conftest"}


def canonical(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def requirement_names(requirements: list[str]) -> set[str]:
    return {canonical(re.match(r"[A-Za-z0-9_.\-]+", r).group(0)) for r in requirements}


def imported_modules() -> dict[str, str]:
    """Top-level module -> the first file that imports it."""
    found: dict[str, str] = {}
    for folder in SCANNED:
        for path in sorted((ROOT / folder).rglob("*.py")):
            tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
            for node in ast.walk(tree):
                if isinstance(node, ast.Import):
                    names = [a.name for a in node.names]
                elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                    names = [node.module]
                else:
                    continue
                for name in names:
                    found.setdefault(name.split(".")[0], str(path.relative_to(ROOT)))
    return found


def sibling_modules() -> set[str]:
    """Helper modules that tests import from their own folders."""
    return {p.stem for folder in SCANNED for p in (ROOT / folder).rglob("*.py")}


def test_the_test_extra_names_every_distribution_the_tests_import():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    named = requirement_names(project["optional-dependencies"]["test"]) | requirement_names(
        project["dependencies"])
    providers = metadata.packages_distributions()
    own = LOCAL | sibling_modules() | set(sys.stdlib_module_names)
    unnamed = {}
    for module, where in imported_modules().items():
        if module in own or module.startswith("_"):
            continue
        dists = {canonical(d) for d in providers.get(module, [])}
        assert dists, f"{module} (imported by {where}) comes from no installed distribution"
        if not dists & named:
            unnamed[module] = (sorted(dists), where)
    assert unnamed == {}


def test_the_bootstrap_installs_the_test_extra():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    script = (ROOT / "scripts/bootstrap.sh").read_text()
    # The test set's list is made of named lists: take the ones it names.
    lists = dict(re.findall(r"^(PY_[A-Z0-9_]+)=\(([^)]*)\)", script, re.M))
    case = re.search(r"^\s*test\)\n(.*?);;", script, re.S | re.M).group(1)
    used = re.search(r'PY_PACKAGES=\(([^)]*)\)', case).group(1)
    names = re.findall(r'"\$\{(PY_[A-Z0-9_]+)\[@\]\}"', used)
    assert names, used
    entries = [e for n in names for e in re.findall(r'"([^"]+)"|(\S+)', lists[n])]
    bootstrap = requirement_names([a or b for a, b in entries])
    wanted = requirement_names(project["optional-dependencies"]["test"]) | requirement_names(
        project["dependencies"])
    assert wanted - bootstrap == set()
