"""Words of sip-agent's lines reach their controller whatever its pace: a
controller that reads nothing for a while gets every word, in order, once
it reads again; on the console the words go to standard output, also when
standard input is a pipe."""
import subprocess
import time

from conftest import free_udp_port
from lcdouble import LineController
from sipreg import agent_port, agent_store
from test_loop_faults import registrar  # noqa: F401  (fixture)

ACCOUNTS = 20


def test_a_busy_controller_gets_every_word_in_order(procs, gw_root, registrar):  # noqa: F811
    # Twenty accounts in several-account mode: twenty "RSIP%d" at once, far
    # more than the controller's receive queue holds while it does not read.
    accounts = [(None, [(str(100 + j), str(100 + j))], 3600) for j in range(ACCOUNTS)]
    gw_root.set_store(**agent_store(registrar.addr, agent_port(), accounts))
    lc = LineController(gw_root.path, index=0, reading=False)
    try:
        agent = procs.start("sip-agent", ["--syscfg", "--mul-svr"])
        # every account registered: all their words are made while the
        # controller still reads nothing
        deadline = time.monotonic() + 10
        while registrar.registers < ACCOUNTS and time.monotonic() < deadline:
            time.sleep(0.05)
        assert registrar.registers >= ACCOUNTS
        time.sleep(0.5)
        lc.resume()
        lc.wait_for(f"SVRD{ACCOUNTS - 1}", timeout=15)
        words = lc.words()
        rsip = [w for w in words if w.startswith("RSIP") and w != "RSIP"]
        assert rsip == [f"RSIP{j}" for j in range(ACCOUNTS)], words
        # every account's "SVRD%d" (the line machine adds its own "SVRD0"s)
        svrd = []
        for w in words:
            if w.startswith("SVRD") and w not in svrd:
                svrd.append(w)
        assert svrd == [f"SVRD{j}" for j in range(ACCOUNTS)], words
        # every RSIP of an account came before its SVRD
        for j in range(ACCOUNTS):
            assert words.index(f"RSIP{j}") < words.index(f"SVRD{j}"), words
        assert "send error" not in agent.text()
    finally:
        lc.close()


def test_console_words_go_to_standard_output_when_input_is_a_pipe(procs, gw_root, loopback):
    # A socket at /tmp/mg0 for the line's media link, as the probe wants.
    import socket
    mg = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    mg.bind(gw_root.file("/tmp/mg0"))
    mg.listen(4)
    try:
        # -e 0: the account counts as registered at once and the line hears
        # "SVRD" right after the start.
        agent = procs.start("sip-agent", ["-s", loopback, "-u", "100", "-e", "0", "--no-ui",
                                          "--mg", "/tmp/mg0", "--lport", str(free_udp_port())],
                            stdin=subprocess.PIPE)
        agent.wait_for("\x1b[1;36mSVRD\n\x1b[m", timeout=10)
        agent.p.stdin.write(b"hd\n")
        agent.p.stdin.flush()
        agent.wait_for("receive ui: hd", timeout=5)
        agent.p.stdin.close()
        agent.wait_for("end of console input", timeout=5)
        assert agent.p.poll() is None
    finally:
        mg.close()
