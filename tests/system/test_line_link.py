"""The link between sip-agent's lines and the line controller, end to end:
the real sip-agent against the line-controller double over local datagram
sockets under the test's root, over UDP, and on the console through a
pseudo-terminal."""
import os
import pty
import socket
import stat
import subprocess
import time

import pytest

from conftest import free_udp_port


LINK_TIMEOUT = 5.0


@pytest.fixture
def media_socket(gw_root):
    """A listening stream socket at /tmp/mg0: the line probe wants one."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(gw_root.file("/tmp/mg0"))
    s.listen(4)
    yield s
    s.close()


def start_agent(procs, loopback, *extra, stdin=subprocess.DEVNULL):
    args = ["-s", loopback, "-u", "100", "--lport", str(free_udp_port()), *extra]
    return procs.start("sip-agent", args, stdin=stdin)


def wait_linked(agent, needle="linked to", timeout=LINK_TIMEOUT):
    """Waits for the agent to open its line link, which it does right after
    the start-up has logged its settings."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        out = agent.text()
        if needle in out:
            return out
        if agent.p.poll() is not None:
            break
        time.sleep(0.05)
    out = agent.text()
    if needle in out:
        return out
    raise AssertionError(f"no line link:\n{out[-3000:]}")


def test_default_dialect_first_word_is_rsip_without_nul(gw_root, procs, loopback, media_socket,
                                                        controller):
    agent = start_agent(procs, loopback)
    wait_linked(agent)
    raw = controller.wait_count(1)
    assert raw[0] == b"RSIP"
    mode = os.lstat(gw_root.file("/tmp/.ippui_cli0")).st_mode
    assert stat.S_ISSOCK(mode)
    assert mode & 0o077 == 0


def test_newui_first_word_is_start_in_progress(gw_root, procs, loopback, media_socket, controller):
    agent = start_agent(procs, loopback, "--newui")
    wait_linked(agent)
    raw = controller.wait_count(1)
    assert raw[0] == b"STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n"
    assert len(raw[0]) == 45


def test_oldui_sends_no_first_word(gw_root, procs, loopback, media_socket, controller):
    agent = start_agent(procs, loopback, "--oldui")
    wait_linked(agent)
    time.sleep(0.5)
    assert controller.raw == []


def test_words_reach_the_reader_and_strangers_are_dropped(gw_root, procs, loopback, media_socket,
                                                          controller):
    agent = start_agent(procs, loopback)
    wait_linked(agent)
    controller.wait_count(1)
    controller.send("hd")
    agent.wait_for("receive ui: hd")

    stranger = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    stranger.bind(gw_root.file("/tmp/.stranger"))
    try:
        stranger.sendto(b"hu 404\n", gw_root.file("/tmp/.ippui_cli0"))
        agent.wait_for("sender is not /tmp/.ippui0")
    finally:
        stranger.close()
    assert "receive ui: hu 404" not in agent.text()

    # Keys the caller presses may be a password: they are not logged.
    controller.send("7")
    agent.wait_for("receive ui: x")
    assert "receive ui: 7" not in agent.text()


def test_udp_link(gw_root, procs, loopback, media_socket):
    # The command line probes local socket files for its lines; a line
    # controller reached over UDP is configured through the store.
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind((loopback, 0))
    peer.settimeout(LINK_TIMEOUT)
    port = peer.getsockname()[1]
    gw_root.set_store(SIP_REGISTRAR=loopback, SIP_LOCAL_PORT=free_udp_port(), SIP_GROUP_NUM=1,
                      SIP_LINE0_UI=f"{loopback}:{port}",
                      SIP_CONTACT0_GROUP=0, SIP_CONTACT0_DIAL_DIGITS=100)
    try:
        agent = procs.start("sip-agent", ["--syscfg"])
        wait_linked(agent)
        data, addr = peer.recvfrom(1024)
        assert data == b"RSIP"
        peer.sendto(b"hd\n", addr)
        agent.wait_for("receive ui: hd")
    finally:
        peer.close()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def test_console_reads_lines_and_stops_once_at_end_of_input(gw_root, procs, loopback, media_socket):
    master, slave = pty.openpty()
    try:
        agent = start_agent(procs, loopback, "--no-ui", "--mg", "/tmp/mg0", stdin=slave)
        wait_linked(agent, needle="linked to console")
        os.write(master, b"hd\n")
        agent.wait_for("receive ui: hd")
        os.write(master, b"\x04")  # end of input
        agent.wait_for("end of console input")
        before = cpu_seconds(agent.p.pid)
        time.sleep(1.0)
        assert cpu_seconds(agent.p.pid) - before < 0.3
        assert agent.text().count("end of console input") == 1
    finally:
        os.close(slave)
        os.close(master)
