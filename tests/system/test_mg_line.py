"""A line of the real sip-agent linked to the media-daemon double: the
watch connection and the hello at start, the relink after the daemon drops
its connections, retries while it is away, and a daemon that dies."""
import time

import pytest

from conftest import free_udp_port
from mgsim_helper import MgSim

LINK_TIMEOUT = 6.0


@pytest.fixture
def sim(procs, gw_root):
    """mgsim with two G.729 variants besides ulaw and alaw (the shared
    fixture offers only those two)."""
    return MgSim.start(procs, gw_root, ["unix:/tmp/mg0"], formats="ulaw,g729ab,g729a,alaw")


def start_agent(procs, loopback, *extra):
    return procs.start("sip-agent", ["-s", loopback, "-u", "100", "--lport", str(free_udp_port()), *extra])


def hellos(sim):
    return len(sim.requests("info"))


def wait_hello(agent, sim, count=1, timeout=LINK_TIMEOUT):
    """Waits for the line's hello."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if hellos(sim) >= count:
            return
        if agent.p.poll() is not None:
            raise AssertionError(f"sip-agent ended:\n{agent.text()[-3000:]}")
        time.sleep(0.05)
    raise AssertionError(f"{count} hellos not seen:\n{agent.text()[-3000:]}")


def test_line_links_and_learns_the_formats(procs, gw_root, loopback, controller, sim):
    agent = start_agent(procs, loopback)
    wait_hello(agent, sim)
    out = agent.wait_for("ndev: 1")
    assert "type: mgsim" in out
    # the first format of each family: g729ab before g729a
    assert "g729ab\t1" in out.replace("G729/8000\tg729\t", "")
    accepts = [r for r in sim.records() if r.get("event") == "accept"]
    assert len(accepts) >= 2  # the watch and the control connection


def test_relink_after_the_daemon_drops(procs, gw_root, loopback, controller, sim):
    agent = start_agent(procs, loopback)
    wait_hello(agent, sim)
    sim.control("drop")
    t0 = time.monotonic()
    agent.wait_for("restart mg....")
    wait_hello(agent, sim, count=2, timeout=5)
    assert time.monotonic() - t0 >= 0.8
    assert agent.p.poll() is None


def test_retries_while_the_daemon_is_away(procs, gw_root, loopback, controller, sim):
    agent = start_agent(procs, loopback)
    wait_hello(agent, sim)
    sim.control("down")
    agent.wait_for("restart mg....")
    time.sleep(2.5)
    assert agent.text().count("mg connect error!") >= 1
    sim.control("up")
    wait_hello(agent, sim, count=2, timeout=5)
    assert agent.p.poll() is None


def test_a_daemon_that_dies_does_not_end_the_agent(procs, gw_root, loopback, controller, sim):
    agent = start_agent(procs, loopback)
    wait_hello(agent, sim)
    sim.proc.stop()
    agent.wait_for("restart mg....")
    time.sleep(1.5)
    assert agent.p.poll() is None
    assert "mg connect error!" in agent.wait_for("mg connect error!")
