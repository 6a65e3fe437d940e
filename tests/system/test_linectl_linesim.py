"""linesim on its own: the device packets, the line model, the event records
it sends on request, the cues that fail requests and reads, and its record."""
import errno
import struct
import time

import pytest

from linesim import DevClient, LineSim, mdmf, sdmf

TONE = 0x40045601
DTMF = 0x40045603
HOOK_SET = 0x40045647
INPUTS = 0x40045652


def word(v):
    return struct.pack("<I", v)


def inputs(dev):
    result, err, back = dev.ioctl(INPUTS, struct.pack("<HH", 0xA0, 0))
    assert result == 0
    return struct.unpack("<HH", back)[1]


def test_requests_are_answered_and_recorded_in_time_order(procs, gw_root):
    sim = LineSim.start(procs, gw_root, lines=2)
    dev = DevClient(gw_root, "vpdspctl1")
    assert dev.ioctl(TONE, word(2))[0] == 0
    assert dev.ioctl(0x4004560A, word(0x1A1))[0] == 0
    tone = sim.wait_record(op="tone", line=1)
    gain = sim.wait_record(op="gain", line=1)
    assert tone["value"] == 2
    assert gain["value"] == -95
    assert tone["t"] <= gain["t"]
    dev.close()
    sim.wait_record(op="close", dev="vpdspctl1")


def test_line_model_gives_the_input_word(procs, gw_root):
    LineSim.start(procs, gw_root, lines=8)
    d0 = DevClient(gw_root, "vpdspctl0")
    d5 = DevClient(gw_root, "vpdspctl5")
    # lines 4..7 hang on the second DSP: line 5 is its second pair of bits
    assert inputs(d0) == 0xFF and inputs(d5) == 0xFF
    assert d5.ioctl(HOOK_SET, struct.pack("<HHHH", 0, 1, 1, 0))[0] == 0
    assert inputs(d5) == 0xFF & ~(1 << 3), "seized line 5: P (bit 3) low"
    assert inputs(d0) == 0xFF, "the first DSP's word does not change"
    assert d5.ioctl(HOOK_SET, struct.pack("<HHHH", 0, 1, 0, 0))[0] == 0
    assert inputs(d5) == 0xFF


def test_ring_burst_and_keys_arrive_as_event_records(procs, gw_root):
    sim = LineSim.start(procs, gw_root, lines=1)
    dev = DevClient(gw_root, "vpdspctl0")
    assert sim.ring(0, 1, count=4, every_ms=50) == 1
    stamps = []
    for _ in range(4):
        kind, rec = dev.event()
        assert kind == "E" and rec[0] == 0xEF and rec[8] == 1
        stamps.append(time.monotonic())
    assert stamps[-1] - stamps[0] >= 0.12
    sim.key(0, 11, stamp=300)
    kind, rec = dev.event()
    assert rec[0] == 0xEA and rec[6] == 11 and struct.unpack("<H", rec[4:6])[0] == 300
    sim.cid(0, 1, b"\x04\x02\x01\x02")
    kind, rec = dev.event()
    assert rec[0] == 0xE8 and rec[6] == 4 and rec[7] == 1 and rec[8:12] == b"\x04\x02\x01\x02"


def test_key_sequence(procs, gw_root):
    sim = LineSim.start(procs, gw_root, lines=1)
    dev = DevClient(gw_root, "vpdspctl0")
    assert sim.keys(0, "1*#0", every_ms=20, stamp=65500) == 4
    got = []
    for _ in range(4):
        kind, rec = dev.event()
        got.append((rec[0], rec[6], struct.unpack("<H", rec[4:6])[0]))
    assert got == [(0xEA, 1, 65500), (0xEA, 10, 4), (0xEA, 11, 44), (0xEA, 0, 84)]
    with pytest.raises(AssertionError):
        sim.keys(0, "12a")


def test_busy_tone_cadence_as_sample_words(procs, gw_root):
    sim = LineSim.start(procs, gw_root, lines=1)
    dev = DevClient(gw_root, "vpdspctl0")
    assert sim.busy_tone(0, 20, 20, 5) == 5
    bits = []
    for _ in range(5):
        kind, rec = dev.event()
        assert rec[0] == 0xE2
        w = struct.unpack("<H", rec[6:8])[0]
        bits += [(w >> i) & 1 for i in range(15, -1, -1)]  # oldest first
    assert bits == ([1] * 20 + [0] * 20) * 2


def test_caller_id_messages_in_chunks(procs, gw_root):
    sim = LineSim.start(procs, gw_root, lines=1)
    dev = DevClient(gw_root, "vpdspctl0")
    msg = sdmf("01151230", "5551234567")
    assert len(msg) == 18 + 3 and sum(msg) % 256 == 0
    long_msg = mdmf([(1, b"01151230"), (7, b"Ann" * 40), (2, b"5551234567")])
    sim.cid_message(0, long_msg, chunk=100)
    got = b""
    flags = []
    while not flags or flags[-1] == 0:
        kind, rec = dev.event()
        assert rec[0] == 0xE8
        got += rec[8:8 + rec[6]]
        flags.append(rec[7])
    assert got == long_msg
    assert flags == [0, 1]


def chunks_until_last(dev):
    """The caller-ID chunk records up to the one with a flag other than 0:
    (data, flags)."""
    got, flags = b"", []
    while not flags or flags[-1] == 0:
        kind, rec = dev.event()
        assert kind == "E" and rec[0] == 0xE8
        got += rec[8:8 + rec[6]]
        flags.append(rec[7])
    return got, flags


# (name, linesim arguments, the message expected from the helpers)
FSK_CASES = [
    ("sdmf", dict(fmt="sdmf", date="01151230", number="5551234567"), sdmf("01151230", "5551234567")),
    ("mdmf", dict(fmt="mdmf", date="01151230", number="5551234567", name="ANN"),
     mdmf([(1, b"01151230"), (2, b"5551234567"), (7, b"ANN")])),
    ("mdmf_unknown_parameter", dict(fmt="mdmf", number="555", params=[(4, b"\x01\x02")]),
     mdmf([(2, b"555"), (4, b"\x01\x02")])),
]


@pytest.mark.parametrize("name,args,want", FSK_CASES, ids=[c[0] for c in FSK_CASES])
def test_fsk_caller_id_is_built_and_sent_in_chunks(procs, gw_root, name, args, want):
    sim = LineSim.start(procs, gw_root, lines=1)
    dev = DevClient(gw_root, "vpdspctl0")
    assert sim.fsk(0, chunk=7, every_ms=10, **args) == (len(want) + 6) // 7
    got, flags = chunks_until_last(dev)
    assert got == want
    assert flags == [0] * (len(flags) - 1) + [1]
    assert sim.records(op="fsk")[-1]["message"] == want.hex()


def test_fsk_checksum_and_length_can_be_spoiled(procs, gw_root):
    sim = LineSim.start(procs, gw_root, lines=1)
    dev = DevClient(gw_root, "vpdspctl0")
    good = sdmf("01151230", "555")
    sim.fsk(0, "sdmf", date="01151230", number="555", bad_sum=True)
    got, _ = chunks_until_last(dev)
    assert got[:-1] == good[:-1] and (sum(got) - 1) % 256 == 0
    sim.fsk(0, "sdmf", date="0115", length=4, flag=2)
    got, flags = chunks_until_last(dev)
    assert got[:2] == b"\x04\x04" and flags == [2]


def test_ring_cadence_sends_records_only_while_ringing(procs, gw_root):
    sim = LineSim.start(procs, gw_root, lines=1)
    dev = DevClient(gw_root, "vpdspctl0")
    assert sim.ring_cadence(0, 200, 400, 2, every_ms=50) == 8
    times = []
    for _ in range(8):
        kind, rec = dev.event()
        assert rec[0] == 0xEF and rec[8] == 1
        times.append(time.monotonic())
    gaps = [b - a for a, b in zip(times, times[1:])]
    # four records 50 ms apart, 450 ms of silence, four more
    assert max(gaps[:3] + gaps[4:]) < 0.2
    assert 0.3 < gaps[3] < 0.8
    with pytest.raises(OSError):
        dev.event(timeout=0.3)


def test_loop_current_and_polarity_changes_held_for_a_time(procs, gw_root):
    sim = LineSim.start(procs, gw_root, lines=1)
    dev = DevClient(gw_root, "vpdspctl0")
    assert dev.ioctl(HOOK_SET, struct.pack("<HHHH", 0, 1, 1, 0))[0] == 0
    assert inputs(dev) == 0b01, "seized: N high, P low"
    sim.reverse(0, hold_ms=300)
    assert inputs(dev) == 0b10, "reversed: P high, N low"
    time.sleep(0.5)
    assert inputs(dev) == 0b01
    sim.plug(0, False, hold_ms=300)
    assert inputs(dev) == 0b11, "no loop current: both high"
    time.sleep(0.5)
    assert inputs(dev) == 0b01
    models = [(r["plugged"], r["reversed"]) for r in sim.records(op="model")]
    assert models == [(1, 1), (1, 0), (0, 0), (1, 0)]


def test_generated_digit_is_followed_by_its_finished_event(procs, gw_root):
    sim = LineSim.start(procs, gw_root, lines=1)
    dev = DevClient(gw_root, "vpdspctl0")
    assert dev.ioctl(DTMF, None)[0] == 0
    assert dev.ioctl(DTMF, word(0x8100 | 11))[0] == 0
    kind, rec = dev.event()
    assert rec[0] == 0xE6
    assert sim.wait_record(op="digit")["value"] == "0"
    sim.dtmf_auto(False)
    dev.ioctl(DTMF, word(0x8100 | 12))
    with pytest.raises(OSError):
        dev.event(timeout=0.4)
    assert sim.records(op="digit")[-1]["value"] == "#"


def test_cues_fail_requests_opens_and_reads(procs, gw_root):
    sim = LineSim.start(procs, gw_root, lines=1)
    dev = DevClient(gw_root, "vpdspctl0")
    sim.fail("vpdspctl0", "ioctl", TONE, "ETIMEDOUT", 2)
    assert dev.ioctl(TONE, word(1))[:2] == (-1, errno.ETIMEDOUT)
    assert dev.ioctl(0x4004560C, word(32))[0] == 0
    assert dev.ioctl(TONE, word(1))[:2] == (-1, errno.ETIMEDOUT)
    assert dev.ioctl(TONE, word(1))[0] == 0
    assert sim.read_fail(0, "EIO", 2) == 2
    assert dev.event() == ("X", errno.EIO)
    assert dev.event() == ("X", errno.EIO)
    sim.fail("vpdsp0", "open", "any", "ENODEV")
    with pytest.raises(OSError):
        DevClient(gw_root, "vpdsp0")
    DevClient(gw_root, "vpdsp0").close()
    assert sim.state(0)["opens"] == 1


def test_leds_are_recorded_and_read_back(procs, gw_root):
    sim = LineSim.start(procs, gw_root, lines=1)
    g = DevClient(gw_root, "gpio")
    assert g.ioctl(0x80, bytes(8))[0] == 0
    assert g.ioctl(1, struct.pack("<IB3x", 9, 0))[0] == 0
    result, err, back = g.ioctl(0, struct.pack("<II", 9, 0xFF))
    assert struct.unpack("<II", back)[1] == 0
    assert sim.wait_record(op="led")["pin"] == 9
    assert sim.cmd("leds") == '{"9": 0}'


def test_bad_commands_are_refused(procs, gw_root):
    sim = LineSim.start(procs, gw_root, lines=2)
    for text in ("ring 9", "key 0", "fail nodev ioctl any EIO", "event 0 zz", "bogus", "ring 0 1 0",
                 "fsk 0 xdmf", "fsk 0 sdmf chunk=0", "fsk 0 mdmf param=4", "ringcadence 0 100 100 0",
                 "plug 0 0 -5"):
        with pytest.raises(AssertionError):
            sim.cmd(text)
    assert sim.cmd("ping") == ""
