"""Calls from a SIP phone out on the PSTN line, through the whole gateway:
kamailio routes the phone's call for the gateway's number to sip-agent,
which rings the line in linectl; linectl seizes the PSTN line of linesim,
dials the forward number as paced DTMF and reports the answer (the answer
timer, or the far end's polarity reversal), the phone gets 200 with the SDP
answer and mgsim has the channel enabled with the negotiated codec. The
phone's BYE releases the line; the far end's hang-up (busy tone, a second
reversal, loss of loop current) sends the phone a BYE; both programs write
the call record."""
import re
import time

import pytest

from gateway import Gateway, far_end_hangs_up, finish, hang_up_after, header, keys_as_info, pause
from sipreg import have

pytestmark = pytest.mark.skipif(not (have("kamailio") and have("sipp")),
                                reason="kamailio or sipp is not installed")

FORWARD = "5551234"


def gateway(procs, gw_root, clock, agent_args=(), **store):
    store.setdefault("L1_FW_NUM_TO_PSTN", FORWARD)
    return Gateway(procs, gw_root, clock=clock, store=store, agent_args=agent_args).start()


def observe(pred, timeout=10.0, every=0.01):
    """Waits until `pred()` gives a true value; gives it and the wall time
    at which it was first seen."""
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value, time.time()
        if time.monotonic() > deadline:
            raise AssertionError("not seen in time")
        time.sleep(every)


def seizure(gw, after=0.0):
    recs = [r for r in gw.sim.records(dev="vpdspctl0", op="hook") if r["value"] == 1 and r["t"] > after]
    return recs[0] if recs else None


def proxy_time(gw, pattern, count=1):
    """The proxy's wall time of the `count`-th message matching `pattern`."""
    found = [t for t, text in gw.proxy.sip() if re.search(pattern, text)]
    assert len(found) >= count, gw.proxy.sip()
    return found[count - 1]


def mg_channel_of_call(gw):
    """The media requests of the call's session: its open, the set-up with
    the negotiated format, the enable."""
    reqs = gw.mg.requests()
    opens = [r for r in reqs if r["req"] == "open_channel"]
    assert opens, reqs
    conn = opens[-1]["conn"]
    return [r for r in reqs if r["conn"] == conn]


def assert_paced(digits, number):
    """The forward number went out as DTMF with the dial-out pacing: the
    second digit 600 ms after the first, the others 200 ms apart."""
    assert "".join(d for d, _ in digits) == number, digits
    gaps = [b - a for (_, a), (_, b) in zip(digits, digits[1:])]
    assert 450 <= gaps[0] <= 800, gaps
    assert all(120 <= g <= 400 for g in gaps[1:]), gaps


def assert_call_records(gw, agent_number, direction):
    """sip-agent sent the call record to the line and linectl logged it:
    the far end's number and name, start and duration. The duration is the
    span from the 200 to the BYE as the proxy saw them (whole seconds, and
    a busy machine may delay either end a little)."""
    word = gw.wait_line_word(f"CDR {direction} {agent_number}")
    m = re.match(rf'CDR {direction} {agent_number} "([^"]*)" (\d+) (\d+)$', word)
    assert m, word
    start, duration = int(m.group(2)), int(m.group(3))
    assert abs(start - time.time()) < 120, word
    span = proxy_time(gw, r"^BYE ") - proxy_time(gw, r"^200 OK \(INVITE\)")
    assert span - 2 <= duration <= span + 2, (word, span)
    assert f"send msg:CDR {direction} {agent_number}" in gw.agent.text()


@pytest.mark.parametrize("answer", ["timer", "reversal"])
def test_phone_call_rings_out_dials_the_forward_number_and_connects(procs, gw_root, clock, answer):
    store = {"EARLY_MEDIA": "1"} if answer == "reversal" else {}
    gw = gateway(procs, gw_root, clock, **store)
    sessions = gw.mg_sessions()
    call = gw.phone.call("100", answered=hang_up_after(5000), payloads="8 101")

    seize, t_seize = observe(lambda: seizure(gw))
    gw.wait_line_word("ci(200,")
    gw.lc.wait_for("dial out completed!", timeout=10)
    assert_paced(gw.digits(after=seize["t"]), FORWARD)
    # the first digit two first delays (1400 ms) after the seizure
    first = gw.digits(after=seize["t"])[0][1]
    assert 2500 <= first - seize["t"] <= 3300, first - seize["t"]
    if answer == "reversal":
        # no answer toward the phone before the far end's
        assert gw.proxy.count("200 OK (INVITE)") == 0
        t_rvs = time.time()
        gw.sim.reverse(0)
    msgs = finish(call)

    # the answer: "hd" 1.2 s after seizing, or after the reversal
    t_200 = proxy_time(gw, r"^200 OK \(INVITE\)")
    if answer == "timer":
        assert 1.0 <= t_200 - t_seize <= 2.5, t_200 - t_seize
    else:
        assert t_200 > t_rvs
    ok = [m for m in msgs.received("SIP/2.0 200") if "INVITE" in (header(m, "CSeq") or "")]
    assert ok and header(ok[0], "Content-Type") == "application/sdp", msgs.firsts()
    m_line = re.search(r"^m=audio (\d+) RTP/AVP ([0-9 ]+)", ok[0], re.M)
    assert m_line and m_line.group(2).split()[0] == "8", ok[0]
    assert "c=IN IP4 127.0.0.1" in ok[0]

    # mgsim: the channel set up with the codec of the answer and enabled
    reqs = mg_channel_of_call(gw)
    names = [r["req"] for r in reqs]
    assert "set_channel_info" in names and "set_channel_enable" in names, names
    # the audio format of the answer; the key events of telephone-event
    fmts = {r["ci"]["fmt"]["name"] for r in reqs if r["req"] == "set_channel_info" and r["ci"]["fmt"]}
    assert fmts == {"alaw", "rfc2833"}, reqs
    assert names.index("set_channel_enable") > names.index("set_channel_info")
    # the answer's RTP port is the one mgsim gave the channel (from 20000,
    # even); the channel sends to the address the phone offered
    assert 20000 <= int(m_line.group(1)) < 30000 and int(m_line.group(1)) % 2 == 0, ok[0]
    offer = re.search(r"^m=audio (\d+)", msgs.sent("INVITE ")[-1], re.M).group(1)
    remote = {a for r in reqs if r["req"] == "set_channel_info" for a in r["ci"]["addr"] if a}
    assert f"{gw.phone.host}:{offer}" in remote, (offer, remote)

    # the phone's BYE releases the PSTN line; the session closes
    gw.released(after=seize["t"])
    gw.wait_word_from_line("hu", count=2)  # the one of the start, then the call's
    assert_call_records(gw, "200", "I")
    deadline = time.monotonic() + 5
    while gw.mg_sessions() != sessions and time.monotonic() < deadline:
        time.sleep(0.05)
    assert gw.mg_sessions() == sessions
    gw.alive()


@pytest.mark.parametrize("hang_up", ["busy_tone", "second_reversal", "loop_loss"])
def test_far_end_hangs_up_and_the_phone_gets_bye(procs, gw_root, clock, hang_up):
    store = {"EARLY_MEDIA": "1"} if hang_up == "second_reversal" else {}
    gw = gateway(procs, gw_root, clock, **store)
    call = gw.phone.call("100", answered=far_end_hangs_up())
    seize, _ = observe(lambda: seizure(gw))
    gw.lc.wait_for("dial out completed!", timeout=10)
    if hang_up == "second_reversal":
        gw.sim.reverse(0)  # the far end answers
    gw.proxy.wait_for("200 OK (INVITE)")
    time.sleep(0.5)
    if hang_up == "busy_tone":
        gw.busy_tone(0)
    elif hang_up == "second_reversal":
        gw.sim.reverse(0)
    else:
        gw.sim.plug(0, False)
    msgs = finish(call)
    assert msgs.received("BYE "), msgs.firsts()
    gw.released(after=seize["t"])
    assert_call_records(gw, "200", "I")
    gw.alive()


def test_gateway_mode_dials_the_number_the_phone_called(procs, gw_root, clock):
    """With the option "gateway" the called number itself (a PSTN number the
    proxy sends to the gateway) is dialled on the line."""
    gw = Gateway(procs, gw_root, clock=clock, agent_args=["--gateway", "1"]).start()
    call = gw.phone.call("0612345", answered=hang_up_after(5000))
    seize, _ = observe(lambda: seizure(gw))
    gw.wait_line_word("fw0612345")
    gw.lc.wait_for("dial out completed!", timeout=10)
    assert_paced(gw.digits(after=seize["t"]), "0612345")
    finish(call)
    gw.released(after=seize["t"])
    gw.alive()


def test_voip_caller_keys_the_pstn_password_then_the_line_dials_out(procs, gw_root, clock):
    """A line that asks VoIP callers for its password answers the call at
    once without seizing; the keys arrive as INFO, and the right password
    and "#" start the dial-out."""
    gw = gateway(procs, gw_root, clock, L1_FW2PSTN_AUTH_MODE="PASSWD", L1_FW_TO_PSTN_PASSWD="2468")
    answered = keys_as_info("2468#") + pause(4500) + hang_up_after(500)
    call = gw.phone.call("100", answered=answered)
    gw.proxy.wait_for("200 OK (INVITE)")
    assert seizure(gw) is None  # answered before the line is taken
    # each key reached linectl as a "DTMF" word (its log hides the key)
    gw.wait_line_word("DTMF", count=5)
    seize, _ = observe(lambda: seizure(gw))
    gw.lc.wait_for("dial out completed!", timeout=10)
    assert "".join(d for d, _ in gw.digits(after=seize["t"])) == FORWARD
    # the keys of the password are written to neither program's log
    for log in (gw.lc.text(), gw.agent.text()):
        assert not re.search(r"DTMF [2468]|key=[2468]|Signal=[2468]", log)
    finish(call)
    gw.released(after=seize["t"])
    gw.alive()
