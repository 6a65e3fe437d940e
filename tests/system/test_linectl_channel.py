"""linectl's channels against linesim: the requests a line makes of its DSP
when it is created and when it goes off- and on-hook, the words "hu" and "hd"
on each line's link, keys and their de-duplication, caller ID keyed on-hook,
the read-error limit, and dial-out jobs with their pacing."""
import os
import re
import time

import pytest

from lcagent import agents  # noqa: F401 (a fixture)
from lcagent import start_linectl as start
from lcagent import write_ipin
from linesim import LineSim


def ctl_ops(sim, line, since=0, skip=("inputs", "event")):
    """The requests line `line` made of its control device, in order, as
    (op, value) pairs, from record number `since` on."""
    out = []
    for r in sim.records()[since:]:
        if r.get("dev") != f"vpdspctl{line}" or r.get("op") in skip:
            continue
        if r["op"] == "tone_desc":
            out.append(("tone_desc", r["number"], r["threshold"]))
        elif r["op"] == "cid_rx":
            out.append(("cid_rx", r["arg"]))
        elif r["op"] == "open":
            out.append(("open", r["result"]))
        else:
            out.append((r["op"], r.get("value")))
    return out


# Requests of a line at its creation: opening the device (busy-tone detection
# off, DTMF detection at opening then normal, the hook-relay bit), the ring
# parameter, then the on-hook sequence (relay released, detection off, DTMF
# detection into normal mode). DTMF is not in band, so normal mode is 3 + 4.
CREATE_SEQUENCE = [
    ("open", 0),
    ("tone_detect", 0),
    ("dtmf_mode", 2),
    ("dtmf_mode", 7),
    ("relay_config", 0x1 | 0x3 << 4 | 0x2 << 8),
    ("ring_param", 0x1234),
    ("hook", 0),
    ("tone_detect", 0),
    ("dtmf_mode", 2),
    ("dtmf_mode", 0),
    ("dtmf_mode", 7),
]

# Going off-hook: relay seized, busy-tone detection on with the four
# descriptors 8, 11, 10, 12 at threshold 18 and the default detector word.
HOOK_UP_SEQUENCE = [
    ("hook", 1),
    ("tone_detect", 0),
    ("tone_desc", 8, 18),
    ("tone_desc", 11, 18),
    ("tone_desc", 10, 18),
    ("tone_desc", 12, 18),
    ("tone_detect", 0xCAB8),
]

HOOK_DOWN_SEQUENCE = [
    ("hook", 0),
    ("tone_detect", 0),
    ("dtmf_mode", 2),
    ("dtmf_mode", 0),
    ("dtmf_mode", 7),
]


def test_each_line_receives_exactly_hu_at_start(procs, gw_root, agents):
    peers = [agents(i) for i in range(3)]
    sim, lc = start(procs, gw_root, 4)  # on four lines a caller ID answers at once
    for p in peers:
        p.wait_for(b"hu\n")
    time.sleep(0.5)
    assert [p.datagrams() for p in peers] == [[b"hu\n"]] * 3
    assert lc.p.poll() is None


def test_creation_makes_the_requests_in_order(procs, gw_root, agents):
    agents(0)
    sim, lc = start(procs, gw_root, 1, O_L1_OH="0x23", O_L1_RING="0x1234")
    sim.wait_record(dev="vpdspctl0", op="dtmf_mode", value=7)
    time.sleep(0.3)
    assert ctl_ops(sim, 0) == CREATE_SEQUENCE
    hook = sim.records(dev="vpdspctl0", op="hook")[0]
    # hook id 0x23: port 2, bit 3
    assert (hook["port"], hook["mask"], hook["bits"]) == (2, 1 << 3, 0)


def login(peer):
    """sip-agent reports the line registered: calls are answered toward VoIP."""
    peer.send("SVRD")
    time.sleep(0.1)


def from_first(ops, first, length):
    """The `length` requests from the first one equal to `first`."""
    assert first in ops, ops
    i = ops.index(first)
    return ops[i:i + length]


def keys(sim, line, codes, stamp0=100, step=100):
    for i, c in enumerate(codes):
        sim.key(line, c, stamp=stamp0 + i * step)


def test_keys_on_hook_become_caller_id_before_the_next_hd(procs, gw_root, agents):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 4, L1_FW_NUM_TO_VOIP="5551234")
    peer.wait_for(b"hu\n")
    login(peer)
    t0 = time.monotonic()
    keys(sim, 0, [0, 1, 2, 3, 11])
    t_last = time.monotonic()
    lc.wait_for("CID Received", timeout=5)
    t_rpid = peer.wait_for(b"RPID 0123#\n")
    # the caller ID completes 1500 ms after the last key, not before
    assert t_rpid - t_last >= 1.4
    assert t_rpid - t0 < 4.0
    time.sleep(0.3)
    words = peer.datagrams()
    assert words == [b"hu\n", b"RPID 0123#\n", b"hd\n", b"5551234\n"]
    # a key on-hook is never a key event of the line
    assert "DTMFKeyPress" not in lc.text()


def test_hook_up_and_down_make_the_requests_in_order(procs, gw_root, agents):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 4)
    peer.wait_for(b"hu\n")
    login(peer)
    sim.wait_record(dev="vpdspctl0", op="dtmf_mode", value=7)
    time.sleep(0.2)
    mark = len(sim.records())
    keys(sim, 0, [5])  # a caller ID on a 4-line board answers at once
    peer.wait_for(b"hd\n")
    time.sleep(0.3)
    ops = ctl_ops(sim, 0, mark)
    assert from_first(ops, ("hook", 1), len(HOOK_UP_SEQUENCE)) == HOOK_UP_SEQUENCE
    mark = len(sim.records())
    peer.send("idle")
    sim.wait_record(lambda r: r["value"] == 0, dev="vpdspctl0", op="hook", timeout=5)
    time.sleep(0.3)
    ops = ctl_ops(sim, 0, mark)
    assert from_first(ops, ("hook", 0), len(HOOK_DOWN_SEQUENCE)) == HOOK_DOWN_SEQUENCE
    assert peer.datagrams().count(b"hu\n") == 2


def in_use_line(procs, gw_root, agents):
    """A 4-line board whose line 0 was answered (seized) after a caller ID."""
    peer = agents(0)
    sim, lc = start(procs, gw_root, 4, DTMF_MIN_TGAP="5")
    peer.wait_for(b"hu\n")
    login(peer)
    keys(sim, 0, [9])
    peer.wait_for(b"hd\n")
    return sim, lc


def accepted_keys(lc, c):
    """Keys the line took (logged once each as "key=<c>" after handling)."""
    return len(re.findall(r"\): key=%s$" % re.escape(c), lc.text(), re.M))


# (name, first stamp, second stamp, second is dropped); with DTMF_MIN_TGAP 5
# the stamps must differ by less than 20 to repeat a key.
DEDUP_CASES = [
    ("close_stamps_repeat", 100, 115, True),
    ("stamps_at_the_gap_are_new", 100, 120, False),
    ("across_the_wrap", 65530, 10, True),
    ("equal_stamps_are_new", 200, 200, False),
]


@pytest.mark.parametrize("name,s1,s2,dropped", DEDUP_CASES, ids=[c[0] for c in DEDUP_CASES])
def test_a_key_reported_twice_is_dropped_by_its_stamps(procs, gw_root, agents, name, s1, s2, dropped):
    sim, lc = in_use_line(procs, gw_root, agents)
    before = accepted_keys(lc, "7")
    sim.key(0, 7, stamp=s1)
    sim.key(0, 7, stamp=s2)
    lc.wait_for("pre_timestamp=%d timestamp=%d" % (s1, s2), timeout=5)
    time.sleep(0.3)
    accepted = accepted_keys(lc, "7") - before
    assert accepted == (1 if dropped else 2)


def test_129_read_errors_and_a_good_read_keep_running(procs, gw_root, agents):
    agents(0)
    sim, lc = start(procs, gw_root, 2)
    time.sleep(0.3)
    sim.read_fail(0, "EIO", 129)
    time.sleep(1.0)
    assert lc.p.poll() is None
    sim.ring(1, 0)  # one good record on another line resets the count
    time.sleep(0.3)
    sim.read_fail(0, "EIO", 129)
    time.sleep(1.0)
    assert lc.p.poll() is None, lc.text()


def test_130_read_errors_over_all_lines_end_with_255(procs, gw_root, agents):
    agents(0)
    sim, lc = start(procs, gw_root, 2)
    time.sleep(0.3)
    sim.read_fail(0, "EIO", 65)
    sim.read_fail(1, "EIO", 65)
    assert lc.p.wait(timeout=10) == 255


def digit_times(sim, line):
    return [(r["value"], r["t"]) for r in sim.records(dev=f"vpdspctl{line}", op="digit")]


def test_dial_out_paces_the_digits(procs, gw_root, agents):
    peer = agents(0)
    # a single-line gateway waits 1400 ms before and after seizing
    sim, lc = start(procs, gw_root, 1)
    peer.wait_for(b"hu\n")
    mark = len(sim.records())
    peer.send("fw123")
    seize = sim.wait_record(lambda r: r["value"] == 1, dev="vpdspctl0", op="hook")
    lc.wait_for("dial out completed!", timeout=10)
    got = digit_times(sim, 0)
    assert [d for d, _ in got] == ["1", "2", "3"]
    t = [ms - seize["t"] for _, ms in got]
    # 1 at 2800 ms, 2 at 3400 ms, 3 at 3600 ms
    for have, want in zip(t, [2800, 3400, 3600]):
        assert want - 50 <= have <= want + 400, t
    assert t[1] - t[0] >= 580 and t[2] - t[1] >= 190
    assert ctl_ops(sim, 0, mark)[0] == ("hook", 1)


def test_dial_out_with_pound_key_and_a_pause(procs, gw_root, agents):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 1, DIAL_BY_POUND_KEY="1")
    peer.wait_for(b"hu\n")
    peer.send("PDIAL 1,2")
    lc.wait_for("dial out completed!", timeout=10)
    got = digit_times(sim, 0)
    assert [d for d, _ in got] == ["1", "2", "#"]
    # the comma is a 600 ms pause after the 600 ms that follow the first digit
    assert got[1][1] - got[0][1] >= 1150
    # the input is muted while digits are generated
    assert sim.records(dev="vpdspctl0", op="mute", value=1)


def test_hang_up_ends_a_running_dial_out(procs, gw_root, agents):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 1)
    peer.wait_for(b"hu\n")
    peer.send("fw123456")
    lc.wait_for("dial digit=123456")
    time.sleep(3.0)  # the first digit went out at 2.8 s
    peer.send("idle")
    lc.wait_for("dial out completed!")
    n = len(digit_times(sim, 0))
    time.sleep(1.0)
    assert len(digit_times(sim, 0)) == n < 6
    assert lc.p.poll() is None


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_device_that_went_away_is_not_polled_again(procs, gw_root, agents):
    agents(0)
    sim, lc = start(procs, gw_root, 2)
    time.sleep(0.3)
    sim.gone("vpdspctl1")
    time.sleep(0.5)
    before = cpu_seconds(lc.p.pid)
    time.sleep(2.0)
    # end of file counts once and never spins the loop
    assert cpu_seconds(lc.p.pid) - before < 0.5
    assert lc.p.poll() is None
    assert "device" in lc.text() and "closed" in lc.text()


def test_gpio_monitor_reads_every_500_ms_and_never_a_closed_group(procs, gw_root, agents):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 1)
    peer.wait_for(b"hu\n")
    time.sleep(1.6)
    reads = [r["t"] for r in sim.records(dev="vpdspctl0", op="inputs")]
    assert len(reads) >= 2
    assert all(r["selector"] == 0xA0 for r in sim.records(dev="vpdspctl0", op="inputs"))
    gaps = [b - a for a, b in zip(reads, reads[1:])]
    assert all(480 <= g <= 800 for g in gaps), gaps
    # every request times out: the line's accounting closes both groups, and
    # reloads are off, so they stay closed
    sim.fail("vpdspctl0", "ioctl", "any", "ETIMEDOUT", 40)
    peer.send("idle")
    time.sleep(0.3)
    peer.send("idle")
    sim.wait_record(dev="vpdspctl0", op="close", timeout=10)
    time.sleep(0.3)
    n = len(sim.records(dev="vpdspctl0", op="inputs"))
    time.sleep(1.5)
    assert len(sim.records(dev="vpdspctl0", op="inputs")) == n
    assert lc.p.poll() is None


def led_values(sim, pin):
    return [(r["t"], r["value"]) for r in sim.records(dev="gpio", op="led", pin=pin)]


def test_line_led_blinks_on_hook_and_is_lit_off_hook(procs, gw_root, agents):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 4, LED_BLINKING="1", O_L1_LED="9")
    peer.wait_for(b"hu\n")
    # the loop detectors' first samples after creation pause the program
    time.sleep(2.0)
    t0 = led_values(sim, 9)[-1][0]
    time.sleep(1.0)
    v = [x for x in led_values(sim, 9) if x[0] > t0]
    changes = [b for a, b in zip(v, v[1:]) if a[1] != b[1]]
    assert len(changes) >= 6, v
    gaps = [b[0] - a[0] for a, b in zip(v, v[1:])]
    assert all(80 <= g <= 250 for g in gaps), gaps
    keys(sim, 0, [4])  # answered at once after the caller ID
    sim.wait_record(lambda r: r["value"] == 1, dev="vpdspctl0", op="hook")
    time.sleep(0.3)
    n = len(led_values(sim, 9))
    time.sleep(0.6)
    v = led_values(sim, 9)
    assert len(v) == n and v[-1][1] == 0  # lit, steady
    peer.send("idle")
    time.sleep(0.6)
    assert len(led_values(sim, 9)) >= n + 3


def test_daily_reboot_when_idle_and_again_should_it_not_happen(procs, gw_root, agents, clock):
    """The first daily check comes 70 s after start; the wall clock is set so
    that it falls at 04:00 local time, and the test clock steps the 70 s."""
    agents(0)
    gw_root.write("sbin/reboot", '#!/bin/sh\necho "run $@" >> "$GW_ROOT/tmp/reboot.log"\n')
    os.chmod(gw_root.file("sbin/reboot"), 0o755)
    now = time.time()
    target = now - now % 86400 + 4 * 3600 + 20 - 70
    offset = int(target - now)
    gw_root.set_store(TELPORT="1", AUTO_REBOOT="1", REBOOT_TIME="4:00")
    sim = LineSim.start(procs, gw_root, lines=1)
    lc = procs.start("linectl", env=gw_root.env(GW_TIME_OFFSET=offset, TZ="UTC"))
    lc.wait_for("!!! FXO create: 0!!!!")
    clock.step(65)
    assert "It is time to reboot!" not in lc.text()
    clock.step(6)
    lc.wait_for("It is time to reboot!")
    log = gw_root.file("tmp/reboot.log")
    # the reboot did not happen: the retry 10 s later runs it again
    clock.step(10)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        if os.path.exists(log) and open(log).read().count("run") >= 2:
            break
        time.sleep(0.2)
    assert open(log).read() == "run \nrun \n"


def test_a_line_whose_link_cannot_be_bound_is_left_out(procs, gw_root, agents):
    peers = [agents(0), agents(2)]
    os.makedirs(gw_root.file("tmp/.ippui1"))  # a directory where the socket goes
    sim, lc = start(procs, gw_root, 4)  # on four lines a caller ID answers at once
    for p in peers:
        p.wait_for(b"hu\n")
        login(p)
    lc.wait_for("FXO callback create unsuccessfully!")
    # its DSP device was opened and is closed again; the other lines work
    sim.wait_record(dev="vpdspctl1", op="close")
    assert not sim.records(dev="vpdspctl1", op="hook")
    sim.key(1, 5, stamp=100)
    time.sleep(0.3)
    assert lc.p.poll() is None
    keys(sim, 2, [6])
    peers[1].wait_for(b"hd\n")


# Reopening after a DSP reload: the caller-ID receiver state is unknown after
# the close, so it is switched off explicitly; the line is put on-hook ("hu"
# again) and the ring parameter sent again.
REOPEN_SEQUENCE = [
    ("open", 0),
    ("tone_detect", 0),
    ("cid_rx", "0101000d0000"),
    ("dtmf_mode", 2),
    ("dtmf_mode", 7),
    ("relay_config", 0x1),
    ("hook", 0),
    ("tone_detect", 0),
    ("dtmf_mode", 2),
    ("dtmf_mode", 0),
    ("dtmf_mode", 7),
    ("ring_param", 0),
]


def test_reopened_line_is_prepared_again_and_put_on_hook(procs, gw_root, agents):
    peer = agents(0)
    ipin = gw_root.file("etc/ipin")
    os.mkfifo(ipin, 0o600)
    sim, lc = start(procs, gw_root, 1)
    peer.wait_for(b"hu\n")
    time.sleep(0.3)
    mark = len(sim.records())
    write_ipin(gw_root, b"DSP1START\n")
    sim.wait_record(lambda r: r["t"] > sim.records()[mark - 1]["t"], dev="vpdspctl0", op="ring_param")
    time.sleep(0.2)
    assert ctl_ops(sim, 0, mark, skip=("inputs", "event", "close")) == REOPEN_SEQUENCE
    assert peer.datagrams() == [b"hu\n", b"hu\n"]


def test_ring_indications_reach_the_ring_detector(procs, gw_root, agents):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 1, O_L1_VOIP_ANSWER_T="0")
    peer.wait_for(b"hu\n")
    login(peer)
    sim.cmd("ring 0 0 4 50")  # indication 0 is no ring
    time.sleep(0.8)
    assert "PSTNIncoming" not in lc.text()
    sim.cmd("ring 0 1 4 50")  # four within 300 ms qualify; answered 100 ms later
    lc.wait_for("PSTNIncoming", timeout=5)
    peer.wait_for(b"hd\n")
    # the caller-ID receiver was switched on by the first ring, off at the answer
    rx = [r["arg"] for r in sim.records(dev="vpdspctl0", op="cid_rx")]
    assert rx == ["0101000d0100", "0101000d0000"]


def sdmf(date, number, bad_sum=False):
    body = (date + number).encode()
    msg = bytes([0x04, len(body)]) + body
    return msg + bytes([(-sum(msg) + (1 if bad_sum else 0)) & 0xFF])


def test_fsk_caller_id_chunks_become_the_rpid(procs, gw_root, agents):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 4, L1_FW_NUM_TO_VOIP="100")
    peer.wait_for(b"hu\n")
    login(peer)
    msg = sdmf("01151230", "0612345678")
    sim.cid(0, 0, msg[:10])
    sim.cid(0, 1, msg[10:])
    peer.wait_for(b"RPID 0612345678\n")
    time.sleep(0.3)
    assert peer.datagrams() == [b"hu\n", b"RPID 0612345678\n", b"hd\n", b"100\n"]


def test_caller_id_chunk_longer_than_its_record_is_clamped(procs, gw_root, agents):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 4, L1_FW_NUM_TO_VOIP="100")
    peer.wait_for(b"hu\n")
    # a length byte of 250 in a record that holds 120 data bytes
    sim.cid(0, 1, b"\x04\x02" + b"1" * 118, length=250)
    time.sleep(0.5)
    assert lc.p.poll() is None
    # nothing parses from the cut message: no caller, no call
    assert peer.datagrams() == [b"hu\n"]


def test_caller_id_is_ignored_when_incoming_calls_are_disabled(procs, gw_root, agents):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 4, L1_FW_NUM_TO_VOIP="100", O_L1_DISABLE_IN="1")
    peer.wait_for(b"hu\n")
    msg = sdmf("01151230", "0612345678")
    sim.cid(0, 1, msg)
    time.sleep(0.5)
    assert peer.datagrams() == [b"hu\n"]
    assert not sim.records(dev="vpdspctl0", op="cid_rx")


def busy_words(on, off, events):
    """Sample words of a cadence of `on` ones and `off` zeros, 16 a record."""
    period = on + off
    stream = [1 if t % period < on else 0 for t in range(16 * events)]
    words = []
    for k in range(events):
        w = 0
        for i in range(16):
            w |= stream[16 * k + 15 - i] << i
        words.append(w)
    return words


def test_busy_cadence_in_the_samples_is_detected(procs, gw_root, agents):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 4)
    peer.wait_for(b"hu\n")
    login(peer)
    keys(sim, 0, [2])  # answered: the line is seized with detection on
    peer.wait_for(b"hd\n")
    for w in busy_words(20, 20, 30):
        # the four detector words of a record are taken together
        sim.busy(0, w & 0x00FF, 0, w & 0xFF00, 0)
    lc.wait_for("Busy tones is detected at line #0!!!", timeout=5)


def test_short_cadence_is_not_busy(procs, gw_root, agents):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 4)
    peer.wait_for(b"hu\n")
    login(peer)
    keys(sim, 0, [2])
    peer.wait_for(b"hd\n")
    for w in busy_words(10, 10, 30):
        sim.busy(0, w, 0, 0, 0)
    time.sleep(0.5)
    assert "Busy tones is detected" not in lc.text()


def led_changes(sim, pin, after):
    v = [x for x in led_values(sim, pin) if x[0] > after]
    return [b for a, b in zip(v, v[1:]) if a[1] != b[1]]


def last_record_time(sim):
    return sim.records()[-1]["t"]


def test_led_mode_2_blinks_until_registered_then_shows_the_hook(procs, gw_root, agents):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 2, LED_BLINKING="2", O_L1_LED="9")
    peer.wait_for(b"hu\n")
    time.sleep(1.5)  # past the loop detectors' first samples
    t0 = last_record_time(sim)
    time.sleep(0.6)
    assert len(led_changes(sim, 9, t0)) >= 4  # 100 ms blinking
    peer.send("SVRD")
    time.sleep(0.3)
    t1 = last_record_time(sim)
    time.sleep(0.6)
    v = [x for x in led_values(sim, 9) if x[0] > t1]
    assert v == []  # steady once registered
    peer.send("RSIP")  # lost again: fast blinking
    time.sleep(0.3)
    t2 = last_record_time(sim)
    time.sleep(0.6)
    assert len(led_changes(sim, 9, t2)) >= 4


def test_led_mode_1_blinks_slowly_while_registered(procs, gw_root, agents):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 2, LED_BLINKING="1", O_L1_LED="9")
    peer.wait_for(b"hu\n")
    peer.send("SVRD")
    time.sleep(1.2)
    t0 = last_record_time(sim)
    time.sleep(2.2)
    v = [x for x in led_values(sim, 9) if x[0] > t0]
    gaps = [b[0] - a[0] for a, b in zip(v, v[1:])]
    assert 1 <= len(gaps) <= 3, v
    assert all(900 <= g <= 1300 for g in gaps), gaps
