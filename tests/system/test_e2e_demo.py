"""The README's first command ends with scripts/demo: with --check it runs
one call each way through the whole gateway on the simulated line, shows
each as a timeline, and ends everything it started; without it the gateway
keeps running for a SIP phone of one's own, with a live timeline and
commands on standard input."""
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import BUILD_DIR, SOURCE_DIR, Proc, binary, free_udp_port
from sipreg import have
from test_linectl_proto_demo import processes_under

pytestmark = pytest.mark.skipif(not (have("kamailio") and have("sipp")),
                                reason="kamailio or sipp is not installed")


def test_demo_shows_a_call_each_way_as_a_timeline():
    for name in ("sip-agent", "linectl", "linesim", "mgsim"):
        binary(name)
    root = subprocess.check_output(["mktemp", "-d", "/tmp/gw.XXXXXX"], text=True).strip()
    try:
        env = dict(os.environ, GW_BUILD_DIR=BUILD_DIR, GW_DEMO_ROOT=root,
                   GW_DEMO_SIP_PORT=str(free_udp_port()), GW_DEMO_AGENT_PORT=str(free_udp_port()),
                   GW_DEMO_PHONE_PORT=str(free_udp_port()), GW_DEMO_PASSWORD="pw-of-the-demo")
        run = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "demo"), "--check"],
                             env=env, capture_output=True, text=True, timeout=120)
        out = run.stdout + run.stderr
        assert run.returncode == 0, out
        assert "=== both calls went through" in out
        call1, call2 = out.split("=== Call 1")[1].split("=== Call 2")
        # each SIP request and answer, each word, each PSTN event, with times
        for needle in ("SIP    phone 200: INVITE sip:100@", "SIP    gateway: 200 OK (INVITE)",
                       "LINE   sip-agent -> linectl: ci(200,", "LINE   linectl -> sip-agent: hd",
                       "PSTN   line 1 seized (off-hook)", "PSTN   DTMF 5 dialled on the line",
                       "MEDIA  channel enabled", "SIP    phone 200: BYE",
                       "PSTN   line 1 released (on-hook)", "sip-agent -> linectl: CDR I 200"):
            assert needle in call1, call1
        for needle in ("PSTN   caller ID sent (FSK)", "LINE   linectl -> sip-agent: RPID 0123456789",
                       "SIP    gateway: INVITE sip:200@", "SIP    phone 200: 200 OK (INVITE)",
                       "PSTN   busy tone from the exchange", "SIP    gateway: BYE",
                       "sip-agent -> linectl: CDR O 200"):
            assert needle in call2, call2
        # the password is never shown
        assert "pw-of-the-demo" not in out
        assert processes_under(root) == []
    finally:
        subprocess.run(["rm", "-rf", root])


def proc_stat(pid):
    """(parent pid, start time, name) of a process, or None when it is gone
    (or has ended, its exit not yet collected); the start time tells a
    process from a later one with its pid."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    if fields[0] in ("Z", "X"):
        return None
    return int(fields[1]), int(fields[19]), text[text.index("(") + 1:text.rindex(")")]


def family(pid):
    """The processes under `pid` (children, theirs, ...) now: pid -> (start
    time, name)."""
    stats = {int(e): proc_stat(e) for e in os.listdir("/proc") if e.isdigit()}
    out, todo = {}, [pid]
    while todo:
        parent = todo.pop()
        for child, stat in stats.items():
            if stat and stat[0] == parent and child not in out:
                out[child] = stat[1:]
                todo.append(child)
    return out


def still_running(procs, timeout=5):
    """Those of `procs` (as family() gives them) still there after `timeout`
    seconds at most."""
    deadline = time.monotonic() + timeout
    while True:
        left = [f"{pid} {name}" for pid, (start, name) in procs.items()
                if (proc_stat(pid) or (0, None))[1] == start]
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.1)


@pytest.mark.parametrize("ending", ["SIGTERM", "quit"])
def test_demo_keeps_running_for_a_phone_of_ones_own(gw_root, ending):
    """Without --check the demo says where a SIP phone of one's own
    registers and what it calls; a phone registered with exactly that
    calls 100 and the gateway rings out on the PSTN line; `ring` has the PSTN
    line call 200, which that phone answers, and `hangup` ends the call, all
    shown on the live timeline; SIGTERM (after the end of standard input,
    which ends nothing) or the command `quit` then ends the demo and every
    program it started."""
    from gateway import Phone, Proxy, far_end_hangs_up, finish, hang_up_after

    for name in ("sip-agent", "linectl", "linesim", "mgsim"):
        binary(name)
    root = subprocess.check_output(["mktemp", "-d", "/tmp/gw.XXXXXX"], text=True).strip()
    sip_port, agent_port = free_udp_port(), free_udp_port()
    env = dict(os.environ, GW_BUILD_DIR=BUILD_DIR, GW_DEMO_ROOT=root,
               GW_DEMO_SIP_PORT=str(sip_port), GW_DEMO_AGENT_PORT=str(agent_port),
               GW_DEMO_PHONE_PORT=str(free_udp_port()), GW_DEMO_PASSWORD="pw-of-the-live-demo")
    demo = Proc([os.path.join(SOURCE_DIR, "scripts", "demo")], env, gw_root.file("demo.out"),
                stdin=subprocess.PIPE)
    try:
        out = demo.wait_for("=== The gateway keeps running", timeout=120)
        demo.wait_for("=== live timeline")
        started, live = out.split("=== The gateway keeps running")
        assert "=== both calls went through" in started, out

        m = re.search(r"register the phone as (\d+) \(any number 200-299 works\) at ([\d.]+), "
                      r"port (\d+), UDP,\s+user name = the number, password '([^']*)'; "
                      r"call (\d+) or (\d+) ", live)
        assert m, live
        number, host, port, password, gateway_number, other_number = m.groups()
        assert (host, int(port), password) == ("127.0.0.1", sip_port, "pw-of-the-live-demo")
        assert (gateway_number, other_number) == ("100", "101")
        assert password not in started  # shown only where it is needed
        log = re.search(r"=== registrar and proxy: kamailio on 127\.0\.0\.1:(\d+) \(log (\S+)\)",
                        started)
        assert log and log.group(1) == port, started
        # the gateway's account is the one printed: it registered at that proxy
        assert f"-s 127.0.0.1:{port} -u {gateway_number} " in started, started
        assert f"--lport {agent_port}" in started, started

        proxy = Proxy.__new__(Proxy)  # the demo's running proxy, as printed
        proxy.host, proxy.port, proxy.logs, proxy.p = host, int(port), [log.group(2)], None

        # a wrong password is refused: the printed one is what counts
        wrong = Phone(gw_root, "127.0.0.1", proxy, number=number, password="not-it")
        refused = wrong._sipp("phone_register.xml", number, {"EXPIRES": 60}, timeout=10)
        assert refused.wait(15) not in (0, None), refused.messages()[-3000:]
        refused.stop()
        assert not [line for line in proxy.lines(f"REGISTERED {number}")
                    if f"@127.0.0.1:{wrong.port}>" in line]

        phone = Phone(gw_root, "127.0.0.1", proxy, number=number, password=password)
        phone.register()
        assert f"REGISTERED {number} expires 3600 contact <sip:{number}@127.0.0.1:{phone.port}>" \
            in proxy.text(), proxy.text()[-3000:]
        me = f"127.0.0.1:{phone.port}"

        def live_text(since):
            return lambda: demo.text().split("=== live timeline", 1)[1][since:]

        # the phone calls the printed number: the gateway rings out on the line
        mark = len(live_text(0)())
        finish(phone.call(gateway_number, answered=hang_up_after(3000)), timeout=30)
        for needle in (f"SIP    {me}: INVITE sip:{gateway_number}@",
                       "SIP    gateway: 200 OK (INVITE)", f"LINE   sip-agent -> linectl: ci({number},",
                       "PSTN   line 1 seized (off-hook)", "PSTN   DTMF 5 dialled on the line",
                       f"SIP    {me}: BYE", "PSTN   line 1 released (on-hook)"):
            demo.wait_for(needle, timeout=10, read=live_text(mark))
        # shown piece by piece, the line is taken once and let go once
        assert live_text(mark)().count("PSTN   line 1 seized") == 1, live_text(mark)()
        assert live_text(mark)().count("PSTN   line 1 released") == 1, live_text(mark)()

        # `ring`: the PSTN line calls 200, the phone answers; `hangup` ends it
        mark = len(live_text(0)())
        answer = phone.answer(ring_ms=500, answered=far_end_hangs_up(30000))
        demo.p.stdin.write(b"ring\n")
        demo.p.stdin.flush()
        for needle in ("PSTN   ring", "PSTN   caller ID sent (FSK)",
                       "PSTN   line 1 seized (off-hook)",
                       "LINE   linectl -> sip-agent: RPID 0123456789",
                       f"SIP    gateway: INVITE sip:{number}@", f"SIP    {me}: 200 OK (INVITE)",
                       "LINE   sip-agent -> linectl: CONNECTED"):
            demo.wait_for(needle, timeout=30, read=live_text(mark))
        demo.p.stdin.write(b"hangup\n")
        demo.p.stdin.flush()
        finish(answer, timeout=20)  # the gateway's BYE came and was answered
        for needle in ("PSTN   busy tone from the exchange", "SIP    gateway: BYE",
                       "PSTN   line 1 released (on-hook)"):
            demo.wait_for(needle, timeout=10, read=live_text(mark))

        programs = family(demo.p.pid)
        names = {name for _, name in programs.values()}
        assert {"kamailio", "sip-agent", "linectl", "linesim", "mgsim"} <= names, programs
        if ending == "quit":
            demo.p.stdin.write(b"quit\n")
            demo.p.stdin.close()
        else:
            # the end of the commands ends nothing
            demo.p.stdin.close()
            time.sleep(1)
            assert demo.p.poll() is None, demo.text()[-3000:]
            os.kill(demo.p.pid, signal.SIGTERM)
        assert demo.p.wait(timeout=30) == 0, demo.text()[-3000:]
        assert "Traceback" not in demo.text(), demo.text()[-3000:]
        assert still_running(programs) == []
        assert processes_under(root) == []
    finally:
        demo.stop()
        subprocess.run(["rm", "-rf", root])
