"""mypy against the module's stub: programs that hand a client a callback of
the wrong shape, or subscribe with a quote type that does not exist, are
reported on exactly the lines marked "# error: <code>"; their correct twins
(the same calls, bind=True, the order and session-event callbacks, the
decorators) are clean under --strict. One mypy run serves every case."""

import collections
import pathlib
import re

import pytest
from mypy import api as mypy_api

PROGRAMS = pathlib.Path(__file__).parent / "programs"
NAMES = sorted(p.name for p in PROGRAMS.glob("*.py"))
MARK = re.compile(r"#\s*error:\s*([a-z-]+)\s*$")
REPORT = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): error: (?P<msg>.*)  \[(?P<code>[a-z-]+)\]$")


def marked(name):
    lines = (PROGRAMS / name).read_text().splitlines()
    return {(n, m.group(1)) for n, text in enumerate(lines, 1) if (m := MARK.search(text))}


@pytest.fixture(scope="module")
def reported(tmp_path_factory):
    """{program: {(line, code): message}} of one mypy run over all of them."""
    cache = tmp_path_factory.mktemp("mypy-cache")
    # No configuration file: what the tree may set for its own checks plays no part.
    out, err, status = mypy_api.run(["--config-file=", "--strict", "--no-error-summary",
                                     "--cache-dir", str(cache), *(str(PROGRAMS / n) for n in NAMES)])
    assert status in (0, 1) and not err, out + err
    found = collections.defaultdict(dict)
    for line in out.splitlines():
        if m := REPORT.match(line):
            found[pathlib.Path(m["file"]).name][(int(m["line"]), m["code"])] = m["msg"]
        else:
            assert ": note: " in line, line  # every other line explains an error above
    return found


@pytest.mark.parametrize("name", NAMES)
def test_mypy_reports_exactly_the_marked_lines(reported, name):
    assert set(reported.get(name, {})) == marked(name)


def test_every_misuse_program_has_marks():
    # A wrong program without marks would pass only by being clean.
    for name in NAMES:
        assert bool(marked(name)) == name.endswith("_wrong.py"), name


@pytest.mark.parametrize("statement, message", [
    ('api.subscribe(tsmc, "ticks")',
     "Argument 2 to \"subscribe\" of \"Velvona\" has incompatible type \"Literal['ticks']\"; "
     "expected \"Literal['tick', 'bid_ask', 'quote']\""),
    ("api.set_on_tick_stk_v1_callback(with_context)",
     'Argument 1 to "set_on_tick_stk_v1_callback" of "Velvona" has incompatible type '
     '"Callable[[object, TickSTKv1], None]"; expected "Callable[[TickSTKv1], object]"'),
])
def test_the_report_names_the_stub_types(reported, statement, message):
    lines = (PROGRAMS / "blocking_wrong.py").read_text().splitlines()
    line = next(n for n, text in enumerate(lines, 1) if text.startswith(statement))
    assert reported["blocking_wrong.py"][(line, "arg-type")] == message


def test_every_public_class_has_a_docstring_in_the_stub():
    # The stub's docstrings are the classes' only documentation (the module
    # carries none), so an editor shows nothing for a class left without one.
    import ast

    from velvona import _core

    stub = pathlib.Path(_core.__file__).with_name("_core.pyi")
    classes = {n.name: n for n in ast.parse(stub.read_text()).body if isinstance(n, ast.ClassDef)}
    public = [name for name in _core.__all__ if isinstance(getattr(_core, name), type)]
    assert [name for name in public if not ast.get_docstring(classes[name])] == []
