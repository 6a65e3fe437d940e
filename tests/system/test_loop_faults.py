"""Faults of sip-agent's main loop seen from outside: a media daemon that
accepts its connections and never answers must cost that line's media only,
never registration, the line words or the other lines; and a request that a
stack callback re-sends with credentials leaves at once, not when the next
stack timer wakes the loop."""
import re
import socket
import threading
import time

import pytest

from conftest import free_udp_port
from lcdouble import LineController
from mgsim_helper import MgSim
from sipreg import PASSWORD, Sipp, agent_port, agent_store, have
from test_register_sipp import received, wait_requests


class Registrar:
    """Answers every REGISTER with 200 and counts them."""

    def __init__(self, host):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, free_udp_port(host)))
        self.sock.settimeout(0.1)
        self.addr = "%s:%d" % self.sock.getsockname()
        self.registers = 0
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                data, peer = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data.startswith(b"REGISTER "):
                continue
            self.registers += 1
            head = {}
            for line in data.decode("utf-8", "replace").split("\r\n")[1:]:
                if ":" in line:
                    name, value = line.split(":", 1)
                    head.setdefault(name.strip().lower(), value.strip())
            self.sock.sendto((
                "SIP/2.0 200 OK\r\n"
                f"Via: {head['via']}\r\nFrom: {head['from']}\r\n"
                f"To: {head['to']};tag=r1\r\nCall-ID: {head['call-id']}\r\n"
                f"CSeq: {head['cseq']}\r\nContact: {head.get('contact', '')}\r\n"
                "Expires: 3600\r\nContent-Length: 0\r\n\r\n").encode(), peer)

    def stop(self):
        self.running = False
        self.thread.join(timeout=2)
        self.sock.close()


@pytest.fixture
def registrar(loopback):
    reg = Registrar(loopback)
    yield reg
    reg.stop()


@pytest.fixture
def controllers(gw_root):
    made = [LineController(gw_root.path, index=i) for i in (0, 1)]
    yield made
    for lc in made:
        lc.close()


def info_times(sim):
    return [r["t"] for r in sim.requests("info")]


def test_a_silent_media_daemon_costs_its_line_only(procs, gw_root, registrar, controllers):
    stalled = MgSim.start(procs, gw_root, ["unix:/tmp/mg0"])
    stalled.control("stall 1")  # accepts, never answers the hello
    healthy = MgSim.start(procs, gw_root, ["unix:/tmp/mg1"])
    store = agent_store(registrar.addr, agent_port(), [(None, [("100", "100")], 3600)],
                        SIP_LINE1_GROUP="0")
    gw_root.set_store(**store)
    agent = procs.start("sip-agent", ["--syscfg"])

    # SIP and the other line go on while line 0 waits on its daemon
    controllers[0].wait_for("SVRD*", timeout=10)
    healthy.wait_record(lambda r: r.get("req") == "info")
    assert registrar.registers >= 1
    controllers[0].send("hu")
    controllers[1].send("hu")
    agent.wait_for("receive ui: hu")
    deadline = time.monotonic() + 10
    while agent.text().count("receive ui: hu") < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert agent.text().count("receive ui: hu") == 2, agent.text()[-3000:]

    # each try waits its 2 s on the daemon; the next one starts 1 s after it
    stalled.wait_record(lambda r: r.get("req") == "info", timeout=15, count=3)
    t = info_times(stalled)
    gaps = [b - a for a, b in zip(t, t[1:])]
    assert all(gap >= 2900 for gap in gaps), gaps
    assert all(r["reply"] is None for r in stalled.requests("info"))
    assert agent.p.poll() is None


@pytest.mark.skipif(not have("sipp"), reason="sipp is not installed")
def test_subscribe_re_sent_with_credentials_leaves_at_once(procs, gw_root, loopback, controllers):
    port = free_udp_port(loopback)
    sipp = Sipp(gw_root, "subscribe_auth.xml", loopback, port, timeout=30,
                extra=["-key", "user", "100", "-key", "password", PASSWORD])
    try:
        store = agent_store(f"{loopback}:{port}", agent_port(), [(None, [("100", "100")], 3600)],
                            SIP_MWI="1")
        gw_root.set_store(**store)
        # a linked daemon: no relink timer wakes the loop every second
        MgSim.start(procs, gw_root, ["unix:/tmp/mg0"])
        procs.start("sip-agent", ["--syscfg"])
        subs = wait_requests(sipp, "SUBSCRIBE", 2, 15)
        assert re.search(r"^Authorization: Digest ", subs[1][1], re.M), subs[1][1]
        # the 401 came back at once; the re-send follows it without waiting
        # for a stack timer (it used to wait 5 s)
        assert subs[1][0] - subs[0][0] < 1.0, subs[1][0] - subs[0][0]
        assert sipp.wait(10) == 0, sipp.errors()
        assert len(received(sipp, "SUBSCRIBE")) == 2
    finally:
        sipp.stop()
