"""Fixtures of every Python test: the local router's, a private token pool
per test, and the log lines a test produced."""

import re

import pytest

pytest_plugins = ["localrouter.pytest_plugin"]


ANSI = re.compile(r"\x1b\[[0-9;]*m")
LINE = re.compile(r"^\S+Z\s+(TRACE|DEBUG|INFO|WARN|ERROR) (\S+): (.*)$")


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A token pool of the test's own."""
    monkeypatch.setenv("VN_HOME_PATH", str(tmp_path / "home"))
    return tmp_path / "home"


@pytest.fixture
def logs(capfd):
    """logs() -> [(level, target, message)] written to stdout so far."""
    def read():
        out, _ = capfd.readouterr()
        read.seen.extend(
            m.groups() for m in (LINE.match(ANSI.sub("", l)) for l in out.splitlines()) if m)
        return list(read.seen)
    read.seen = []
    return read
