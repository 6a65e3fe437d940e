"""Words of sip-agent's lines reach their controller whatever its pace: a
controller that reads nothing for a while gets every word, in order, once
it reads again; on the console the words go to standard output, also when
standard input is a pipe, and the log lines to standard error."""
import re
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


# How a console word and a log line start (the console's colour, the log's
# green or red prefix).
CONSOLE_WORD = "\x1b[1;36m"
LOG_PREFIXES = ("\x1b[1;32m", "\x1b[1;31m")


def start_console_agent(procs, gw_root, loopback, **kw):
    """sip-agent with its one line on the console, standard input a pipe,
    and a socket at /tmp/mg0 for the line's media link, as the probe wants.
    With -e 0 the account counts as registered at once and the line hears
    "SVRD" right after the start. Gives the agent and the media socket."""
    import socket
    mg = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    mg.bind(gw_root.file("/tmp/mg0"))
    mg.listen(4)
    agent = procs.start("sip-agent", ["-s", loopback, "-u", "100", "-e", "0", "--no-ui",
                                      "--mg", "/tmp/mg0", "--lport", str(free_udp_port())],
                        stdin=subprocess.PIPE, **kw)
    return agent, mg


def console_words(out):
    """The words of standard output, each whole (colour, text, newline,
    reset); None when anything else is there but the stack's timer line."""
    rest = re.sub(r"^t1=\d+ t2=\d+ iv_ts=\d+ non_iv_ts=\d+\n", "", out, count=1)
    words = re.findall(re.escape(CONSOLE_WORD) + r"([^\x1b\n]*)\n\x1b\[m", rest)
    whole = "".join(f"{CONSOLE_WORD}{w}\n\x1b[m" for w in words)
    return words if whole == rest else None


def test_console_words_go_to_standard_output_when_input_is_a_pipe(procs, gw_root, loopback):
    agent, mg = start_console_agent(procs, gw_root, loopback)
    try:
        agent.wait_for("\x1b[1;36mSVRD\n\x1b[m", timeout=10)
        agent.p.stdin.write(b"hd\n")
        agent.p.stdin.flush()
        agent.wait_for("receive ui: hd", timeout=5)
        agent.p.stdin.close()
        agent.wait_for("end of console input", timeout=5)
        assert agent.p.poll() is None
    finally:
        mg.close()


def test_console_words_on_standard_output_log_lines_on_standard_error(procs, gw_root, loopback):
    agent, mg = start_console_agent(procs, gw_root, loopback, err_apart=True)
    try:
        agent.wait_for(CONSOLE_WORD + "SVRD\n\x1b[m", timeout=10)
        before = len(console_words(agent.text()) or [])
        agent.p.stdin.write(b"hd\n")
        agent.p.stdin.flush()
        agent.wait_for("receive ui: hd", timeout=5, read=agent.err_text)
        # the line's answer to the hook goes to standard output too
        deadline = time.monotonic() + 5
        while len(console_words(agent.text()) or []) <= before and time.monotonic() < deadline:
            time.sleep(0.05)
        agent.p.stdin.close()
        agent.wait_for("end of console input", timeout=5, read=agent.err_text)
        assert agent.p.poll() is None
        out, err = agent.text(), agent.err_text()
        words = console_words(out)
        assert words is not None, out
        assert words[0] == "SVRD" and len(words) > before, words
        assert not any(p in out for p in LOG_PREFIXES), out
        # the log lines on standard error, and no console word there
        assert CONSOLE_WORD not in err, err
        for needle in ("linked to console", "receive ui: hd", "end of console input"):
            line = next((ln for ln in err.splitlines() if needle in ln), "")
            assert line.startswith(LOG_PREFIXES), (needle, err)
    finally:
        mg.close()
