"""sip-agent's peers on the board die and come back: the media daemon is
killed and another one takes its place, linectl is killed and started
again. Registration and the other links go on meanwhile, and the line
works with the new peer."""
import os
import signal
import time

from lcagent import start_linectl, wait_store
from lcdouble import LineController
from mgsim_helper import MgSim
from sipreg import agent_port, agent_store
from test_register_faults import Registrar


def kill_hard(proc):
    os.killpg(proc.p.pid, signal.SIGKILL)
    proc.p.wait()


def wait_until(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise AssertionError(what)


def test_media_daemon_killed_and_replaced(procs, gw_root, loopback):
    reg = Registrar(loopback, expires=4)  # refreshed every 2 s
    lc = LineController(gw_root.path, index=0)
    try:
        sim = MgSim.start(procs, gw_root, ["unix:/tmp/mg0"])
        gw_root.set_store(**agent_store(reg.addr, agent_port(), [(None, [("100", "100")], 60)]))
        agent = procs.start("sip-agent", ["--syscfg"])
        sim.wait_record(lambda r: r.get("req") == "info")
        lc.wait_for("SVRD0", timeout=5)

        kill_hard(sim.proc)
        agent.wait_for("restart mg....", timeout=5)
        # while no daemon answers, SIP and the line's words go on
        registers = len(reg.registers)
        reg.wait(registers + 2, timeout=8)
        lc.send("hu")
        agent.wait_for("receive ui: hu", timeout=3)
        assert "mg connect error!" in agent.text()

        # another daemon at the same address: the line links to it within
        # its relink time
        new = MgSim.start(procs, gw_root, ["unix:/tmp/mg0"])
        started = time.monotonic()
        new.wait_record(lambda r: r.get("req") == "info", timeout=5)
        assert time.monotonic() - started < 3
        registers = len(reg.registers)
        reg.wait(registers + 1, timeout=5)
        assert agent.p.poll() is None
    finally:
        lc.close()
        reg.stop()


def test_linectl_killed_and_restarted(procs, gw_root, loopback):
    reg = Registrar(loopback, expires=4)  # "SVRD0" every 2 s
    try:
        keys = agent_store(reg.addr, agent_port(), [(None, [("100", "100")], 60)],
                           ENDPOINT_TYPE="SIP")
        sim, lc = start_linectl(procs, gw_root, 1, **keys)
        MgSim.start(procs, gw_root, ["unix:/tmp/mg0"])
        agent = procs.start("sip-agent", ["--syscfg"])
        wait_store(gw_root, "STATUS_LINE0", "LOGIN", timeout=10)

        kill_hard(lc)
        # the agent's words to the dead controller fail and are dropped
        agent.wait_for("send error:", timeout=6)
        assert agent.p.poll() is None

        # a new linectl starts from a logged-out line; the next refresh
        # tells it the account is registered, and its words reach the agent
        store = gw_root.store()
        store["STATUS_LINE0"] = "LOGOUT"
        gw_root.set_store(**store)
        hu_before = agent.text().count("receive ui: hu")
        lc2 = procs.start("linectl")
        lc2.wait_for("!!! FXO create: 0!!!!")
        wait_store(gw_root, "STATUS_LINE0", "LOGIN", timeout=6)
        lc2.wait_for("channel 0: SVRD", timeout=2)
        wait_until(lambda: agent.text().count("receive ui: hu") > hu_before, 5,
                   "no word of the new linectl reached the agent")
        assert lc2.p.poll() is None
        assert agent.p.poll() is None
    finally:
        reg.stop()
