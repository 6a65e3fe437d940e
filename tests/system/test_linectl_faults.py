"""Faults of linectl seen from outside, each against linesim with a stand-in
for sip-agent on the line's link: a VoIP caller hanging up during the PSTN
password leaves the line taking keys; a caller's identity lives exactly as
long as its ringing; the vacant-number display ends with its call; a
successful mute or gain request ends a run of DSP time-outs; an "/etc/ipin"
line that straddles a read is one line."""
import time

from lcagent import agents, store_value, wait_store, write_ipin  # noqa: F401 (agents is a fixture)
from lcagent import start_linectl as start

PREDEFINED = "5551000"


def one_line(procs, gw_root, agents, ipin=False, **store):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 1, ipin=ipin, **store)
    peer.wait_for(b"hu\n")
    peer.send("SVRD")
    time.sleep(0.2)
    peer.clear()
    return peer, sim, lc


def digits_played(sim):
    return [r["value"] for r in sim.records(dev="vpdspctl0", op="digit")]


def answer_ringing(sim):
    """Four ring records in one window: with the answer delay "0" the line
    is answered 400 ms later."""
    sim.ring(0, 1, count=4, every_ms=50)


def test_caller_hanging_up_during_the_pstn_password_leaves_keys_working(procs, gw_root, agents):
    # four lines configured: a caller ID on-hook is answered at once
    peer, sim, lc = one_line(procs, gw_root, agents, TELPORT="4", L1_FW2PSTN_AUTH_MODE="PASSWD",
                             L1_FW_TO_PSTN_PASSWD="1234")
    peer.send("ci(5551111,Bob)")
    peer.wait_for(b"hd\n", timeout=3)  # the VoIP call is answered for the password
    time.sleep(1.2)  # the password tone starts after 1 s
    peer.send("DTMF 1")
    time.sleep(0.2)
    peer.send("idle")  # the caller hangs up
    peer.wait_for(b"hu\n", timeout=3)
    time.sleep(0.3)
    peer.clear()
    # a key word from sip-agent is played on the line again ...
    peer.send("DTMF 7")
    sim.wait_record(lambda r: r["value"] == "7", dev="vpdspctl0", op="digit", timeout=3)
    # ... and keys the DSP detects are taken: caller ID keyed on-hook
    sim.keys(0, "55", every_ms=100, stamp=1000)
    peer.wait_for(b"hd\n", timeout=4)


def test_caller_id_of_a_ringing_that_stopped_is_not_given_to_the_next_caller(procs, gw_root, agents, clock):
    peer, sim, lc = one_line(procs, gw_root, agents, O_L1_VOIP_ANSWER_T="0", L1_FW_NUM_TO_VOIP=PREDEFINED)
    # the first caller's line rings too little to be answered, with caller ID
    sim.ring(0, 1, count=3, every_ms=50)
    time.sleep(0.3)
    sim.fsk(0, "sdmf", date="01151230", number="5557777777")
    lc.wait_for("num:5557777777", timeout=3)
    clock.step(6)
    lc.wait_for("PSTNReleaseCall", timeout=5)
    # the next caller has no caller ID
    answer_ringing(sim)
    peer.wait_for(PREDEFINED.encode() + b"\n", timeout=4)
    time.sleep(0.2)
    assert peer.datagrams() == [b"hd\n", PREDEFINED.encode() + b"\n"]


def test_caller_id_stays_with_a_ringing_that_is_answered(procs, gw_root, agents):
    peer, sim, lc = one_line(procs, gw_root, agents, O_L1_VOIP_ANSWER_T="1", L1_FW_NUM_TO_VOIP=PREDEFINED)
    sim.ring_cadence(0, 200, 400, 3)
    time.sleep(0.3)
    sim.fsk(0, "sdmf", date="01151230", number="5557777777")
    peer.wait_for(PREDEFINED.encode() + b"\n", timeout=4)
    assert peer.datagrams() == [b"RPID 5557777777\n", b"hd\n", PREDEFINED.encode() + b"\n"]


def prompt_data(sim):
    """The first byte of each prompt played on line 0 (hex), in order."""
    out = []
    for r in sim.records(dev="vpdsp0", op="playback"):
        if r["value"] == "start":
            frames = [f for f in sim.records(dev="vpdsp0", op="frame") if f["t"] >= r["t"]]
            if frames:
                out.append(frames[0]["data"][:2])
    return out


def test_vacant_number_of_an_earlier_call_does_not_pick_the_busy_prompt(procs, gw_root, agents):
    gw_root.write("usr/au/busy.au", "\x11" * 160)
    gw_root.write("usr/au/not_found.au", "\x22" * 160)
    peer, sim, lc = one_line(procs, gw_root, agents, O_L1_VOIP_ANSWER_T="0", L1_FW_NUM_TO_VOIP=PREDEFINED,
                             PSTN_FW_FAIL="1", IVR_ENABLE="1")
    # a forwarded call to a vacant number that the caller ends
    answer_ringing(sim)
    peer.wait_for(PREDEFINED.encode() + b"\n", timeout=3)
    peer.send("display VACANT NUMBER")
    peer.send("idle")
    peer.wait_for(b"hu\n", timeout=3)
    time.sleep(0.5)
    # the next forwarded call is answered busy
    answer_ringing(sim)
    peer.wait_for(PREDEFINED.encode() + b"\n", count=2, timeout=3)
    peer.send("bz")
    sim.wait_record(dev="vpdsp0", op="frame", timeout=3)
    assert prompt_data(sim) == ["11"], "the busy prompt, not the not-found one"


def test_vacant_number_of_the_call_picks_the_not_found_prompt(procs, gw_root, agents):
    gw_root.write("usr/au/busy.au", "\x11" * 160)
    gw_root.write("usr/au/not_found.au", "\x22" * 160)
    peer, sim, lc = one_line(procs, gw_root, agents, O_L1_VOIP_ANSWER_T="0", L1_FW_NUM_TO_VOIP=PREDEFINED,
                             PSTN_FW_FAIL="1", IVR_ENABLE="1")
    answer_ringing(sim)
    peer.wait_for(PREDEFINED.encode() + b"\n", timeout=3)
    peer.send("display VACANT NUMBER")
    peer.send("bz")
    sim.wait_record(dev="vpdsp0", op="frame", timeout=3)
    assert prompt_data(sim) == ["22"]


def test_successful_mute_and_gain_requests_end_a_run_of_time_outs(procs, gw_root, agents):
    peer, sim, lc = one_line(procs, gw_root, agents)
    peer.send("fw")  # a VoIP call for the PSTN without a number to dial
    peer.wait_for(b"hd\n", timeout=3)
    peer.send("DTMF 5")  # muted while the digit plays, unmuted 1 s later
    sim.wait_record(dev="vpdspctl0", op="digit", timeout=3)
    sim.fail("vpdspctl0", "ioctl", 0x40045601, "ETIMEDOUT", count=6)
    for _ in range(5):
        peer.send("wt")  # ring-back tone: each request times out
    time.sleep(1.5)
    unmute = [r for r in sim.records(dev="vpdspctl0", op="mute") if r["value"] == 0]
    assert unmute, "the input was unmuted"
    peer.send("wt")  # the sixth time-out, but not the sixth in a row
    time.sleep(0.8)
    assert len(sim.records(dev="vpdspctl0", op="failed")) == 6
    assert sim.records(dev="vpdspctl0", op="close") == [], "the DSPs were not reloaded"
    assert sim.state(0)["open"] == 1


def test_six_time_outs_in_a_row_close_the_dsps(procs, gw_root, agents):
    peer, sim, lc = one_line(procs, gw_root, agents)
    peer.send("fw")
    peer.wait_for(b"hd\n", timeout=3)
    sim.fail("vpdspctl0", "ioctl", 0x40045601, "ETIMEDOUT", count=6)
    for _ in range(6):
        peer.send("wt")
    sim.wait_record(dev="vpdspctl0", op="close", timeout=3)


def filler(size):
    """Lines that are no event, `size` bytes in all."""
    out = b""
    while len(out) < size:
        n = min(200, size - len(out))
        out += b"X" * (n - 1) + b"\n"
    assert len(out) == size
    return out


def test_ipin_line_straddling_a_read_is_one_line(procs, gw_root, agents):
    peer, sim, lc = one_line(procs, gw_root, agents, ipin=True)
    wait_store(gw_root, "STATUS_LINE0", "LOGIN")
    # linectl reads 1024 bytes at a time: "UNPLUG" is cut after "UNP"
    write_ipin(gw_root, filler(1021) + b"UNPLUG\n")
    wait_store(gw_root, "STATUS_LINE0", "DOWN")


def test_ipin_digits_straddling_a_read_are_all_sent(procs, gw_root, agents):
    peer, sim, lc = one_line(procs, gw_root, agents, ipin=True)
    # "D1123" is cut after "D11"
    write_ipin(gw_root, filler(1021) + b"D1123\n")
    peer.wait_for(b"3\n", timeout=3)
    time.sleep(0.3)
    assert peer.datagrams() == [b"1\n", b"2\n", b"3\n"]


def test_ipin_partial_line_waits_for_its_end(procs, gw_root, agents):
    peer, sim, lc = one_line(procs, gw_root, agents, ipin=True)
    wait_store(gw_root, "STATUS_LINE0", "LOGIN")
    write_ipin(gw_root, b"NETD")
    time.sleep(0.5)
    assert store_value(gw_root, "STATUS_LINE0") == "LOGIN"
    write_ipin(gw_root, b"OWN\n")
    wait_store(gw_root, "STATUS_LINE0", "DOWN")
