"""linectl's side of the line-controller link, run for real against linesim
with a stand-in for sip-agent on each line's link: registration words and
the status keys, the hardware self test with and without loop current, a
failed send during a call, and the "/etc/ipin" events."""
import errno
import os
import shutil
import signal
import subprocess
import time

import pytest

from lcagent import agents, store_value, wait_store  # noqa: F401 (agents is a fixture)
from lcagent import start_linectl as start
from linesim import LineSim


def test_svrd_and_rsip_write_the_status_keys(procs, gw_root, agents):
    peers = [agents(0), agents(1)]
    sim, lc = start(procs, gw_root, 2)
    for p in peers:
        p.wait_for(b"hu\n")
    peers[1].send("SVRD1")
    wait_store(gw_root, "STATUS_LINE1", "LOGIN")
    assert store_value(gw_root, "WD_TIMER") == "1000"
    assert store_value(gw_root, "STATUS_LINE0") is None
    peers[1].send("RSIP1")
    wait_store(gw_root, "STATUS_LINE1", "LOGOUT")
    assert store_value(gw_root, "WD_TIMER") == "100"


def self_test_start(procs, gw_root, agents, plugged):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 2, ENDPOINT_TYPE="SIP")
    peer.wait_for(b"hu\n")
    if not plugged:
        sim.plug(0, False)
    peer.clear()
    mark = len(sim.records())
    t0 = time.monotonic()
    peer.send("SVRD")
    return peer, sim, lc, mark, t0


def test_self_test_finds_the_line_present(procs, gw_root, agents):
    peer, sim, lc, mark, t0 = self_test_start(procs, gw_root, agents, plugged=True)
    t = peer.wait_for(b"HWS\n", timeout=8)
    # seized 1 s after the registration, released after 3 s with current
    assert 3.5 <= t - t0 <= 6.5, t - t0
    # the release may reach linesim's records after the word reached us
    sim.wait_record(lambda r: r in sim.records()[mark:], dev="vpdspctl0", op="hook", value=0,
                    timeout=3)
    ops = [r["value"] for r in sim.records()[mark:] if r.get("dev") == "vpdspctl0" and r.get("op") == "hook"]
    assert ops == [1, 0], ops
    time.sleep(0.5)
    assert b"HWF\n" not in peer.datagrams()
    assert lc.p.poll() is None


def test_self_test_reports_a_missing_line(procs, gw_root, agents):
    peer, sim, lc, mark, t0 = self_test_start(procs, gw_root, agents, plugged=False)
    t = peer.wait_for(b"HWF\n", timeout=8)
    # five samples without current after seizing, within the 3 s window
    assert 1.5 <= t - t0 <= 4.5, t - t0
    time.sleep(3.5)
    assert b"HWS\n" not in peer.datagrams()
    ops = [r["value"] for r in sim.records()[mark:] if r.get("dev") == "vpdspctl0" and r.get("op") == "hook"]
    assert ops[:2] == [1, 0], ops
    # the next test is 300 s away: the line stays released
    assert ops.count(1) == 1, ops


def test_second_svrd_does_not_start_the_self_test_again(procs, gw_root, agents):
    peer, sim, lc, mark, t0 = self_test_start(procs, gw_root, agents, plugged=True)
    peer.wait_for(b"HWS\n", timeout=8)
    peer.send("SVRD")
    time.sleep(2.0)
    assert peer.datagrams().count(b"HWS\n") == 1
    peer.send("RSIP")
    peer.send("SVRD")
    peer.wait_for(b"HWS\n", timeout=8, count=2)


def install_mg(gw_root):
    """A process named "mg" under the root, as the media daemon would be."""
    path = gw_root.file("usr/bin/mg")
    shutil.copy("/bin/sleep", path)
    return subprocess.Popen([path, "60"])


def test_failed_send_in_a_call_ends_it_once_and_keeps_running(procs, gw_root, agents):
    peer = agents(0)
    sim, lc = start(procs, gw_root, 1)
    peer.wait_for(b"hu\n")
    mg = install_mg(gw_root)
    try:
        peer.send("SVRD")
        wait_store(gw_root, "STATUS_LINE0", "LOGIN")
        # a VoIP call dialled out on the PSTN line; "hd" 1.2 s after seizing
        peer.send("fw 5551234")
        peer.wait_for(b"hd\n", timeout=3)
        sim.wait_record(dev="vpdspctl0", op="hook", value=1)
        # sip-agent goes away; a key from the PSTN party has to be sent
        peer.close()
        mark = len(sim.records())
        sim.key(0, 5, stamp=100)
        wait_store(gw_root, "STATUS_LINE0", "LOGOUT")
        sim.wait_record(lambda r: r["value"] == 0, dev="vpdspctl0", op="hook", timeout=5)
        assert mg.wait(timeout=5) == -signal.SIGTERM
        time.sleep(0.5)
        assert lc.p.poll() is None, lc.text()
        after = [r["value"] for r in sim.records()[mark:]
                 if r.get("dev") == "vpdspctl0" and r.get("op") == "hook"]
        assert after == [0], after
        # the failure path ran once: the key's send failed, then the
        # hang-up's own "hu" failed without starting it again
        fails = [l for l in lc.text().splitlines() if "): sock " in l]
        assert len(fails) == 2, fails
        assert store_value(gw_root, "WD_TIMER") == "100"
        # sip-agent comes back: the line works again
        back = agents(0)
        back.send("SVRD")
        wait_store(gw_root, "STATUS_LINE0", "LOGIN")
        back.send("ci(1,A)")
        back.wait_for(b"hd\n", timeout=3)
    finally:
        if mg.poll() is None:
            mg.kill()
            mg.wait()


def write_ipin(gw_root, text):
    fd = os.open(gw_root.file("etc/ipin"), os.O_WRONLY | os.O_NONBLOCK)
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)


def test_ipin_network_down_marks_every_line_down(procs, gw_root, agents):
    peers = [agents(0), agents(1)]
    sim, lc = start(procs, gw_root, 2, ipin=True)
    for p in peers:
        p.send("SVRD")
    wait_store(gw_root, "STATUS_LINE1", "LOGIN")
    write_ipin(gw_root, "NETDOWN\n")
    wait_store(gw_root, "STATUS_LINE0", "DOWN")
    wait_store(gw_root, "STATUS_LINE1", "DOWN")
    assert store_value(gw_root, "WD_TIMER") == "100"
    peers[0].send("SVRD")
    wait_store(gw_root, "STATUS_LINE0", "LOGIN")
    write_ipin(gw_root, "UNPLUG\nPLUG\n")
    wait_store(gw_root, "STATUS_LINE0", "DOWN")
    wait_store(gw_root, "WD_TIMER", "100")


def test_ipin_digits_reach_the_named_line_200_ms_apart(procs, gw_root, agents):
    peers = [agents(0), agents(1)]
    sim, lc = start(procs, gw_root, 2, ipin=True)
    for p in peers:
        p.wait_for(b"hu\n")
    write_ipin(gw_root, "D2123\nD9123\n")
    t1 = peers[1].wait_for(b"1\n")
    t3 = peers[1].wait_for(b"3\n")
    assert t3 - t1 >= 0.35
    time.sleep(0.3)
    assert peers[1].datagrams() == [b"hu\n", b"1\n", b"2\n", b"3\n"]
    assert peers[0].datagrams() == [b"hu\n"]


def test_ipin_dsp_start_reopens_its_group(procs, gw_root, agents):
    sim, lc = start(procs, gw_root, 1, ipin=True)
    write_ipin(gw_root, "DSP1START\n")
    sim.wait_record(dev="vpdspctl0", op="close")
    time.sleep(0.5)
    ops = [r["op"] for r in sim.records(dev="vpdspctl0") if r["op"] in ("open", "close")]
    assert ops == ["open", "close", "open"], ops


def test_ipin_open_to_others_is_not_used(procs, gw_root, agents):
    path = gw_root.file("etc/ipin")
    os.mkfifo(path, 0o600)
    os.chmod(path, 0o622)
    gw_root.set_store(TELPORT="1")
    LineSim.start(procs, gw_root, lines=1)
    lc = procs.start("linectl")
    lc.wait_for("create ipin callback fail!")
    time.sleep(0.3)
    # nobody holds it open for reading
    with pytest.raises(OSError) as e:
        write_ipin(gw_root, "NETDOWN\n")
    assert e.value.errno == errno.ENXIO
    assert lc.p.poll() is None


def test_words_from_another_socket_are_dropped(procs, gw_root, agents):
    import socket
    peer = agents(0)
    sim, lc = start(procs, gw_root, 1)
    peer.wait_for(b"hu\n")
    other_path = gw_root.file("tmp/intruder")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(other_path)
    try:
        s.sendto(b"SVRD\0", gw_root.file("tmp/.ippui0"))
        time.sleep(0.5)
        assert store_value(gw_root, "STATUS_LINE0") is None
    finally:
        s.close()
    mode = os.stat(gw_root.file("tmp/.ippui0")).st_mode & 0o777
    assert mode & 0o077 == 0, oct(mode)


def test_failed_send_while_logged_out_leaves_mg_alone(procs, gw_root):
    # no agent end: the line's first "hu" at its creation cannot be sent
    mg = install_mg(gw_root)
    try:
        sim, lc = start(procs, gw_root, 1)
        wait_store(gw_root, "STATUS_LINE0", "LOGOUT")
        time.sleep(0.5)
        assert mg.poll() is None
        assert lc.p.poll() is None
        assert "): sock " in lc.text()
    finally:
        mg.kill()
        mg.wait()
