"""The failures gateway users meet, through the whole gateway: the phone
busy (the PSTN caller hears busy), no answer on the PSTN side (the phone
gets the final answer of the ringing time-out), a wrong PIN from either
side, a PSTN caller the trust list refuses, the registrar restarted during
a call (the call stays up and the registration comes back) and the media
daemon restarted between calls."""
import time

import pytest

from gateway import Gateway, far_end_hangs_up, finish, hang_up_after, keys_as_info, pause
from sipreg import have

pytestmark = pytest.mark.skipif(not (have("kamailio") and have("sipp")),
                                reason="kamailio or sipp is not installed")

CALLER = "0123456789"
FORWARD = "5551234"
KEY_CODE = {"*": 10, "#": 11}


def press(gw, keys, stamp=100, gap=0.15):
    for i, k in enumerate(keys):
        gw.sim.key(0, KEY_CODE[k] if k in KEY_CODE else int(k), stamp=stamp + 40 * i)
        time.sleep(gap)


def seizures(gw):
    return [r for r in gw.sim.records(dev="vpdspctl0", op="hook") if r["value"] == 1]


def invites_at_proxy(gw):
    return [text for _, text in gw.proxy.sip() if text.startswith("INVITE ")]


@pytest.mark.parametrize("how", ["predefined_number", "dialled"])
def test_phone_busy_the_pstn_caller_hears_busy(procs, gw_root, clock, how):
    store = {"O_L1_VOIP_ANSWER_T": "1", "L1_V_DIGIT_MAP": "2xx"}
    if how == "predefined_number":
        # the forward-fail setting: the busy prompt, then on-hook 3.5 s later
        store.update(L1_FW_NUM_TO_VOIP="200", PSTN_FW_FAIL="1", IVR_ENABLE="1")
        with open(gw_root.file("usr/au/busy.au"), "wb") as f:
            f.write(b"\xbb" * 160)
    gw = Gateway(procs, gw_root, clock=clock, store=store).start()
    busy = gw.phone.refuse(486, "Busy Here")
    gw.ring(0, number=CALLER, cycles=4)
    if how == "dialled":
        gw.seized(timeout=15)
        gw.sim.cancel(0)
        gw.wait_line_word("dl")
        press(gw, "200")
    finish(busy)
    gw.proxy.wait_for("486 Busy Here (INVITE)")
    gw.wait_line_word("bz")
    if how == "predefined_number":
        # the line is answered to play the busy prompt
        seize = gw.seized(timeout=5)
        gw.sim.cancel(0)
        gw.sim.wait_record(dev="vpdsp0", op="frame", timeout=5)
        frames = [r["data"] for r in gw.sim.records(dev="vpdsp0", op="frame")]
        assert frames[0] == "bb" * 80, frames[:2]
        clock.step(3.6)
        gw.released(after=seize["t"], timeout=5)
    else:
        gw.released(timeout=5)
    gw.alive()


def test_no_answer_on_the_pstn_side(procs, gw_root, clock):
    """The far end never answers (early media: the answer is the far end's
    reversal); after the ringing time-out the phone gets 408 and the PSTN
    line is released."""
    gw = Gateway(procs, gw_root, clock=clock,
                 store={"L1_FW_NUM_TO_PSTN": FORWARD, "EARLY_MEDIA": "1", "UNANSWER_EXP": "40"}).start()
    call = gw.phone.call_refused("100", 408)
    t_call = time.monotonic()
    seize = gw.seized(timeout=10)
    gw.lc.wait_for("dial out completed!", timeout=10)
    # 2 s before the 40 s of ringing are over: no answer yet
    clock.step(40 - (time.monotonic() - t_call) - 2)
    assert gw.proxy.count("408 Request Timeout (INVITE)") == 0
    clock.step(3)
    msgs = finish(call)
    assert msgs.received("SIP/2.0 408"), msgs.firsts()
    gw.released(after=seize["t"], timeout=5)
    word = gw.wait_line_word("CDR I 200")
    assert word.endswith(" 0 0"), word  # never answered: start and duration 0
    gw.alive()


def test_wrong_pin_of_a_pstn_caller_ends_the_call(procs, gw_root, clock):
    gw = Gateway(procs, gw_root, clock=clock, store={
        "O_L1_VOIP_ANSWER_T": "1", "L1_FW2VOIP_AUTH_MODE": "PASSWD",
        "L1_FW_TO_VOIP_PASSWD": "4321", "L1_V_DIGIT_MAP": "2xx"}).start()
    gw.ring(0, number=CALLER)
    seize = gw.seized(timeout=15)
    gw.sim.cancel(0)
    gw.wait_line_word("dl")
    gw.sim.wait_record(dev="vpdspctl0", op="tone", value=0x80000006, timeout=5)
    press(gw, "1111#")
    # the wrong-password tone, then 2 s later the call ends
    gw.sim.wait_record(dev="vpdspctl0", op="tone", value=3, timeout=5)
    time.sleep(0.3)
    assert not [r for r in gw.sim.records(dev="vpdspctl0", op="hook")
                if r["value"] == 0 and r["t"] > seize["t"]]
    clock.step(2.2)
    gw.released(after=seize["t"], timeout=5)
    gw.wait_word_from_line("hu", count=2)
    press(gw, "200", stamp=2000)  # too late: the line is on-hook
    time.sleep(0.5)
    assert invites_at_proxy(gw) == []
    gw.alive()


@pytest.mark.parametrize("keys", ["1111#", None], ids=["wrong_pin", "no_keys"])
def test_wrong_pin_of_a_voip_caller_ends_the_call(procs, gw_root, clock, keys):
    gw = Gateway(procs, gw_root, clock=clock, store={
        "L1_FW_NUM_TO_PSTN": FORWARD, "L1_FW2PSTN_AUTH_MODE": "PASSWD",
        "L1_FW_TO_PSTN_PASSWD": "2468"}).start()
    answered = (keys_as_info(keys) if keys else "") + far_end_hangs_up()
    call = gw.phone.call("100", answered=answered)
    gw.proxy.wait_for("200 OK (INVITE)")
    if keys is None:
        time.sleep(0.5)
        clock.step(15.5)  # 15 s without a key
    msgs = finish(call)
    assert msgs.received("BYE "), msgs.firsts()
    # the PSTN line was never taken
    assert seizures(gw) == []
    assert gw.digits() == []
    gw.alive()


def test_untrusted_pstn_caller_is_answered_and_dropped(procs, gw_root, clock):
    gw = Gateway(procs, gw_root, clock=clock, store={
        "O_L1_VOIP_ANSWER_T": "1", "L1_FW2VOIP_AUTH_MODE": "TRUSTLIST",
        "L1_PSTN_TRUST_NUM_1": "0111", "L1_FW_NUM_TO_VOIP": "200"}).start()
    gw.ring(0, number=CALLER)
    seize = gw.seized(timeout=15)
    gw.sim.cancel(0)
    released = gw.released(after=seize["t"], timeout=5)
    assert 150 <= released["t"] - seize["t"] <= 800, released["t"] - seize["t"]
    gw.wait_word_from_line("hu", count=2)
    time.sleep(0.5)
    assert invites_at_proxy(gw) == []
    gw.alive()


def test_registrar_restarted_during_a_call(procs, gw_root, clock):
    gw = Gateway(procs, gw_root, clock=clock, store={
        "O_L1_VOIP_ANSWER_T": "1", "L1_FW_NUM_TO_VOIP": "200"}).start()
    answer = gw.phone.answer(ring_ms=300)
    gw.ring(0, number=CALLER, cycles=4)
    seize = gw.seized(timeout=15)
    gw.sim.cancel(0)
    gw.wait_line_word("CONNECTED")

    before = [gw.proxy.count(f"REGISTERED {n}") for n in ("100", "101")]
    gw.proxy.restart()  # every binding is gone
    clock.step(31)  # the gateway's refresh, half of its 60 s
    for n, count in zip(("100", "101"), before):
        gw.proxy.wait_for(f"REGISTERED {n}", count=count + 1, timeout=10)
    # the call stayed up: no BYE, the line still taken
    time.sleep(0.5)
    assert " BYE " not in gw.proxy.current_text()
    assert gw.sim.state(0)["hook"] == 1
    assert answer.p.poll() is None

    gw.busy_tone(0)  # the PSTN caller hangs up
    msgs = finish(answer)
    assert msgs.received("BYE "), msgs.firsts()
    # the BYE went through the restarted proxy, along the call's route
    assert any(t.startswith("BYE ") for _, t in gw.proxy.sip())
    gw.released(after=seize["t"])
    gw.alive()


def test_media_daemon_restarted_between_calls(procs, gw_root, clock):
    gw = Gateway(procs, gw_root, clock=clock, store={"L1_FW_NUM_TO_PSTN": FORWARD}).start()
    call = gw.phone.call("100", answered=hang_up_after(500))
    finish(call)
    gw.released(timeout=5)

    gw.mg.proc.stop()  # the media daemon goes away and comes back
    old = gw.mg
    gw.agent.wait_for("restart mg....", timeout=5)
    time.sleep(0.5)
    gw.start_media()
    deadline = time.monotonic() + 10
    while not gw.mg.requests("info"):  # the line's hello to the new daemon
        assert time.monotonic() < deadline, gw.agent.text()[-3000:]
        time.sleep(0.1)
    call = gw.phone.call("100", answered=hang_up_after(500))
    msgs = finish(call)
    assert msgs.received("SIP/2.0 200")
    names = [r["req"] for r in gw.mg.requests()]
    assert "open_channel" in names and "set_channel_enable" in names, names
    assert old is not gw.mg
    gw.alive()
