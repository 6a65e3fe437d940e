"""Calls from the PSTN line to the SIP phone, through the whole gateway:
linesim rings the line with an FSK caller ID; linectl answers after the
answer delay, checks the trust list or asks for the PIN as the line's
settings say, collects the number through the VoIP dial plan and hands it
to sip-agent with the caller's number; the INVITE reaches the phone through
kamailio (after the proxy's challenge) with that number; the phone answers;
the PSTN caller's hang-up (loss of loop current, or the exchange's busy
tone) gives the phone a BYE; both programs write the call record."""
import re
import time

import pytest

from gateway import Gateway, finish, header
from sipreg import have

pytestmark = pytest.mark.skipif(not (have("kamailio") and have("sipp")),
                                reason="kamailio or sipp is not installed")

CALLER = "0123456789"
KEY_CODE = {"*": 10, "#": 11}


def gateway(procs, gw_root, clock, **store):
    store.setdefault("O_L1_VOIP_ANSWER_T", "2")
    store.setdefault("L1_V_DIGIT_MAP", "2xx")
    return Gateway(procs, gw_root, clock=clock, store=store,
                   agent_args=["--cid-fw-mode", "1"]).start()


def press(gw, keys, stamp=100, gap=0.15):
    """The PSTN caller presses keys, one DSP key record each."""
    for i, k in enumerate(keys):
        gw.sim.key(0, KEY_CODE[k] if k in KEY_CODE else int(k), stamp=stamp + 40 * i)
        time.sleep(gap)


def answered_by_linectl(gw):
    """Waits for the line's seizure (the answer); cancels the rest of the
    ringing as the exchange does; gives the seizure's record."""
    seize = gw.seized(timeout=15)
    gw.sim.cancel(0)
    return seize


def hang_up(gw, how):
    if how == "loop_loss":
        gw.sim.plug(0, False)
    else:
        gw.busy_tone(0)


def invite_of(msgs):
    invites = msgs.received("INVITE ")
    assert invites, msgs.firsts()
    return invites[0]


def assert_caller_number(invite):
    assert f"sip:{CALLER}@" in header(invite, "From"), invite
    rpid = header(invite, "Remote-Party-ID")
    assert rpid and CALLER in rpid, invite


def assert_media_enabled(gw, fmt="alaw"):
    reqs = gw.mg.requests()
    conn = [r for r in reqs if r["req"] == "open_channel"][-1]["conn"]
    mine = [r for r in reqs if r["conn"] == conn]
    fmts = {r["ci"]["fmt"]["name"] for r in mine if r["req"] == "set_channel_info" and r["ci"]["fmt"]}
    assert fmt in fmts and not fmts - {fmt, "rfc2833"}, mine
    assert any(r["req"] == "set_channel_enable" for r in mine), mine


@pytest.mark.parametrize("how", ["loop_loss", "busy_tone"])
def test_pstn_caller_dials_the_phone_and_hangs_up(procs, gw_root, clock, how):
    gw = gateway(procs, gw_root, clock)
    answer = gw.phone.answer(ring_ms=800)
    t_ring = time.time()
    gw.ring(0, number=CALLER, name="Ann")
    seize = answered_by_linectl(gw)
    t_seize = time.time()
    # the answer delay (2 s) after the ringing qualified
    assert 2.0 <= t_seize - t_ring <= 4.0, t_seize - t_ring
    gw.wait_word_from_line("hd")
    gw.wait_line_word("dl")  # sip-agent's dial tone reached the line
    press(gw, "200")
    # the caller's number, then the number the plan completed
    gw.wait_word_from_line(f"RPID {CALLER}")
    gw.wait_word_from_line("200")
    sent = gw.words_from_line()
    assert sent.index(f"RPID {CALLER}") < len(sent) - 1 - sent[::-1].index("200")
    gw.proxy.wait_for("ROUTE INVITE to 200")
    gw.wait_line_word("CONNECTED", timeout=10)
    time.sleep(1.0)
    hang_up(gw, how)
    msgs = finish(answer)
    invite = invite_of(msgs)
    assert_caller_number(invite)
    assert "m=audio" in invite
    assert msgs.received("BYE "), msgs.firsts()
    assert_media_enabled(gw)
    gw.released(after=seize["t"])
    word = gw.wait_line_word("CDR O 200")
    m = re.match(r'CDR O 200 "[^"]*" (\d+) (\d+)$', word)
    assert m and 0 <= int(m.group(2)) <= 5, word
    assert "send msg:CDR O 200" in gw.agent.text()
    # the proxy challenged the gateway's INVITE, which came again with credentials
    assert gw.proxy.count("CHALLENGE INVITE") >= 1
    gw.alive()


def test_trusted_caller_goes_to_the_predefined_number(procs, gw_root, clock):
    gw = gateway(procs, gw_root, clock, L1_FW2VOIP_AUTH_MODE="TRUSTLIST",
                 L1_PSTN_TRUST_NUM_1=CALLER, L1_FW_NUM_TO_VOIP="200")
    answer = gw.phone.answer(ring_ms=300)
    gw.ring(0, number=CALLER, cycles=4)
    # forwarded while the line still rings: "RPID", "hd", the number
    gw.wait_word_from_line("200", timeout=15)
    assert gw.words_from_line()[-3:] == [f"RPID {CALLER}", "hd", "200"]
    # the line is taken when the phone answers
    seize = gw.seized(timeout=10)
    gw.sim.cancel(0)
    gw.wait_line_word("CONNECTED")
    time.sleep(0.5)
    hang_up(gw, "busy_tone")
    msgs = finish(answer)
    assert_caller_number(invite_of(msgs))
    assert msgs.received("BYE ")
    gw.released(after=seize["t"])
    gw.alive()


def test_caller_keys_the_pin_then_dials(procs, gw_root, clock):
    gw = gateway(procs, gw_root, clock, L1_FW2VOIP_AUTH_MODE="PASSWD",
                 L1_FW_TO_VOIP_PASSWD="4321", IVR_ENABLE="0")
    answer = gw.phone.answer(ring_ms=300, answered=None)
    gw.ring(0, number=CALLER)
    seize = answered_by_linectl(gw)
    gw.wait_line_word("dl")
    # the password tone, a second after the dial tone word
    gw.sim.wait_record(dev="vpdspctl0", op="tone", value=0x80000006, timeout=5)
    press(gw, "4321#")
    press(gw, "200", stamp=1000)
    gw.proxy.wait_for("ROUTE INVITE to 200", timeout=10)
    gw.wait_line_word("CONNECTED", timeout=10)
    hang_up(gw, "loop_loss")
    msgs = finish(answer)
    assert_caller_number(invite_of(msgs))
    # the PIN went nowhere but linectl, and into no log
    for log in (gw.proxy.text(), gw.agent.text(), gw.lc.text()):
        assert not re.search(r"\b4321\b", log)
    gw.released(after=seize["t"])
    gw.alive()
