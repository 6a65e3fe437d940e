"""Shared fixtures of the system tests.

Each test gets its own short root folder (so socket paths fit in 108 bytes),
its own loopback address in 127.0.0.0/8 and its own ports, so tests can run in
parallel. Every process a test starts is ended when the test ends.
"""
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

BUILD_DIR = os.environ.get(
    "GW_BUILD_DIR",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "plain"))
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def binary(name):
    """Path of a program built by CMake (sip-agent, linectl, linesim, mgsim)."""
    path = os.path.join(BUILD_DIR, name)
    if not os.path.exists(path):
        pytest.skip(f"{name} is not built")
    return path


class Root:
    """A private GW_ROOT with the folders the programs expect."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="gw.", dir="/tmp")
        for sub in ("etc", "tmp", "dev", "usr/au", "sbin", "usr/bin"):
            os.makedirs(os.path.join(self.path, sub), exist_ok=True)
        self.write("etc/hosts", "127.0.0.1 localhost\n")
        self.write("etc/resolv.conf", "")
        self.write("etc/syscfg", "")

    def file(self, rel):
        return os.path.join(self.path, rel.lstrip("/"))

    def write(self, rel, text):
        with open(self.file(rel), "w") as f:
            f.write(text)

    def read(self, rel):
        with open(self.file(rel)) as f:
            return f.read()

    def set_store(self, **keys):
        """Writes etc/syscfg from keyword arguments (KEY=VALUE lines)."""
        self.write("etc/syscfg", "".join(f"{k}={v}\n" for k, v in keys.items()))

    def store(self):
        out = {}
        for line in self.read("etc/syscfg").splitlines():
            if "=" in line:
                k, v = line.split("=", 1)
                out[k] = v
        return out

    def env(self, **extra):
        env = dict(os.environ)
        env["GW_ROOT"] = self.path
        env.update({k: str(v) for k, v in extra.items()})
        return env


class Proc:
    """A program started by a test, its output kept in a log file; with
    `err_path` standard error goes to a file of its own."""

    def __init__(self, args, env, log_path, stdin=subprocess.DEVNULL, err_path=None):
        self.args = args
        self.log_path = log_path
        self.err_path = err_path
        self.log = open(log_path, "wb")
        self.err = open(err_path, "wb") if err_path else None
        self.p = subprocess.Popen(args, env=env, stdout=self.log,
                                  stderr=self.err or subprocess.STDOUT, stdin=stdin,
                                  start_new_session=True)

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def err_text(self):
        """Standard error when it was kept apart, else the whole output."""
        if not self.err_path:
            return self.text()
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, needle, timeout=10.0, read=None, count=1):
        """Waits until `needle` appears `count` times in the output (or in
        what `read` gives, e.g. err_text); returns that text."""
        read = read or self.text
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            out = read()
            if out.count(needle) >= count:
                return out
            if self.p.poll() is not None:
                break
            time.sleep(0.05)
        out = read()
        if out.count(needle) >= count:
            return out
        raise AssertionError(f"{needle!r} x{count} not seen from {self.args[0]} "
                             f"(rc={self.p.poll()}, seen {out.count(needle)}):\n{out[-4000:]}")

    def stop(self):
        if self.p.poll() is None:
            try:
                os.killpg(self.p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.p.pid, signal.SIGKILL)
                self.p.wait()
        self.log.close()
        if self.err:
            self.err.close()


@pytest.fixture
def gw_root():
    root = Root()
    yield root
    # GW_KEEP_ROOTS=1 keeps every test's root (logs, records) for a look after
    if not os.environ.get("GW_KEEP_ROOTS"):
        shutil.rmtree(root.path, ignore_errors=True)


@pytest.fixture
def clock(gw_root):
    """The test clock of the root (gwclock.py); make it before the programs
    start so their loops watch it."""
    from gwclock import GwClock
    return GwClock(gw_root)


@pytest.fixture
def controller(gw_root):
    """The line-controller double (lcdouble.py) of line 0 under the root."""
    from lcdouble import LineController
    lc = LineController(gw_root.path, index=0)
    yield lc
    lc.close()


@pytest.fixture
def sim(procs, gw_root):
    """mgsim as the media daemon of line 0, offering ulaw and alaw."""
    from mgsim_helper import MgSim
    return MgSim.start(procs, gw_root, ["unix:/tmp/mg0"], formats="ulaw,alaw")


@pytest.fixture
def procs(gw_root):
    """procs.start(name_or_path, args, **env) starts a program under the root;
    err_apart=True keeps its standard error in a file of its own;
    procs.on_stop(fn) runs fn at the end, before the programs stop."""
    started = []
    cleanups = []

    class Starter:
        def start(self, prog, args=(), env=None, stdin=subprocess.DEVNULL, log=None,
                  err_apart=False):
            path = prog if os.path.sep in prog else binary(prog)
            name = log or os.path.basename(path)
            log_path = gw_root.file(f"{name}.{len(started)}.log")
            err_path = gw_root.file(f"{name}.{len(started)}.err") if err_apart else None
            p = Proc([path, *args], env or gw_root.env(), log_path, stdin=stdin,
                     err_path=err_path)
            started.append(p)
            return p

        def on_stop(self, fn):
            """`fn` runs at the end of the test, before the programs stop."""
            cleanups.append(fn)

    yield Starter()
    for fn in reversed(cleanups):
        fn()
    for p in reversed(started):
        p.stop()


_used_hosts = set()


def free_loopback():
    """A loopback address of the test's own, 127.0.0.2 to 127.0.255.254."""
    while True:
        host = f"127.0.{random.randint(0, 255)}.{random.randint(2, 254)}"
        if host not in _used_hosts:
            _used_hosts.add(host)
            return host


def free_udp_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


@pytest.fixture
def loopback():
    return free_loopback()


# Tests that start sip-agent from its command line bind its SIP socket on
# the default port 5060, and scripts/demo binds its default ports; with the
# tests running side by side (pytest-xdist, --dist loadgroup) these files
# share one worker so they never collide.
DEFAULT_PORT_FILES = {"test_startup.py", "test_sip_core.py", "test_line_link.py",
                      "test_mg_line.py", "test_linectl_proto_demo.py"}


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    for item in items:
        if os.path.basename(str(item.fspath)) in DEFAULT_PORT_FILES:
            item.add_marker(pytest.mark.xdist_group("sip-default-port"))
