"""Calls through linectl against linesim, with a stand-in for sip-agent on the
line's link: a PSTN caller dials a VoIP number that the line's dial plan and
the digit map complete and rewrite, "#", the 5 s and 15 s time-outs (the
test clock steps them), the star
command that speaks an address, and a VoIP call on the PSTN line that follows
the far end's answer and hang-up (polarity reversals, busy tone), its keys,
and "PDIAL"."""
import os
import time

import pytest

from lcagent import agents  # noqa: F401 (a fixture)
from lcagent import start_linectl as start

KEY_CODE = {"*": 10, "#": 11}


def press(sim, keys, stamp=100, gap=0.15):
    """Keys on line 0, one record each; gives the time after the last."""
    for i, k in enumerate(keys):
        sim.key(0, KEY_CODE[k] if k in KEY_CODE else int(k), stamp=stamp + 40 * i)
        time.sleep(gap)
    return time.monotonic()


def dialling(procs, gw_root, agents, **store):
    """A one-line gateway whose line was rung and answered for a PSTN caller
    who now dials: "hd" was sent and the line waits for the first key."""
    peer = agents(0)
    store.setdefault("O_L1_VOIP_ANSWER_T", "0")
    sim, lc = start(procs, gw_root, 1, **store)
    peer.wait_for(b"hu\n")
    peer.send("SVRD")
    time.sleep(0.1)
    sim.cmd("ring 0 1 4 50")  # four rings within 300 ms: answered 100 ms later
    peer.wait_for(b"hd\n")
    peer.clear()
    return peer, sim, lc


def test_number_of_the_plan_is_sent_right_after_its_last_key(procs, gw_root, agents):
    peer, sim, lc = dialling(procs, gw_root, agents, L1_V_DIGIT_MAP="9xxx")
    press(sim, "912")
    time.sleep(0.5)
    assert peer.datagrams() == []
    t_last = press(sim, "3", stamp=300, gap=0)
    t = peer.wait_for(b"9123\n", timeout=3)
    assert t - t_last < 1.5
    assert peer.datagrams() == [b"9123\n"]


def test_unknown_number_is_sent_5_s_after_the_last_key(procs, gw_root, agents, clock):
    peer, sim, lc = dialling(procs, gw_root, agents, L1_V_DIGIT_MAP="9xxx")
    press(sim, "56")
    clock.step(4.5)
    assert peer.datagrams() == []
    clock.step(0.7)
    peer.wait_for(b"56\n", timeout=3)


def test_no_first_key_within_15_s_hangs_up(procs, gw_root, agents, clock):
    peer, sim, lc = dialling(procs, gw_root, agents)
    clock.step(14.5)
    assert peer.datagrams() == []
    clock.step(0.7)
    peer.wait_for(b"hu\n", timeout=3)
    sim.wait_record(lambda r: r["value"] == 0, dev="vpdspctl0", op="hook", timeout=3)


def test_pound_sends_the_number_with_it_and_sets_the_echo_canceller(procs, gw_root, agents):
    peer, sim, lc = dialling(procs, gw_root, agents, L1_V_DIGIT_MAP="9xxx")
    t_last = press(sim, "12#")
    t = peer.wait_for(b"12#\n", timeout=3)
    assert t - t_last < 1.5
    # tail setting 16 gives the DSP the word 32
    sim.wait_record(dev="vpdspctl0", op="echo", value=32, timeout=3)


def test_digit_map_file_and_line_plan_complete_and_rewrite(procs, gw_root, agents):
    gw_root.write("tmp/digit_map", "21, 8\n")
    peer, sim, lc = dialling(procs, gw_root, agents, L1_V_DIGIT_MAP="9xxx:-9", USE_LOADED_DIGIT_MAP="1")
    t_last = press(sim, "02112345678", gap=0.1)
    t = peer.wait_for(b"02112345678\n", timeout=3)
    assert t - t_last < 1.5
    # the line's own rule after the map: completed and its 9 stripped
    peer.send("idle")
    sim.wait_record(lambda r: r["value"] == 0, dev="vpdspctl0", op="hook")
    peer.clear()
    sim.cmd("ring 0 1 4 50")
    peer.wait_for(b"hd\n")
    press(sim, "9123", stamp=1000)
    peer.wait_for(b"123\n", timeout=3)


def test_digit_map_others_could_write_is_not_used(procs, gw_root, agents):
    gw_root.write("tmp/digit_map", "21, 8\n")
    os.chmod(gw_root.file("tmp/digit_map"), 0o666)
    peer, sim, lc = dialling(procs, gw_root, agents, USE_LOADED_DIGIT_MAP="1")
    assert "/tmp/digit_map is not a regular file of root or ours" in lc.text()
    press(sim, "02112345678", gap=0.1)
    time.sleep(1.0)
    assert peer.datagrams() == []


def test_star_01_speaks_the_address_and_sends_nothing(procs, gw_root, agents):
    # the digit files of the address 1.2 in English
    files = {"1": b"\x11" * 80, "dot": b"\xdd" * 80, "2": b"\x22" * 80}
    os.makedirs(gw_root.file("usr/au/digit"), exist_ok=True)
    for name, data in files.items():
        with open(gw_root.file(f"usr/au/digit/{name}.en_US"), "wb") as f:
            f.write(data)
    peer, sim, lc = dialling(procs, gw_root, agents, LAN_PORT_DEV="eth1", **{"@eth1_ip": "1.2"})
    press(sim, "*01")
    sim.wait_record(dev="vpdsp0", op="close", timeout=5)
    frames = [r["data"] for r in sim.records(dev="vpdsp0", op="frame")]
    assert frames == [d.hex() for d in (files["1"], files["dot"], files["2"])]
    time.sleep(0.3)
    assert peer.datagrams() == []


def voip_call(procs, gw_root, agents, number="1", **store):
    """A one-line gateway that dials a VoIP call out on its PSTN line."""
    peer = agents(0)
    sim, lc = start(procs, gw_root, 1, **store)
    peer.wait_for(b"hu\n")
    peer.clear()
    peer.send("fw " + number)
    seize = sim.wait_record(lambda r: r["value"] == 1, dev="vpdspctl0", op="hook")
    return peer, sim, lc, seize


def test_early_media_answer_follows_the_reversal_after_lrvs_delay(procs, gw_root, agents):
    peer, sim, lc, _ = voip_call(procs, gw_root, agents, EARLY_MEDIA="1", LRVS_DELAY="3")
    time.sleep(1.5)
    assert peer.datagrams() == []  # no answer before the far end's
    t_rvs = time.monotonic()
    sim.reverse(0)
    t = peer.wait_for(b"hd\n", timeout=6)
    # the reversal is seen within a GPIO read and a loop sample (and its
    # 300 ms pause), then 3 s pass
    assert 3.0 <= t - t_rvs <= 4.8, t - t_rvs
    sim.reverse(0)  # the far end hangs up
    peer.wait_for(b"hu\n", count=2, timeout=4)
    sim.wait_record(lambda r: r["value"] == 0, dev="vpdspctl0", op="hook", timeout=3)
    time.sleep(0.3)
    assert peer.datagrams() == [b"hd\n", b"hu\n", b"hu\n"]


@pytest.mark.parametrize("inband,words", [("1", []), ("0", [b"5\n", b"#\n"])], ids=["in_band", "as_messages"])
def test_keys_during_a_call(procs, gw_root, agents, inband, words):
    peer, sim, lc, _ = voip_call(procs, gw_root, agents, ENDPOINT_TYPE="SIP", INBAND_DTMF=inband)
    peer.wait_for(b"hd\n", timeout=3)  # 1.2 s after seizing
    peer.clear()
    press(sim, "5#")
    time.sleep(0.5)
    assert peer.datagrams() == words


def test_busy_cadence_during_a_call_hangs_up(procs, gw_root, agents):
    peer, sim, lc, _ = voip_call(procs, gw_root, agents)
    peer.wait_for(b"hd\n", timeout=3)
    peer.clear()
    sim.busy_tone(0, 20, 20, 30, every_ms=20)
    peer.wait_for(b"hu\n", timeout=5)
    sim.wait_record(lambda r: r["value"] == 0, dev="vpdspctl0", op="hook", timeout=3)
    lc.wait_for("Busy tones is detected at line #0!!!")


def test_pdial_during_a_call_dials_the_rewritten_number(procs, gw_root, agents):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 1, O_L1_VOIP_ANSWER_T="0", L1_FW_NUM_TO_VOIP="5550000",
                    L1_P_DIGIT_MAP="9xx:-9")
    peer.wait_for(b"hu\n")
    peer.send("SVRD")
    time.sleep(0.1)
    sim.cmd("ring 0 1 4 50")
    peer.wait_for(b"5550000\n")  # forwarded to the predefined number
    peer.send("PDIAL 912")
    lc.wait_for("dial out completed!", timeout=6)
    assert [r["value"] for r in sim.records(dev="vpdspctl0", op="digit")] == ["1", "2"]
    assert "pstn dial out: 12" in lc.text()
