"""The line state machine of the real sip-agent, seen from the line
controller: the words the line sends in each dialect when the handset is
lifted and put down, while registered or not, in peer-to-peer mode, on a
PSTN line failure, on logout and login; and, with sipp as the far end and
mgsim as the media daemon, the progress of the line's own calls (ring-back,
answer, refusals with their texts and records, the caller-drop timer, the
30 s way back to idle) and of incoming calls (caller ID, ringing, answer,
rejection, the no-answer 408). Long timers are stepped with the test clock."""
import re
import socket
import time

import pytest

from callworld import Line, dialect_args, state
from conftest import free_udp_port
from sipreg import Sipp, agent_port, agent_store, have

pytestmark = pytest.mark.skipif(not have("sipp"), reason="sipp is not installed")


def registered_word(dialect):
    return {"default": "SVRD0", "oldui": "LOGIN", "newui": "info-type: REGISTER*"}[dialect]


def wait_word(lc, word, timeout=10.0):
    if word.endswith("*"):
        needle = word[:-1]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(needle in w for w in lc.words()):
                return
            time.sleep(0.05)
        raise AssertionError(f"{needle!r} not received: {lc.words()!r}")
    lc.wait_for(word, timeout=timeout)


def start_registered(procs, gw_root, loopback, controller, dialect="default", extra=(),
                     scenario="register_ok.xml", **keys):
    """sip-agent with one account registering at a sipp registrar; returns
    (line, sipp) once the line is idle and registered."""
    port = free_udp_port(loopback)
    sipp = Sipp(gw_root, scenario, loopback, port, timeout=60)
    gw_root.set_store(**agent_store(f"{loopback}:{port}", agent_port(),
                                    [(None, [("100", "100")], 3600)], **keys))
    agent = procs.start("sip-agent", ["--syscfg", *dialect_args(dialect), *extra])
    wait_word(controller, registered_word(dialect))
    time.sleep(0.3)
    return Line(controller, agent), sipp


def start_at_once(procs, gw_root, peer, controller, sim, **keys):
    """sip-agent whose account counts as registered without a REGISTER
    (expiry 0), with `peer` ("host:port") as its server: the far end of the
    line's calls. Returns the line once it is idle and linked to the media
    daemon `sim` (the link comes up 1 s after the start; a call placed
    before cannot open its media)."""
    gw_root.set_store(**agent_store(peer, agent_port(), [(None, [("100", "100")], 0)], **keys))
    agent = procs.start("sip-agent", ["--syscfg"])
    controller.wait_for("SVRD0", timeout=10)
    sim.wait_record(lambda r: r.get("req") == "info")
    time.sleep(0.3)
    return Line(controller, agent)


# --- off hook and on hook --------------------------------------------------------

OFFHOOK_ROWS = [
    # dialect, words on "hd", words on "hu"
    ("default", ["dial", "dl"], ["ss", "idle", "SCRI", "LED:OFF"]),
    ("oldui", ["dl"], []),
    ("newui", [state("DIAL")], [state("IDLE", "pending: \n")]),
]


@pytest.mark.parametrize("dialect,hd,hu", OFFHOOK_ROWS, ids=[r[0] for r in OFFHOOK_ROWS])
def test_registered_line_gives_dial_tone_and_goes_idle_again(gw_root, procs, loopback, controller,
                                                             dialect, hd, hu):
    line, sipp = start_registered(procs, gw_root, loopback, controller, dialect)
    try:
        line.send("hd")
        line.expect(hd)
        line.send("hu")
        line.expect(hu)
    finally:
        sipp.stop()


NOT_REGISTERED_ROWS = [
    ("default", ["idle", "bz"]),
    ("oldui", ["hu"]),
    ("newui", [state("DIAL-ERROR", "reason: NOT LOGIN\n")]),
]


@pytest.mark.parametrize("dialect,hd", NOT_REGISTERED_ROWS, ids=[r[0] for r in NOT_REGISTERED_ROWS])
def test_unregistered_line_gives_busy_tone(gw_root, procs, loopback, controller, dialect, hd):
    # A registrar that never answers: the line stays in IDLE-ERROR.
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind((loopback, 0))
    try:
        gw_root.set_store(**agent_store(f"{loopback}:{silent.getsockname()[1]}", agent_port(),
                                        [(None, [("100", "100")], 3600)]))
        agent = procs.start("sip-agent", ["--syscfg", *dialect_args(dialect)])
        agent.wait_for("linked to")
        time.sleep(0.5)
        line = Line(controller, agent)
        line.send("hd")
        line.expect(hd)
    finally:
        silent.close()


def test_peer_to_peer_line_dials_without_registration(gw_root, procs, controller, sim):
    agent = procs.start("sip-agent", ["--p2p", "-u", "100", "--lport", str(free_udp_port())])
    controller.wait_for("SVRD2")
    line = Line(controller, agent)
    line.send("hd")
    line.expect(["dial", "dl"])
    line.send("hu")
    line.expect(["ss", "idle", "SCRI", "LED:OFF"])


def test_pstn_line_failure_and_its_return(gw_root, procs, loopback, controller):
    line, sipp = start_registered(procs, gw_root, loopback, controller)
    try:
        line.send("HWF")
        line.quiet()
        line.send("hd")  # HW-FAIL: off hook as if unregistered
        line.expect(["idle", "bz"])
        line.send("hu")
        line.expect(["ss", "idle", "SCRI", "LED:OFF"])  # DIAL-ERROR back to IDLE-ERROR
        line.send("HWF")
        line.send("HWS")
        line.quiet()
    finally:
        sipp.stop()


def test_logout_unregisters_and_login_registers_again(gw_root, procs, loopback, controller):
    line, sipp = start_registered(procs, gw_root, loopback, controller, scenario="line_logout.xml")
    try:
        line.send(":logout")
        controller.wait_for("logout", start=line.mark)
        line.send("hd")  # LOGOUT waits for ":login" alone
        line.quiet()
        line.send(":login")
        line.expect(["login", "SVRD0", "SVRD0"])
        assert sipp.wait(10) == 0, sipp.errors()
        registers = sipp.received("REGISTER")
        assert len(registers) == 3
        assert re.search(r"^Expires: 0", registers[1], re.M) or ";expires=0" in registers[1]
        line.send("hd")
        line.expect(["dial", "dl"])
    finally:
        sipp.stop()


# --- the line's own calls (sipp as the called party) ---------------------------------

@pytest.fixture
def callee(loopback):
    return loopback, free_udp_port(loopback)


def dial(line, number):
    line.send("hd")
    line.expect(["dial", "dl"])
    line.send(number)


def test_answered_call_connects(gw_root, procs, callee, controller, sim):
    host, port = callee
    sipp = Sipp(gw_root, "line_callee_answer.xml", host, port, timeout=30)
    try:
        line = start_at_once(procs, gw_root, f"{host}:{port}", controller, sim)
        dial(line, "1002#")
        line.expect(["T_OB_DTMF 0", "ss", "display CONNECTING 1002", "wt",
                     "ss", "callstate 1002,,0", "SCRI", "LED:OFF", "CONNECTED"])
        assert sipp.wait(10) == 0, sipp.errors()
        invite = sipp.received("INVITE")[0]
        assert re.search(r"^INVITE sip:1002@", invite, re.M), invite
        assert len(sipp.received("ACK")) == 1
    finally:
        sipp.stop()


def test_pound_is_cut_at_its_last_occurrence(gw_root, procs, callee, controller, sim):
    host, port = callee
    sipp = Sipp(gw_root, "line_callee_answer.xml", host, port, timeout=30)
    try:
        line = start_at_once(procs, gw_root, f"{host}:{port}", controller, sim)
        dial(line, "1#2#")
        assert sipp.wait(10) == 0, sipp.errors()
        invite = sipp.received("INVITE")[0]
        assert re.search(r"^INVITE sip:1(#|%23)2@", invite, re.M), invite
    finally:
        sipp.stop()


RING = """<send>
    <![CDATA[
SIP/2.0 180 Ringing
[last_Via:]
[last_From:]
[last_To:];tag=[pid]CALLEE[call_number]
[last_Call-ID:]
[last_CSeq:]
Contact: <sip:1002@[local_ip]:[local_port]>
Content-Length: 0

    ]]>
  </send>
  <pause milliseconds="300" />"""

BUSY_ROWS = [
    # status, reason, display text
    (486, "Busy Here", "LINE BUSY"),
    (404, "Not Found", "VACANT NUMBER"),
    (408, "Request Timeout", "NO ANSWER"),
    (484, "Address Incomplete", "PARTIAL DIAL"),
]
CDR = 'CDR O 1002 "" 0 0'


@pytest.mark.parametrize("ring", [False, True], ids=["dialing", "remote_ringing"])
@pytest.mark.parametrize("status,reason,text", BUSY_ROWS, ids=[str(r[0]) for r in BUSY_ROWS])
def test_refused_call_shows_its_text_then_idles_after_30s(gw_root, procs, callee, controller, sim,
                                                         clock, status, reason, text, ring):
    host, port = callee
    sipp = Sipp(gw_root, "line_callee_status.xml", host, port, timeout=30,
                fill={"RING": RING if ring else "", "STATUS": status, "REASON": reason})
    try:
        line = start_at_once(procs, gw_root, f"{host}:{port}", controller, sim)
        dial(line, "1002#")
        # The refusal follows at once: the words come as one run.
        placed = ["T_OB_DTMF 0", "ss", "display CONNECTING 1002"]
        if ring:
            # REMOTE-RINGING: the tone first, then the text.
            line.expect(placed + ["wt", "bz", f"display {text}", CDR])
        else:
            line.expect(placed + [f"display {text}", "bz", CDR])
        assert sipp.wait(10) == 0, sipp.errors()
        # Real time has passed since the failure armed the 30 s timer (sipp's
        # end included): 28 s more leave it short, 3 s more pass it.
        clock.step(28)
        line.quiet(0.3)
        clock.step(3)
        line.expect(["idle", "SCRI", "LED:OFF"])
    finally:
        sipp.stop()


def test_caller_drop_timer_ends_a_call_that_rings_too_long(gw_root, procs, callee, controller, sim,
                                                          clock):
    host, port = callee
    sipp = Sipp(gw_root, "line_callee_ringing.xml", host, port, timeout=60)
    try:
        line = start_at_once(procs, gw_root, f"{host}:{port}", controller, sim,
                             CALLEE_UNANSWER_EXP="20")
        dial(line, "1002#")
        line.expect(["T_OB_DTMF 0", "ss", "display CONNECTING 1002", "wt"])
        # About a second of real time has passed since the 180 armed the
        # timer: 18 s more leave it short of its 20 s, 2.5 s more pass them.
        clock.step(18)
        line.quiet(0.3)
        clock.step(2.5)
        line.expect(["display CALL END", "bz", CDR])
        assert sipp.wait(10) == 0, sipp.errors()  # CANCEL, 487, ACK
        clock.step(30.5)
        line.expect(["idle", "SCRI", "LED:OFF"])
    finally:
        sipp.stop()


def test_no_caller_drop_below_16s(gw_root, procs, callee, controller, sim, clock):
    host, port = callee
    sipp = Sipp(gw_root, "line_callee_ringing.xml", host, port, timeout=60)
    try:
        line = start_at_once(procs, gw_root, f"{host}:{port}", controller, sim,
                             CALLEE_UNANSWER_EXP="15")
        dial(line, "1002#")
        line.expect(["T_OB_DTMF 0", "ss", "display CONNECTING 1002", "wt"])
        clock.step(60)
        line.quiet(0.5)
        line.send("hu")
        line.expect(["idle", "SCRI", "LED:OFF", CDR])
        assert sipp.wait(10) == 0, sipp.errors()
    finally:
        sipp.stop()


# --- incoming calls (sipp as the caller) ------------------------------------------

ACK_2XX = """<send>
    <![CDATA[
ACK sip:[service]@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: "Alice" <sip:1001@[local_ip]:[local_port]>;tag=[pid]CALLER[call_number]
To: <sip:[service]@[remote_ip]:[remote_port]>[peer_tag_param]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

    ]]>
  </send>"""

ACK_FAILURE = """<send>
    <![CDATA[
ACK sip:[service]@[remote_ip]:[remote_port] SIP/2.0
[last_Via:]
From: "Alice" <sip:1001@[local_ip]:[local_port]>;tag=[pid]CALLER[call_number]
To: <sip:[service]@[remote_ip]:[remote_port]>[peer_tag_param]
Call-ID: [call_id]
CSeq: 1 ACK
Max-Forwards: 70
Content-Length: 0

    ]]>
  </send>"""


def call_in(gw_root, loopback, line, final, sim):
    """sipp calls the line's number 100 once the line is linked to the media
    daemon `sim` (a call before that has no media and is refused); returns
    it once the line rings."""
    sim.wait_record(lambda r: r.get("req") == "info")
    agent_addr = re.search(r"SIP_LOCAL_PORT=(\d+)", gw_root.read("etc/syscfg")).group(1)
    port = free_udp_port(loopback)
    ack = ACK_2XX if final == 200 else ACK_FAILURE
    sipp = Sipp(gw_root, "line_caller.xml", loopback, port, timeout=60, name="caller",
                fill={"FINAL": final, "ACK": ack},
                extra=["-s", "100", f"127.0.0.1:{agent_addr}"])
    line.expect(["T_OB_DTMF 0", "ci(1001,Alice)", "rg1"])
    return sipp


@pytest.fixture
def peer(loopback):
    """A server address for the account that no test talks to."""
    return f"{loopback}:{free_udp_port(loopback)}"


def test_incoming_call_rings_and_is_answered(gw_root, procs, loopback, peer, controller, sim):
    line = start_at_once(procs, gw_root, peer, controller, sim)
    sipp = call_in(gw_root, loopback, line, 200, sim)
    try:
        line.send("hd")
        line.expect(["ss", "CONNECTED", "callstate 1001,Alice,0", "SCRI", "LED:OFF"])
        assert sipp.wait(10) == 0, sipp.errors()
        ok = [m for m in re.split(r"-{10,}.*\n", sipp.messages()) if "SIP/2.0 200 OK" in m]
        assert ok and "application/sdp" in ok[0], sipp.messages()
    finally:
        sipp.stop()


@pytest.mark.parametrize("word,status", [("hu", 486), ("hu 404", 404), ("DND", 480)])
def test_incoming_call_is_rejected(gw_root, procs, loopback, peer, controller, sim, word, status):
    line = start_at_once(procs, gw_root, peer, controller, sim)
    sipp = call_in(gw_root, loopback, line, status, sim)
    try:
        line.send(word)
        line.expect(["ss", "idle", "SCRI", "LED:OFF", 'CDR I 1001 "Alice" 0 0'])
        assert sipp.wait(10) == 0, sipp.errors()
    finally:
        sipp.stop()


def test_unanswered_incoming_call_gets_408_at_unanswer_exp(gw_root, procs, loopback, peer,
                                                          controller, sim, clock):
    line = start_at_once(procs, gw_root, peer, controller, sim, UNANSWER_EXP="40")
    sipp = call_in(gw_root, loopback, line, 408, sim)
    try:
        # Real seconds pass too (the call's set-up, each step's settling):
        # 38 s stepped stays short of the 40 s.
        clock.step(38)
        line.quiet(0.3)
        clock.step(2.5)
        line.expect(["ss", "idle", "SCRI", "LED:OFF", 'CDR I 1001 "Alice" 0 0'])
        assert sipp.wait(10) == 0, sipp.errors()
    finally:
        sipp.stop()
