"""linectl start-up against linesim under a private root: the lines it
creates by "TELPORT", the end without "/dev/gpio", a line whose DSP device is
missing, the reopening of a DSP group, and a missing "/etc/ipin"."""
import os
import time

import pytest

from lcagent import write_ipin
from linesim import LineSim, aux_calls, install_aux_programs


def start_linectl(procs):
    return procs.start("linectl")


def opened_lines(sim):
    """Line indexes whose DSP control device linectl opened, in order."""
    return [r["line"] for r in sim.records(op="open")
            if r["dev"].startswith("vpdspctl") and r["result"] == 0]


def opened(sim, line):
    """The opens of a line's DSP control device so far."""
    return [r for r in sim.records(op="open", dev=f"vpdspctl{line}") if r["result"] == 0]


def wait_started(proc, last_line):
    proc.wait_for(f"!!! FXO create: {last_line}!!!!")
    time.sleep(0.5)  # let the last line finish and anything more show up


TELPORT_CASES = [
    # (name, TELPORT value or None, lines created)
    ("absent_gives_eight", None, list(range(8))),
    ("one", "1", [0]),
    ("three", "3", [0, 1, 2]),
    ("above_eight_is_cut", "12", list(range(8))),
    ("hexadecimal", "0x5", [0, 1, 2, 3, 4]),
    ("octal", "06", [0, 1, 2, 3, 4, 5]),
    ("digits_then_text", "2x", [0, 1]),
    ("negative_is_refused", "-1", list(range(8))),
    ("text_is_refused", "abc", list(range(8))),
]


@pytest.mark.parametrize("name,value,lines", TELPORT_CASES, ids=[c[0] for c in TELPORT_CASES])
def test_telport_sets_the_lines_created(procs, gw_root, name, value, lines):
    if value is not None:
        gw_root.set_store(TELPORT=value)
    sim = LineSim.start(procs, gw_root, lines=8)
    lc = start_linectl(procs)
    wait_started(lc, lines[-1])
    assert opened_lines(sim) == lines
    assert lc.p.poll() is None, lc.text()
    out = lc.text()
    assert f"!!! FXO create: {lines[-1] + 1}!!!!" not in out


def test_telport_zero_creates_no_line_and_keeps_running(procs, gw_root):
    gw_root.set_store(TELPORT="0")
    sim = LineSim.start(procs, gw_root, lines=2)
    lc = start_linectl(procs)
    sim.wait_record(op="irq_off")
    time.sleep(0.5)
    assert opened_lines(sim) == []
    assert "FXO create" not in lc.text()
    assert lc.p.poll() is None


def test_missing_gpio_device_ends_with_status_255(procs, gw_root):
    sim = LineSim.start(procs, gw_root, lines=4, gpio=False)
    lc = start_linectl(procs)
    assert lc.p.wait(timeout=10) == 255
    out = lc.text()
    assert "gpio init failed!" in out
    assert "FXO create" not in out
    assert opened_lines(sim) == []


def test_gpio_interrupts_are_turned_off_once(procs, gw_root):
    gw_root.set_store(TELPORT="1")
    sim = LineSim.start(procs, gw_root, lines=1)
    lc = start_linectl(procs)
    wait_started(lc, 0)
    assert len(sim.records(op="irq_off")) == 1
    assert sim.records(dev="gpio", op="open")


def test_missing_dsp_device_leaves_that_line_out(procs, gw_root):
    gw_root.set_store(TELPORT="4")
    sim = LineSim.start(procs, gw_root, lines=4, absent=[2])
    lc = start_linectl(procs)
    wait_started(lc, 3)
    assert opened_lines(sim) == [0, 1, 3]
    out = lc.text()
    assert "/dev/vpdspctl2:No such file or directory" in out
    assert lc.p.poll() is None


def make_ipin(gw_root):
    path = gw_root.file("etc/ipin")
    os.mkfifo(path, 0o600)
    return path


def test_dsp_group_reopen_closes_the_old_device_first(procs, gw_root):
    gw_root.set_store(TELPORT="6")
    make_ipin(gw_root)
    sim = LineSim.start(procs, gw_root, lines=6)
    lc = start_linectl(procs)
    wait_started(lc, 5)
    write_ipin(gw_root, b"DSP1START\n")
    # every line of group 1 is closed and then opened again, exactly once
    for line in range(4):
        sim.wait_record(lambda r, line=line: len(opened(sim, line)) == 2)
    time.sleep(0.5)  # anything more would show up
    for line in range(4):
        ops = [r["op"] for r in sim.records(dev=f"vpdspctl{line}") if r["op"] in ("open", "close")]
        assert ops == ["open", "close", "open"], (line, ops)
    # group 2 is untouched
    for line in (4, 5):
        ops = [r["op"] for r in sim.records(dev=f"vpdspctl{line}") if r["op"] in ("open", "close")]
        assert ops == ["open"], (line, ops)
    assert lc.p.poll() is None


def test_missing_ipin_is_logged_and_the_start_goes_on(procs, gw_root):
    gw_root.set_store(TELPORT="1")
    LineSim.start(procs, gw_root, lines=1)
    lc = start_linectl(procs)
    lc.wait_for("create ipin callback fail!")
    time.sleep(0.3)
    assert lc.p.poll() is None


def test_ipin_that_is_not_a_fifo_is_not_used(procs, gw_root):
    gw_root.set_store(TELPORT="1")
    gw_root.write("etc/ipin", "DSP1START\n")
    sim = LineSim.start(procs, gw_root, lines=1)
    lc = start_linectl(procs)
    lc.wait_for("create ipin callback fail!")
    time.sleep(0.3)
    assert [r["op"] for r in sim.records(dev="vpdspctl0") if r["op"] in ("open", "close")] == ["open"]


def test_gain_reset_program_runs_from_the_root_for_each_line(procs, gw_root):
    # each new line is put on-hook, which resets its gain through the
    # auxiliary program under the root
    gw_root.set_store(TELPORT="2")
    install_aux_programs(gw_root)
    LineSim.start(procs, gw_root, lines=2)
    lc = start_linectl(procs)
    wait_started(lc, 1)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and len(aux_calls(gw_root)) < 2:
        time.sleep(0.05)
    assert sorted(aux_calls(gw_root)) == ["reset_gain 0", "reset_gain 1"]
