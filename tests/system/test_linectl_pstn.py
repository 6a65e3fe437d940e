"""PSTN sensing and caller ID of the real linectl against linesim: ring
windows and the answer delay, incoming calls disabled, loss of loop current
and polarity reversals during a call, busy tone by its cadence, FSK caller
ID between the rings with the caller-ID receiver's requests, and the
hardware self test right after start-up."""
import time

import pytest

from lcagent import agents  # noqa: F401 (a fixture)
from lcagent import start_linectl as start

PREDEFINED = "5551000"


def login(peer):
    """sip-agent reports the line registered: ringing is answered toward VoIP."""
    peer.send("SVRD")
    time.sleep(0.2)


def one_line(procs, gw_root, agents, **store):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 1, **store)
    peer.wait_for(b"hu\n")
    login(peer)
    peer.clear()
    return peer, sim, lc


def hook(sim):
    return sim.state(0)["hook"]


def cid_requests(sim):
    """The caller-ID receiver requests of line 0 in order (argument bytes)."""
    return [r["arg"] for r in sim.records(dev="vpdspctl0", op="cid_rx")]


RX_ON = "0101000d0100"
RX_OFF = "0101000d0000"
RX_AFTER_MESSAGE = ["01ff00000000", "0100000d0100"]


# ---- ringing ------------------------------------------------------------------

# (answer delay setting, delay [s])
ANSWER_CASES = [("0", 0.1), ("1", 1.0)]


@pytest.mark.parametrize("setting,delay", ANSWER_CASES, ids=["zero_is_100_ms", "one_second"])
def test_four_rings_in_a_window_answer_after_the_delay(procs, gw_root, agents, setting, delay):
    peer, sim, lc = one_line(procs, gw_root, agents, O_L1_VOIP_ANSWER_T=setting)
    before = time.monotonic()
    sim.ring(0, 1, count=4, every_ms=50)
    after = time.monotonic()  # the first ring is on its way
    t_hd = peer.wait_for(b"hd\n", timeout=5)
    # the 300 ms window closes, then the delay runs; the slack above stays
    # short of what a delay of a whole second more would take
    assert t_hd - before >= 0.3 + delay - 0.05, t_hd - before
    assert t_hd - after < 0.3 + delay + 0.85, t_hd - after
    lc.wait_for("PSTNIncoming", timeout=2)
    assert sim.wait_hook(0, 1)
    # the receiver went on at the first ring and off at the answer
    assert cid_requests(sim) == [RX_ON, RX_OFF]


def test_three_rings_in_a_window_give_nothing(procs, gw_root, agents):
    peer, sim, lc = one_line(procs, gw_root, agents, O_L1_VOIP_ANSWER_T="0")
    sim.ring(0, 1, count=3, every_ms=50)
    time.sleep(1.0)
    # the count started again: three more give nothing either
    sim.ring(0, 1, count=3, every_ms=50)
    time.sleep(1.0)
    assert peer.datagrams() == []
    assert hook(sim) == 0
    assert "PSTNIncoming" not in lc.text()


def test_a_line_with_incoming_calls_disabled_rings_unanswered(procs, gw_root, agents, clock):
    peer, sim, lc = one_line(procs, gw_root, agents, O_L1_VOIP_ANSWER_T="0", O_L1_DISABLE_IN="1")
    sim.ring_cadence(0, 200, 400, 3)
    time.sleep(2.5)
    sim.fsk(0, "sdmf", date="01151230", number="5551234567")
    time.sleep(0.5)
    assert peer.datagrams() == []
    assert hook(sim) == 0
    assert "PSTNReleaseCall" not in lc.text()
    # FSK caller ID is ignored on such a line: no receiver re-arm
    assert cid_requests(sim) == [RX_ON]
    clock.step(6)
    lc.wait_for("PSTNReleaseCall", timeout=5)
    assert cid_requests(sim) == [RX_ON, RX_OFF]
    assert peer.datagrams() == []


# ---- caller ID --------------------------------------------------------------------

# (name, linesim fsk arguments, the RPID word or None)
FSK_CASES = [
    ("sdmf", dict(fmt="sdmf", date="01151230", number="5551234567"), b"RPID 5551234567\n"),
    ("sdmf_bad_checksum_is_used", dict(fmt="sdmf", date="01151230", number="5551234567", bad_sum=True),
     b"RPID 5551234567\n"),
    ("mdmf_in_chunks", dict(fmt="mdmf", date="01151230", name="ANN", number="5551234567", chunk=5),
     b"RPID 5551234567\n"),
    ("sdmf_too_short_for_its_date", dict(fmt="sdmf", date="0115", length=4), None),
]


@pytest.mark.parametrize("name,fsk,rpid", FSK_CASES, ids=[c[0] for c in FSK_CASES])
def test_fsk_caller_id_between_rings_goes_with_the_forward(procs, gw_root, agents, name, fsk, rpid):
    peer, sim, lc = one_line(procs, gw_root, agents, O_L1_VOIP_ANSWER_T="2", L1_FW_NUM_TO_VOIP=PREDEFINED)
    sim.ring_cadence(0, 200, 600, 3)
    time.sleep(0.4)
    sim.fsk(0, every_ms=10, **fsk)
    peer.wait_for(PREDEFINED.encode() + b"\n", timeout=6)
    time.sleep(0.2)
    words = [rpid] if rpid else []
    assert peer.datagrams() == words + [b"hd\n", PREDEFINED.encode() + b"\n"]
    # on at the first ring, re-armed after the message, off at the answer
    assert cid_requests(sim) == [RX_ON] + RX_AFTER_MESSAGE + [RX_OFF]
    after = sim.records(dev="vpdspctl0", op="cid_rx")[1:3]
    assert after[1]["t"] - after[0]["t"] >= 95, "100 ms between the two settings"


# ---- during a call ------------------------------------------------------------------


def voip_call(peer, sim, number="5551234"):
    """A VoIP call to the PSTN: the line is seized and the number dialled."""
    peer.send("fw" + number)
    sim.wait_record(lambda r: r["value"] == 1, dev="vpdspctl0", op="hook", timeout=5)


def test_loss_of_loop_current_for_a_second_hangs_up_once(procs, gw_root, agents):
    peer, sim, lc = one_line(procs, gw_root, agents)
    voip_call(peer, sim)
    peer.wait_for(b"hd\n", timeout=5)  # 1.2 s after seizing
    time.sleep(1.0)
    # a short drop is no loss
    sim.plug(0, False, hold_ms=250)
    time.sleep(2.0)
    assert b"hu\n" not in peer.datagrams()
    t0 = time.monotonic()
    sim.plug(0, False, hold_ms=2500)
    t_hu = peer.wait_for(b"hu\n", timeout=5)
    # five samples of 200 ms, seen through the monitor's 500 ms reads
    assert 0.75 <= t_hu - t0 < 2.0
    time.sleep(2.5)
    assert peer.datagrams().count(b"hu\n") == 1
    lc.wait_for("channel0 LineDiscnt", timeout=2)
    assert hook(sim) == 0


def monitor_reads(sim):
    """linesim times [ms] of the GPIO monitor's reads of the first DSP's inputs."""
    return [r["t"] for r in sim.records(dev="vpdspctl0", op="inputs")]


def hook_changes(sim, value):
    return [r["t"] for r in sim.records(dev="vpdspctl0", op="hook", value=value, changed=True)]


def test_short_calls_between_the_monitor_reads_never_lose_the_line(procs, gw_root, agents):
    """Calls shorter than the monitor's 500 ms each sample only the input
    word read before their seizure (no loop current then): every such call
    sees a sample or two without current. They must not add up across calls
    to the five samples of a lost line on a call that has current."""
    peer, sim, lc = one_line(procs, gw_root, agents)
    blind = 0  # successive calls that ran between two reads, past a sample
    for n in range(20):
        # seize right after a read, hang up 300 ms later: one 200 ms sample,
        # no read while seized
        reads = len(monitor_reads(sim))
        deadline = time.monotonic() + 2
        while len(monitor_reads(sim)) == reads and time.monotonic() < deadline:
            time.sleep(0.01)
        peer.send(f"fw555{n:04d}")
        assert sim.wait_hook(0, 1, timeout=2)
        time.sleep(0.3)
        assert b"hu\n" not in peer.datagrams(), f"call {n}: the line was lost: {lc.text()[-2000:]}"
        peer.send("bz")
        assert sim.wait_hook(0, 0, timeout=2)
        peer.wait_for(b"hu\n")
        up, down = hook_changes(sim, 1)[-1], hook_changes(sim, 0)[-1]
        read_while_seized = any(up < t < down for t in monitor_reads(sim))
        blind = 0 if read_while_seized or down - up < 250 else blind + 1
        peer.clear()
        if blind == 7:
            break
        time.sleep(0.2)
    assert blind == 7, "the calls did not fall between the monitor's reads"
    assert "LineDiscnt" not in lc.text()
    assert b"HWF\n" not in peer.datagrams()


def test_reversals_answer_then_drop_the_call_and_start_again_after_hanging_up(procs, gw_root, agents):
    peer, sim, lc = one_line(procs, gw_root, agents, EARLY_MEDIA="1")
    voip_call(peer, sim)
    time.sleep(1.5)
    assert peer.datagrams() == [], "with early media the answer waits for the reversal"
    t0 = time.monotonic()
    sim.reverse(0)
    t_hd = peer.wait_for(b"hd\n", timeout=5)
    assert t_hd - t0 < 1.5
    time.sleep(0.5)
    sim.reverse(0)
    peer.wait_for(b"hu\n", count=2, timeout=5)
    lc.wait_for("channel0 PSTNCallDrop", timeout=2)
    assert hook(sim) == 0
    # after the on-hook sequence the next reversal is again the answer
    peer.clear()
    voip_call(peer, sim, "5559876")
    time.sleep(1.0)
    sim.reverse(0)
    peer.wait_for(b"hd\n", timeout=5)
    time.sleep(0.5)
    assert peer.datagrams() == [b"hd\n"]


# (name, on samples, off samples, hangs up)
BUSY_CASES = [("busy_20_20", 20, 20, True), ("runs_too_short_10_10", 10, 10, False)]


@pytest.mark.parametrize("name,on,off,hangs_up", BUSY_CASES, ids=[c[0] for c in BUSY_CASES])
def test_busy_tone_cadence_hangs_up_the_call(procs, gw_root, agents, name, on, off, hangs_up):
    peer, sim, lc = one_line(procs, gw_root, agents)
    voip_call(peer, sim)
    peer.wait_for(b"hd\n", timeout=5)
    # 30 records of 16 samples, 20 ms apart
    sim.busy_tone(0, on, off, 30, every_ms=20)
    time.sleep(1.5)
    assert ("Busy tones is detected at line #0!!!" in lc.text()) == hangs_up
    assert (b"hu\n" in peer.datagrams()) == hangs_up
    assert hook(sim) == (0 if hangs_up else 1)


# ---- start-up -----------------------------------------------------------------------


def test_self_test_right_after_start_up_finds_the_line(procs, gw_root, agents):
    """The DSP input words read 0 until the GPIO monitor's first read; the
    loop detector must not take them as a reversal and then a line loss
    (logged on every line, and able to fail a self test started at once)."""
    peer = agents(0)
    agents(1)
    sim, lc = start(procs, gw_root, 2, ENDPOINT_TYPE="SIP")
    peer.send("SVRD0")
    t0 = time.monotonic()
    t_hws = peer.wait_for(b"HWS\n", timeout=8)
    # 1 s after the registration the line is seized, 3 s later it passes
    assert 3.8 <= t_hws - t0 < 5.5
    assert b"HWF\n" not in peer.datagrams()
    assert "LineDiscnt" not in lc.text()
