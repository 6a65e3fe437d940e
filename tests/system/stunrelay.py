"""Peers of the STUN and relay-tunnel tests: Debian's coturn as STUN server,
Debian's dante-server as a SOCKS 5 relay (standard subset), and our relay
double tools/relaysim for what neither speaks. Each runs in the foreground
in its own process group on the test's loopback address, from a config file
under tests/system, and is ended with the test.

    stun = Coturn(gw_root, host)                  # stun.port
    socks = Dante(gw_root, host, method="username", user="ru", password="pw")
    sim = RelaySim.start(procs, gw_root, host, "--method", "digest", ...)
    sim.wait_record(lambda r: r["ev"] == "udp_out")
"""
import os
import shutil
import socket
import subprocess
import time
import warnings

import pytest

import doublectl
from conftest import SOURCE_DIR, free_udp_port
from sipreg import stop_group, which

HERE = os.path.dirname(os.path.abspath(__file__))
RELAYSIM = os.path.join(SOURCE_DIR, "tools", "relaysim", "relaysim.py")


def free_tcp_port(host):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def fill(template, path, **fields):
    with open(os.path.join(HERE, template)) as f:
        text = f.read()
    for key, value in fields.items():
        text = text.replace(f"@{key}@", str(value))
    with open(path, "w") as f:
        f.write(text)


def wait_tcp(host, port, proc, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError(f"{proc.args[0]} ended with {proc.returncode}")
        try:
            socket.create_connection((host, port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"nothing listens on {host}:{port}")


class Server:
    """A packaged server in the foreground, its output in a log file."""

    def __init__(self, args, log_path):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.p = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, start_new_session=True)

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        stop_group(self.p)
        self.log.close()


class Coturn(Server):
    def __init__(self, root, host):
        if not which("turnserver"):
            pytest.skip("coturn is not installed")
        self.host = host
        self.port = free_udp_port(host)
        conf = root.file("turnserver.conf")
        fill("coturn/turnserver.conf", conf, HOST=host, PORT=self.port,
             PID=root.file("turnserver.pid"), DB=root.file("turndb"))
        super().__init__([which("turnserver"), "-c", conf], root.file("turnserver.log"))
        deadline = time.monotonic() + 10
        while "Relay ports initialization done" not in self.text():
            if time.monotonic() > deadline or self.p.poll() is not None:
                raise AssertionError("coturn did not start:\n" + self.text()[-3000:])
            time.sleep(0.05)


def hashed(password):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_SHA512))


class Dante(Server):
    """danted with `method` ("none" or "username"). For "username" it runs in
    a mount namespace whose /etc/passwd and /etc/shadow are copies holding
    the test's user, so nothing of the machine's own changes."""

    def __init__(self, root, host, method="username", user="relayuser", password="relaypass"):
        danted = which("danted")
        if not danted:
            pytest.skip("dante-server is not installed")
        if method == "username" and (os.geteuid() != 0 or not which("unshare")):
            pytest.skip("dante's user check needs root for a private mount namespace")
        self.host = host
        self.port = free_tcp_port(host)
        conf = root.file("danted.conf")
        fill("dante/danted.conf", conf, LOG=root.file("danted.log"), HOST=host, PORT=self.port,
             METHOD=method)
        run = [danted, "-f", conf, "-p", root.file("danted.pid"), "-N", "1"]
        if method == "username":
            passwd, shadow = root.file("passwd"), root.file("shadow")
            shutil.copy("/etc/passwd", passwd)
            shutil.copy("/etc/shadow", shadow)
            os.chmod(shadow, 0o600)
            with open(passwd, "a") as f:
                f.write(f"{user}:x:64999:64999::/nonexistent:/usr/sbin/nologin\n")
            with open(shadow, "a") as f:
                f.write(f"{user}:{hashed(password)}:19000:0:99999:7:::\n")
            script = (f"mount --bind {passwd} /etc/passwd && mount --bind {shadow} /etc/shadow "
                      f"&& exec \"$@\"")
            run = [which("unshare"), "--mount", "--propagation", "private", "sh", "-c", script,
                   "sh", *run]
        super().__init__(run, root.file("danted.out"))
        wait_tcp(host, self.port, self.p)

    def log_text(self):
        try:
            with open(self.log_path.replace("danted.out", "danted.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""


class RelaySim:
    """tools/relaysim on host, with its record and control socket."""

    def __init__(self, proc, host, port, record_path, control_path):
        self.proc = proc
        self.host = host
        self.port = port
        self.record_path = record_path
        self.control_path = control_path

    @classmethod
    def start(cls, procs, gw_root, host, *args):
        port = free_tcp_port(host)
        n = len([f for f in os.listdir(gw_root.path) if f.startswith("relaysim")])
        record = gw_root.file(f"relaysim{n}.jsonl")
        control = gw_root.file(f"relaysim{n}.ctl")
        proc = procs.start("/usr/bin/python3",
                           [RELAYSIM, "--listen", f"{host}:{port}", "--record", record,
                            "--control", control, *args], log=f"relaysim{n}")
        proc.wait_for("relaysim listening on")
        return cls(proc, host, port, record, control)

    @property
    def server(self):
        return f"{self.host}:{self.port}"

    def control(self, line):
        doublectl.control(self.control_path, line, "relaysim")

    def records(self, ev=None):
        return [r for r in doublectl.read_records(self.record_path) if ev is None or r["ev"] == ev]

    def wait_record(self, pred, timeout=10.0, count=1):
        return doublectl.wait_record(self.records, pred, timeout, count)


def relay_args(server, user="relayuser", password="relaypass", *extra):
    """sip-agent's relay options for one relay server."""
    return ["--relay-server", server, "--relay-user", user, "--relay-passwd", password, *extra]


PORT_TAKEN = "SYS ERROR: Address already in use"


def attempts_past_the_bind(agent_text, attempts=5):
    """Of the start-up's `attempts` on one relay server, those that went past
    the bind of the datagram socket and so reached the server. Each attempt
    binds 0.0.0.0 to a random port first; on a busy machine that port may be
    taken, and the attempt then fails (and is counted) before it connects."""
    return attempts - agent_text.count(PORT_TAKEN)
