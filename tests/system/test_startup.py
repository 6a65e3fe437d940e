"""Start-up of sip-agent: the store keys, the command line, the application
record and the main loop, seen from its start-up log."""
import os
import socket
import subprocess
import time

import pytest

from conftest import BUILD_DIR, SOURCE_DIR, binary

# A host name that the system's lookup refuses at once (a label longer than
# 63 characters), so no name server is asked.
UNRESOLVABLE = "a" * 70 + ".invalid"


@pytest.fixture
def media_socket(gw_root):
    """The sockets where the first line expects its media daemon (listening
    stream) and its line controller (datagram), so the command-line
    configuration finds one line."""
    mg = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    mg.bind(gw_root.file("tmp/mg0"))
    mg.listen(4)
    ui = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    ui.bind(gw_root.file("tmp/.ippui0"))
    yield "/tmp/mg0"
    mg.close()
    ui.close()


def still_running(proc, seconds=0.5):
    time.sleep(seconds)
    return proc.p.poll() is None


def test_startup_log_and_loop(gw_root, procs, media_socket):
    gw_root.set_store(RETRANSMIT_T1="300", INVITE_TS_EXP="60", UNANSWER_EXP="100")
    agent = procs.start("sip-agent", [
        "--p2p", "-u", "100", "-n", "Demo", "-l", "demo", "-p", "pw-secret-1",
        "--mg", media_socket, "--ui", "/tmp/.ippui0", "--bogus-option", "-z"])
    out = agent.wait_for("Display = Demo")
    # The store keys as the start-up read them (ms; -1 = the stack's own).
    assert "t1=300 t2=-1 iv_ts=60000 non_iv_ts=-1 unanswer_exp=100000" in out
    assert "Dial Digits = 100" in out
    # Peer-to-peer without a server: the registrar is this host.
    assert "Server = 127.0.0.1" in out
    assert "User Name = demo" in out
    assert "App init error!" not in out
    assert still_running(agent), agent.text()
    # The password is neither logged nor left in the argument vector.
    with open(f"/proc/{agent.p.pid}/cmdline", "rb") as f:
        cmdline = f.read()
    assert b"pw-secret-1" not in cmdline
    assert b"-u\x00100" in cmdline
    assert "pw-secret-1" not in agent.text()
    # A mistyped option is not echoed.
    assert "bogus-option" not in agent.text()


def test_missing_resolver_file_blocks_without_serving(gw_root, procs, media_socket):
    os.unlink(gw_root.file("etc/resolv.conf"))
    agent = procs.start("sip-agent", ["--p2p", "-u", "100", "--mg", media_socket])
    out = agent.wait_for("App init error!")
    assert "resolver start error!" in out
    assert "Server =" not in out
    # A failed start leaves the process alive but blocked.
    assert still_running(agent), agent.text()


def test_configuration_failure_blocks_without_serving(gw_root, procs, media_socket):
    # A server but no number: the command-line configuration refuses it.
    agent = procs.start("sip-agent", ["-s", "127.0.0.1", "--mg", media_socket])
    out = agent.wait_for("App init error!")
    assert "app init error!" in out
    assert "Server =" not in out
    assert still_running(agent), agent.text()


def test_relay_servers_that_cannot_be_bound_end_the_process(gw_root, procs):
    agent = procs.start("sip-agent", [
        "--relay-server", f"127.0.0.1:7000,{UNRESOLVABLE},127.0.0.2",
        "--relay-port", "6000", "--relay-user", "ru", "--relay-passwd", "relay-secret-2",
        "-u", "100"])
    out = agent.wait_for("cannot bind relay socket!")
    assert agent.p.wait(timeout=10) == 255  # exit status -1
    out = agent.text()
    assert "use relay server" in out
    # The first entry keeps its own port, the last takes relay-port.
    first = out.index("trying relay server: 127.0.0.1:7000")
    bad = out.index("cannot relove relay server name")
    last = out.index("trying relay server: 127.0.0.2:6000")
    assert first < bad < last
    assert out.count("trying relay server:") == 2
    assert "relay-secret-2" not in out


def test_relay_entry_that_does_not_resolve_keeps_its_port_to_itself(gw_root, procs):
    agent = procs.start("sip-agent", [
        "--relay-server", f"{UNRESOLVABLE}:7000,127.0.0.2", "--relay-port", "6000",
        "--relay-user", "ru", "--relay-passwd", "relay-secret-3", "-u", "100"])
    agent.wait_for("cannot bind relay socket!")
    assert agent.p.wait(timeout=10) == 255
    out = agent.text()
    assert "trying relay server: 127.0.0.2:6000" in out
    assert ":7000" not in out.split("cannot relove relay server name", 1)[1]


def test_demo_check_starts_the_agent():
    """The README's first command ends with scripts/demo; its --check form
    starts the agent with the demo configuration and stops it again."""
    binary("sip-agent")
    root = subprocess.check_output(["mktemp", "-d", "/tmp/gw.XXXXXX"], text=True).strip()
    try:
        env = dict(os.environ, GW_BUILD_DIR=BUILD_DIR, GW_DEMO_ROOT=root)
        run = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "demo"), "--check"],
                             env=env, capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stdout + run.stderr
        assert "Display = Demo" in run.stdout
        assert "Dial Digits = 100" in run.stdout
        assert "sip-agent is running" in run.stdout
    finally:
        subprocess.run(["rm", "-rf", root])
