"""Connected calls of the real sip-agent, with sipp as the far ends (two
instances for transfers: the held party and the consulted party or the
target), mgsim as the media daemon and the line-controller double: hold
and retrieve, the far end's hold with music, its re-INVITEs (hold, without
SDP, an SDP that does not parse, T.38 on and off, a retransmission), the
far end's BYE with and without "auto-idle", blind transfer within the
2000 ms window, the consultation call after it and the attended transfer
with Replaces, the local conference, and the gateway as the transferee of
a received REFER (target answers, is busy before or after ringing)."""
import re
import time

import pytest

import callworld
from callworld import (Line, blocks, dialect_args, header, received, state, wait_received,
                       wait_ring)
from conftest import free_udp_port
from sipreg import Sipp, agent_port, agent_store, have

pytestmark = pytest.mark.skipif(not have("sipp"), reason="sipp is not installed")

RINGING = """<send>
    <![CDATA[
SIP/2.0 180 Ringing
[last_Via:]
[last_From:]
[last_To:];tag=[pid]callee[call_number]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

    ]]>
  </send>
  <pause milliseconds="500" />"""


def start_agent(procs, gw_root, controller, sim, server, extra=(), **keys):
    """sip-agent whose account 100 counts as registered without a REGISTER,
    with `server` ("host:port", the consulted party or target of the calls
    it places) as its proxy. The line once idle and linked to the media
    daemon `sim` (an INVITE before that finds no media), and the agent's
    port."""
    port = agent_port()
    gw_root.set_store(**agent_store(server, port, [(None, [("100", "100")], 0)], **keys))
    agent = procs.start("sip-agent", ["--syscfg", *extra])
    if "--oldui" in extra:
        controller.wait_for("LOGIN", timeout=10)
    elif "--newui" not in extra:
        controller.wait_for("SVRD0", timeout=10)
    sim.wait_record(lambda r: r.get("req") == "info")
    time.sleep(0.3)
    return Line(controller, agent), port


def call_in(gw_root, loopback, line, agent, scenario="conn_far_caller.xml", name="far", **fill):
    """sipp (`scenario`) calls number 100; the line answers. The sipp."""
    fill.setdefault("NOTIFY", "200 OK")
    sipp = Sipp(gw_root, scenario, loopback, free_udp_port(loopback), timeout=60, name=name,
                fill=fill, extra=["-s", "100", f"127.0.0.1:{agent}"])
    wait_ring(line, sipp)
    line.send("hd")
    line.settle(0.8)
    return sipp


def callee(gw_root, loopback, scenario="conn_far_callee.xml", **kw):
    """A called party on its own port; (sipp, "host:port")."""
    return callworld.callee(gw_root, loopback, scenario, **kw)


def sdp_version(msg):
    m = re.search(r"^o=\S+ \S+ (\d+) ", msg, re.M)
    return int(m.group(1)) if m else -1


def enable_modes(sim):
    """The set_channel_enable modes by media session (connection), in order."""
    modes = {}
    for r in sim.requests("set_channel_enable"):
        modes.setdefault(r["conn"], []).append(r["mode"])
    return modes


# --- hold and retrieve ------------------------------------------------------------

HOLD_ROWS = [
    ("default", ["LED:ON", "display HOLDING", "ss"]),
    ("oldui", []),
    ("newui", [state("HOLDING", "number: ")]),
]


@pytest.mark.parametrize("dialect,words", HOLD_ROWS, ids=[r[0] for r in HOLD_ROWS])
def test_hold_sends_the_hold_offer_and_disables_the_channel(gw_root, procs, loopback, controller,
                                                           sim, dialect, words):
    line, port = start_agent(procs, gw_root, controller, sim, f"{loopback}:9",
                             extra=dialect_args(dialect))
    sipp = call_in(gw_root, loopback, line, port)
    try:
        ok = [m for t, d, m in blocks(sipp) if d == "received" and m.startswith("SIP/2.0 200")][0]
        before = dict(enable_modes(sim))
        line.send(":hold")
        line.expect(words)
        hold = wait_received(sipp, "INVITE ")[0][1]
        assert re.search(r"^c=IN IP4 0\.0\.0\.0\s*$", hold, re.M), hold
        assert re.search(r"^a=sendonly\s*$", hold, re.M), hold
        assert sdp_version(hold) == sdp_version(ok) + 1, (ok, hold)
        after = enable_modes(sim)
        changed = [c for c in after if after[c] != before.get(c)]
        assert len(changed) == 1 and after[changed[0]][-1] == 0, after
    finally:
        sipp.stop()


def test_hold_twice_returns_to_the_call(gw_root, procs, loopback, controller, sim):
    line, port = start_agent(procs, gw_root, controller, sim, f"{loopback}:9")
    sipp = call_in(gw_root, loopback, line, port)
    try:
        line.send(":hold")
        line.expect(["LED:ON", "display HOLDING", "ss"])
        line.send(":hold")
        line.expect_in_order(["ss", "callstate 2002,Far,*"])
        back = wait_received(sipp, "INVITE ", count=2)[1][1]
        assert re.search(r"^a=sendrecv\s*$", back, re.M), back
        assert "0.0.0.0" not in back, back
        line.send("hu")
        assert sipp.wait(10) == 0, sipp.errors()
    finally:
        sipp.stop()


# --- the far end's re-INVITEs -------------------------------------------------------

def test_far_end_reinvites(gw_root, procs, loopback, controller, sim):
    line, port = start_agent(procs, gw_root, controller, sim, f"{loopback}:9", extra=["--t38"])
    sipp = call_in(gw_root, loopback, line, port, scenario="conn_far_reinvite.xml")
    try:
        # hold: music then held; retrieve; no SDP; T.38; the SDP that does not parse
        line.expect_in_order(["music", "held"], timeout=10)
        line.expect_in_order(["ss", "retrieved"], timeout=10)
        line.expect_in_order(["T38"], timeout=10)
        line.expect_in_order(["display CALL END"], timeout=15)
        assert sipp.wait(15) == 0, sipp.errors()
        sent = {}
        for t, d, m in blocks(sipp):
            if d == "received" and m.startswith("SIP/2.0 "):
                cseq = int(header(m, "CSeq").split()[0])
                sent.setdefault(cseq, []).append(m)
        finals = {c: [m.split("\r\n")[0].split("\n")[0] for m in ms if " 100 " not in m.split("\n")[0]]
                  for c, ms in sent.items()}
        assert finals[2] == ["SIP/2.0 200 OK"], finals  # hold
        assert finals[3] == ["SIP/2.0 200 OK"], finals  # retrieve
        offer = [m for m in sent[4] if m.startswith("SIP/2.0 200")][0]
        assert re.search(r"^m=audio \d+ RTP/AVP", offer, re.M), offer  # our fresh offer
        t38 = [m for m in sent[5] if m.startswith("SIP/2.0 200")][0]
        assert re.search(r"^m=image \d+ udptl t38", t38, re.M), t38
        audio = [m for m in sent[6] if m.startswith("SIP/2.0 200")][0]
        assert re.search(r"^m=audio ", audio, re.M), audio
        assert len(finals[7]) == 1, finals  # the retransmission was absorbed
        assert finals[8][0].startswith("SIP/2.0 400"), finals
    finally:
        sipp.stop()


# --- the far end hangs up ------------------------------------------------------------

@pytest.mark.parametrize("auto_idle", [0, 3000])
def test_far_end_bye_with_auto_idle(gw_root, procs, loopback, controller, sim, clock, auto_idle):
    extra = ["--auto-idle", str(auto_idle)] if auto_idle else []
    line, port = start_agent(procs, gw_root, controller, sim, f"{loopback}:9", extra=extra)
    sipp = call_in(gw_root, loopback, line, port, scenario="conn_far_bye.xml", AFTER=1500)
    try:
        line.expect_in_order(["bz", "display CALL END", 'CDR I 2002 "Far" *'])
        if auto_idle:
            # CALL-END for 3000 ms, then idle.
            ended = time.monotonic()
            line.expect(["idle", "SCRI", "LED:OFF"], timeout=6)
            assert 2.5 <= time.monotonic() - ended <= 4.5
        else:
            assert sipp.wait(10) == 0, sipp.errors()
            clock.step(60)
            line.quiet(0.5)  # CALL-END waits for the hang-up
            line.send("hu")
            line.expect(["idle", "SCRI", "LED:OFF"])
    finally:
        sipp.stop()


# --- transfer --------------------------------------------------------------------------

def test_blind_transfer_on_hang_up_within_the_window(gw_root, procs, loopback, controller, sim):
    target, server = callee(gw_root, loopback)
    line, port = start_agent(procs, gw_root, controller, sim, server)
    held = call_in(gw_root, loopback, line, port)
    try:
        line.send(":transfer")
        line.expect(["LED:ON", "dial", "dl"])
        wait_received(held, "INVITE ")  # the hold
        line.send("2003")
        line.expect(["ss", "display HANGUP FOR BLNDXFR"])
        line.send("hu")
        refer = wait_received(held, "REFER ")[0][1]
        assert re.search(r"sip:2003@", header(refer, "Refer-to")), refer
        assert "Replaces" not in header(refer, "Refer-to"), refer
        # The NOTIFY reporting 200 makes the agent end the held call.
        assert held.wait(10) == 0, held.errors()
        time.sleep(2.5)
        assert received(target, "INVITE ") == [], "no consultation call after a blind transfer"
    finally:
        held.stop()
        target.stop()


def test_consultation_after_the_window_then_attended_transfer(gw_root, procs, loopback,
                                                              controller, sim):
    target, server = callee(gw_root, loopback)
    line, port = start_agent(procs, gw_root, controller, sim, server)
    held = call_in(gw_root, loopback, line, port)
    try:
        line.send(":transfer")
        line.expect(["LED:ON", "dial", "dl"])
        start = time.monotonic()
        line.send("2003")
        line.expect(["ss", "display HANGUP FOR BLNDXFR"])
        invite = wait_received(target, "INVITE ")[0][1]
        assert time.monotonic() - start >= 1.9  # the 2000 ms window
        line.expect_in_order(["ss", "display CONNECTING 2003"])
        line.expect_in_order(["callstate 2003,,0"])  # the consulted party answered
        line.send("hu")
        refer = wait_received(held, "REFER ")[0][1]
        refer_to = header(refer, "Refer-to")
        ok = [m for t, d, m in blocks(target) if d == "sent" and m.startswith("SIP/2.0 200")][0]
        call_id = header(invite, "Call-ID")
        to_tag = re.search(r";tag=([^;>\s]+)", header(ok, "To")).group(1)
        from_tag = re.search(r";tag=([^;>\s]+)", header(invite, "From")).group(1)
        escaped = (call_id.replace("@", "%40") + "%3Bto-tag%3D" + to_tag + "%3Bfrom-tag%3D" +
                   from_tag)
        assert f"?Replaces={escaped}" in refer_to, (refer_to, escaped)
        assert held.wait(10) == 0, held.errors()  # NOTIFY 200, then our BYE
        # 2000 ms after the transfer the session ends the consultation call.
        assert target.wait(10) == 0, target.errors()
    finally:
        held.stop()
        target.stop()


# --- local conference ----------------------------------------------------------------------

def test_local_conference_joins_both_calls(gw_root, procs, loopback, controller, sim):
    target, server = callee(gw_root, loopback)
    line, port = start_agent(procs, gw_root, controller, sim, server)
    first = call_in(gw_root, loopback, line, port)
    try:
        line.send("hf")
        line.expect(["LED:ON", "dial", "dl"])
        line.send("2003")
        line.expect_in_order(["callstate 2003,,0"])
        line.settle(0.5)
        before = enable_modes(sim)
        line.send(":conf")
        line.expect(["CONF(2003,2002)"])
        time.sleep(0.5)
        after = enable_modes(sim)
        joined = [c for c in after if after[c][len(before.get(c, [])):] == [0, 2]]
        assert len(joined) == 2, (before, after)
        wait_received(first, "INVITE ", count=2)  # the hold, then the conference re-INVITE
        line.send("hu")
        assert first.wait(10) == 0, first.errors()
        assert target.wait(10) == 0, target.errors()
    finally:
        first.stop()
        target.stop()


# --- the gateway as the transferee of a received REFER ---------------------------------------

def notify_of(referrer):
    notify = wait_received(referrer, "NOTIFY ", timeout=10)[0]
    return notify[0], notify[1]


def test_received_refer_whose_target_answers(gw_root, procs, loopback, controller, sim):
    target, server = callee(gw_root, loopback, USER="3003")
    line, port = start_agent(procs, gw_root, controller, sim, f"{loopback}:9")
    referrer = call_in(gw_root, loopback, line, port, scenario="conn_far_referrer.xml",
                       name="referrer", TARGET=f"sip:3003@{server}", WAIT=6000)
    try:
        when, notify = notify_of(referrer)
        assert header(notify, "Event") == "refer"
        assert header(notify, "Content-Type") == "message/sipfrag"
        assert notify.rstrip("\r\n").endswith("SIP/2.0 200 OK"), notify
        bye = wait_received(referrer, "BYE ", timeout=6)[0][0]
        assert 1.5 <= bye - when <= 3.0, bye - when
        assert referrer.wait(10) == 0, referrer.errors()
        line.expect_in_order(["callstate 3003,,0"])
        line.send("hu")
        assert target.wait(10) == 0, target.errors()
    finally:
        referrer.stop()
        target.stop()


@pytest.mark.parametrize("ringing", [False, True], ids=["busy_before_ringing", "busy_after_ringing"])
def test_received_refer_whose_target_is_busy(gw_root, procs, loopback, controller, sim, ringing):
    target, server = callee(gw_root, loopback, scenario="conn_far_callee_busy.xml",
                            RINGING=RINGING if ringing else "")
    line, port = start_agent(procs, gw_root, controller, sim, f"{loopback}:9")
    referrer = call_in(gw_root, loopback, line, port, scenario="conn_far_referrer.xml",
                       name="referrer", TARGET=f"sip:3003@{server}", WAIT=3000)
    try:
        when, notify = notify_of(referrer)
        assert notify.rstrip("\r\n").endswith("SIP/2.0 480 Remote Busy"), notify
        assert referrer.wait(15) == 0, referrer.errors()
        byes = received(referrer, "BYE ")
        if ringing:
            assert "REPLACE 3003" in line.lc.words()
            assert len(byes) == 1, "the call the REFER came on ends at once"
            # The line has no call left; the hang-up takes it to idle.
            line.settle(0.3)
            line.send("hu")
            line.expect_in_order(["idle"])
        else:
            assert byes == [], "the call the REFER came on stays up"
        assert target.wait(10) == 0, target.errors()
    finally:
        referrer.stop()
        target.stop()


# --- call waiting ------------------------------------------------------------------------------

def call_waits(gw_root, loopback, line, agent):
    """A second caller, 2005, while the line is in a call: the sipp, once
    the line heard of the waiting call."""
    sipp = Sipp(gw_root, "conn_far_waiting.xml", loopback, free_udp_port(loopback), timeout=60,
                name="waiting", extra=["-s", "100", f"127.0.0.1:{agent}"])
    try:
        wait_received(sipp, "SIP/2.0 180")
        line.expect_in_order(["PEND*"])
    except AssertionError:
        sipp.stop()
        raise
    return sipp


def finals(sipp, method):
    """The first lines of the final answers sipp received to its `method`."""
    return [m.split("\n")[0].strip() for t, m in received(sipp, "SIP/2.0 ")
            if header(m, "CSeq").endswith(method) and not re.match(r"SIP/2.0 1\d\d", m)]


def holds(sipp):
    """The hold re-INVITEs sipp received."""
    return [m for t, m in received(sipp, "INVITE ") if re.search(r"^a=sendonly\s*$", m, re.M)]


def test_call_waiting_keep_hold_answers_then_holds_the_waiting_call(gw_root, procs, loopback,
                                                                   controller, sim):
    line, port = start_agent(procs, gw_root, controller, sim, f"{loopback}:9",
                             extra=["--dispatch"])
    first = call_in(gw_root, loopback, line, port)
    waiting = None
    try:
        waiting = call_waits(gw_root, loopback, line, port)
        line.send("DISPATCH 1")
        wait_received(waiting, "SIP/2.0 200")
        # 100 ms later the answered call waits held; the first call goes on.
        assert len(wait_received(waiting, "INVITE ")) == 1
        assert len(holds(waiting)) == 1, waiting.messages()[-3000:]
        line.expect_in_order(["callstate 2002,Far,*"])
        assert received(first, "INVITE ") == []
        line.send("hu")
        wait_received(first, "BYE ")
        assert first.wait(10) == 0, first.errors()
    finally:
        first.stop()
        if waiting:
            waiting.stop()


def test_call_waiting_keep_reject_answers_486(gw_root, procs, loopback, controller, sim):
    line, port = start_agent(procs, gw_root, controller, sim, f"{loopback}:9",
                             extra=["--dispatch"])
    first = call_in(gw_root, loopback, line, port)
    waiting = None
    try:
        waiting = call_waits(gw_root, loopback, line, port)
        line.send("DISPATCH 2")
        assert waiting.wait(10) == 0, waiting.errors()
        assert finals(waiting, "INVITE") == ["SIP/2.0 486 Busy Here"]
        # The first call is left as it was, and ends by the hang-up.
        assert received(first, "INVITE ") == []
        line.send("hu")
        assert first.wait(10) == 0, first.errors()
    finally:
        first.stop()
        if waiting:
            waiting.stop()


@pytest.mark.parametrize("dispatch", ["4", "5"], ids=["drop_answer", "hold_answer"])
def test_call_waiting_answer_ends_or_holds_the_first_call(gw_root, procs, loopback, controller,
                                                          sim, dispatch):
    line, port = start_agent(procs, gw_root, controller, sim, f"{loopback}:9",
                             extra=["--dispatch"])
    first = call_in(gw_root, loopback, line, port)
    waiting = None
    try:
        waiting = call_waits(gw_root, loopback, line, port)
        line.send(f"DISPATCH {dispatch}")
        wait_received(waiting, "SIP/2.0 200")
        line.expect_in_order(["callstate 2005,Waiter,*"])
        if dispatch == "4":
            assert first.wait(10) == 0, first.errors()  # our BYE ended it
        else:
            wait_received(first, "INVITE ")
            assert len(holds(first)) == 1, first.messages()[-3000:]
            assert received(first, "BYE ") == []
        # The answered call is the line's: the hang-up ends it.
        line.send("hu")
        assert waiting.wait(10) == 0, waiting.errors()
        assert received(waiting, "INVITE ") == []
    finally:
        first.stop()
        if waiting:
            waiting.stop()
