"""A klumo-sim of each test's own, with the kernel echo loaded: endpoint 0
answers 100 with 101 (the same payload) and publishes 102."""

import os
import selectors
import subprocess
import time

import pytest

ECHO_REQUEST, ECHO_REPLY = 100, 101


@pytest.fixture
def sim(tmp_path, monkeypatch):
    sock = tmp_path / "sim.sock"
    proc = subprocess.Popen(
        [os.environ.get("KLUMO_SIM", "klumo-sim"), "--socket", str(sock),
         "--load", os.environ["KLUMO_ECHO_KERNEL"]],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    line = proc.stdout.readline()
    if "listening" not in line:
        proc.kill()
        pytest.fail(f"klumo-sim did not start: {line}{proc.stderr.read()}")
    monkeypatch.setenv("KLUMO_SIM_SOCKET", str(sock))
    monkeypatch.delenv("KLUMO_BACKEND", raising=False)
    yield proc
    proc.terminate()
    proc.wait(timeout=30)
    proc.stdout.close()
    proc.stderr.close()


def pump(eps, until, timeout=20.0):
    """Dispatches the endpoints as a selector finds them readable until
    until() holds; False when timeout seconds pass first."""
    end = time.monotonic() + timeout
    with selectors.DefaultSelector() as sel:
        for ep in eps:
            sel.register(ep.fileno(), selectors.EVENT_READ, ep)
        while not until():
            left = end - time.monotonic()
            if left <= 0:
                return False
            for key, _ in sel.select(min(left, 0.05)):
                key.data.dispatch()
    return True
