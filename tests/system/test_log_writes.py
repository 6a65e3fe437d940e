"""The log output of both programs is buffered and written out once per
loop turn: a received message costs one write however many lines it logs.
The writes are counted from the kernel's count of write calls
(/proc/PID/io "syscw"); the programs' datagrams go out by send calls,
which it does not count."""
import socket
import time

import pytest

from lcagent import agents, start_linectl  # noqa: F401 (agents is a fixture)
from lcdouble import LineController
from mgsim_helper import MgSim
from sipreg import agent_port, agent_store
from test_loop_faults import Registrar


def write_calls(proc):
    with open(f"/proc/{proc.p.pid}/io") as f:
        for line in f:
            if line.startswith("syscw:"):
                return int(line.split()[1])
    raise AssertionError("no syscw")


def quiet(proc, seconds=0.5, timeout=10.0):
    """Waits until `proc` wrote nothing for `seconds`; gives its count."""
    deadline = time.monotonic() + timeout
    count = write_calls(proc)
    while time.monotonic() < deadline:
        time.sleep(seconds)
        now = write_calls(proc)
        if now == count:
            return count
        count = now
    raise AssertionError(f"{proc.args[0]} keeps writing:\n{proc.text()[-2000:]}")


def settle(proc, before_lines):
    """Waits until the log has grown and stopped growing; gives the lines added."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        lines = proc.text().count("\n")
        if lines > before_lines:
            time.sleep(0.3)
            if proc.text().count("\n") == lines:
                return lines - before_lines
        time.sleep(0.05)
    raise AssertionError("nothing logged")


def test_a_received_sip_datagram_costs_one_write(procs, gw_root, loopback):
    registrar = Registrar(loopback)
    controller = LineController(gw_root.path, index=0)
    try:
        MgSim.start(procs, gw_root, ["unix:/tmp/mg0"])
        port = agent_port()
        gw_root.set_store(**agent_store(registrar.addr, port, [(None, [("100", "100")], 3600)]))
        agent = procs.start("sip-agent", ["--syscfg"])
        controller.wait_for("SVRD*", timeout=10)
        peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        peer.bind((loopback, 0))
        try:
            for i in range(3):
                before = quiet(agent)
                lines = agent.text().count("\n")
                peer.sendto((
                    f"OPTIONS sip:100@127.0.0.1:{port} SIP/2.0\r\n"
                    f"Via: SIP/2.0/UDP {loopback}:{peer.getsockname()[1]};branch=z9hG4bKw{i}\r\n"
                    f"From: <sip:peer@{loopback}>;tag=w{i}\r\nTo: <sip:100@127.0.0.1>\r\n"
                    f"Call-ID: w{i}@{loopback}\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n"
                    "Content-Length: 0\r\n\r\n").encode(), ("127.0.0.1", port))
                added = settle(agent, lines)
                assert added >= 3, agent.text()[-2000:]
                assert write_calls(agent) - before == 1, agent.text()[-2000:]
        finally:
            peer.close()
    finally:
        controller.close()
        registrar.stop()


def test_linectl_writes_its_log_once_per_turn_not_once_per_line(procs, gw_root, agents):
    peer = agents(0)
    sim, lc = start_linectl(procs, gw_root, 1)
    peer.wait_for(b"hu\n")
    before = quiet(lc)
    lines = lc.text().count("\n")
    peer.send("ci(1,A)")  # a VoIP call: the line is seized, gains and tone detection set
    added = settle(lc, lines)
    writes = write_calls(lc) - before
    assert added >= 4, lc.text()[-2000:]
    assert 1 <= writes < added, (writes, added)
