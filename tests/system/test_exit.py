"""Both programs end on SIGTERM (and SIGINT) through their normal exit path:
the loop ends after its turn, what they hold is freed and the buffered log
is written out, so the sanitizer build's leak check runs on them (a leak
would end the program with LeakSanitizer's status 23, not 0)."""
import os
import signal
import socket

import pytest

from lcagent import agents, start_linectl  # noqa: F401 (agents is a fixture)
from lcdouble import LineController
from mgsim_helper import MgSim
from sipreg import agent_port, agent_store
from test_loop_faults import Registrar

UNRESOLVABLE = "a" * 70 + ".invalid"


def ends_cleanly(proc, sig=signal.SIGTERM):
    proc.p.send_signal(sig)
    assert proc.p.wait(timeout=10) == 0, proc.text()[-3000:]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_running_agent_ends_cleanly(procs, gw_root, loopback, sig):
    registrar = Registrar(loopback)
    controller = LineController(gw_root.path, index=0)
    try:
        MgSim.start(procs, gw_root, ["unix:/tmp/mg0"])
        gw_root.set_store(**agent_store(registrar.addr, agent_port(), [(None, [("100", "100")], 3600)],
                                        SIP_MWI="1"))
        agent = procs.start("sip-agent", ["--syscfg"])
        controller.wait_for("SVRD*", timeout=10)
        ends_cleanly(agent, sig)
        # the last line logged before the end is not lost in the buffer
        assert agent.text().rstrip().endswith("stop signal: ending"), agent.text()[-2000:]
    finally:
        controller.close()
        registrar.stop()


def test_an_agent_blocked_after_a_failed_start_ends_cleanly(procs, gw_root):
    os.unlink(gw_root.file("etc/resolv.conf"))
    agent = procs.start("sip-agent", ["--p2p", "-u", "100"])
    agent.wait_for("App init error!")
    ends_cleanly(agent)


def test_an_agent_looking_up_its_server_address_ends_cleanly(procs, gw_root):
    mg = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    mg.bind(gw_root.file("tmp/mg0"))
    mg.listen(4)
    ui = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    ui.bind(gw_root.file("tmp/.ippui0"))
    try:
        agent = procs.start("sip-agent", ["-s", UNRESOLVABLE, "-u", "100", "--mg", "/tmp/mg0"])
        # in the blocking lookup of the server's address (up to 10 s), which
        # the signal cuts short
        agent.wait_for(f"server: {UNRESOLVABLE}")
        ends_cleanly(agent)
        assert "resolve interrupted" in agent.text()
    finally:
        mg.close()
        ui.close()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_a_running_linectl_ends_cleanly(procs, gw_root, agents, sig):
    peers = [agents(0), agents(1)]
    sim, lc = start_linectl(procs, gw_root, 2)
    for p in peers:
        p.wait_for(b"hu\n")
    peers[0].send("SVRD0")
    peers[1].send("ci(1,A)")  # a call in progress on line 1
    sim.wait_record(dev="vpdspctl1", op="hook", value=1)
    ends_cleanly(lc, sig)
    assert lc.text().rstrip().endswith("stop signal: ending"), lc.text()[-2000:]
