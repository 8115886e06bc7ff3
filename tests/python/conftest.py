"""Fixtures of every Python test: the local router's (its plugin), a private
token pool per test, the log lines a test produced, and the TLS test
certificates."""

import os
import re
import subprocess
import time
from pathlib import Path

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
    """logs() -> [(level, target, message)] written to stdout so far.

    The lines are read with pread from the file that fd 1 is captured into,
    never through readouterr: that reads and then truncates the file, and a
    line another thread writes in between is lost."""
    def read():
        # Looked up on each read: pytest gives every phase (setup, call,
        # teardown) a capture file of its own and closes the one before, so
        # a descriptor kept from the setup phase may by now be another file
        # or none.
        fd = capfd._capture.out.tmpfile.fileno()  # where fd 1 writes now
        data = os.pread(fd, os.fstat(fd).st_size, 0).decode("utf-8", "replace")
        whole = data[: data.rfind("\n") + 1]  # a line still being written waits
        return [m.groups() for m in (LINE.match(ANSI.sub("", l)) for l in whole.splitlines()) if m]
    return read


@pytest.fixture
def logout_after_workers():
    """logout_after_workers(api): logs out once the callback workers have
    finished (a logout ends a worker that still waits for its reply), so
    that all they deliver and log is there; a client logged out already is
    left as it is."""
    import velvona
    from velvona import _core

    def logout(api):
        for _ in range(1000):
            if _core._ClientProbe.running_workers(api) == 0:
                break
            time.sleep(0.01)
        else:
            raise AssertionError("callback workers never finished")
        try:
            return api.logout()
        except velvona.AuthError:
            return None
    return logout


@pytest.fixture
def conversion_fault():
    """conversion_fault(after): the callback-mode worker conversion after
    the next `after` ones fails with RuntimeError (no broker reply can make
    one fail); every conversion passes again once the test is over.
    conversion_fault.logged is the exception's text in the worker's log."""
    from velvona import _core

    def arm(after):
        _core._WorkerProbe.fail_conversion(after)
    arm.logged = ("PyErr { type: <class 'RuntimeError'>, value: RuntimeError('conversion "
                  "failed on request'), traceback: None }")
    yield arm
    _core._WorkerProbe.fail_conversion(None)


@pytest.fixture(scope="session")
def tls_certs(tmp_path_factory) -> Path:
    """The certificates of tests/fixtures/tls/make_certs.sh: a test CA
    (ca.pem) and server certificates under it that differ in one way each
    (server, expired, wronghost, selfsigned, ...), <stem>.pem and
    <stem>.key."""
    out = tmp_path_factory.mktemp("tls-certs")
    script = Path(__file__).resolve().parents[2] / "tests/fixtures/tls/make_certs.sh"
    subprocess.run(["bash", str(script), str(out)], check=True, capture_output=True)
    return out
