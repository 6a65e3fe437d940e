"""The agent's re-sending of its INVITE answers and its duplicate
suppression, against sipp on loopback.

The agent re-sends a 2xx to INVITE every 500 ms for 10 s until the ACK, a 180
every 60 s while the call may ring, never a 183; it answers a 2xx that the
far end re-sends after our ACK with the same ACK; it drops an INVITE that is
byte for byte one it answered; and it always hands a CANCEL to the stack.
The 60-second periods are stepped with the test clock."""
import re
import time
from datetime import datetime

import pytest

from conftest import free_udp_port
from gwclock import GwClock
from sipreg import Sipp, have

pytestmark = pytest.mark.skipif(not have("sipp"), reason="sipp is not installed")

ANSWER_WAIT = 5.0  # [s] for the agent's first answer to an INVITE


def start_agent(procs, gw_root, port, *extra, sim=None, **store):
    """sip-agent in peer-to-peer mode with number 100 on 127.0.0.1:`port`;
    `store` holds timer keys (read from the store in every mode). With the
    media daemon `sim`, returns once the line is linked to it: an INVITE
    before that finds no media and is refused."""
    gw_root.set_store(**{k: str(v) for k, v in store.items()})
    agent = procs.start("sip-agent", ["--p2p", "-u", "100", "--lport", str(port),
                                      "--mg", "/tmp/mg0", "--ui", "/tmp/.ippui0", *extra])
    agent.wait_for("Display =")
    if sim:
        sim.wait_record(lambda r: r.get("req") == "info")
    return agent


def messages(sipp, direction):
    """(time, text) of every message sipp logged as sent or received."""
    out = []
    blocks = re.split(r"^-{10,} (\S+ \S+)\s*$", sipp.messages(), flags=re.M)
    for stamp, body in zip(blocks[1::2], blocks[2::2]):
        m = re.search(rf"message {direction}.*:\s*\n\s*(\S.*)$", body, re.M)
        if not m:
            continue
        sep = "\t" if "\t" in stamp else " "
        when = datetime.strptime(stamp[:26], f"%Y-%m-%d{sep}%H:%M:%S.%f")
        text = body[m.start(1):]
        out.append((when.timestamp(), text))
    return out


def answers(sipp, status):
    """(time, text) of every answer with `status` sipp received."""
    return [(t, m) for t, m in messages(sipp, "received") if m.startswith(f"SIP/2.0 {status} ")]


def sent(sipp, method):
    return [(t, m) for t, m in messages(sipp, "sent") if m.startswith(f"{method} ")]


def wait_answer(sipp, agent, status, timeout=ANSWER_WAIT):
    """Waits for an answer `status`; None when none came in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = answers(sipp, status)
        if got:
            return got
        assert agent.p.poll() is None, agent.text()[-3000:]
        time.sleep(0.05)
    return None


def expect_answered(sipp, agent, status):
    """The agent answered sipp's INVITE with `status`."""
    if wait_answer(sipp, agent, status):
        return
    sipp.stop()
    heard = [m.split("\r\n")[0] for _, m in messages(sipp, "received")]
    assert agent.p.poll() is None, agent.text()[-3000:]
    raise AssertionError(f"no {status} to the INVITE; answers were {heard}")


def answer_on_the_line(controller):
    """Lifts the handset when the line rings."""
    controller.wait_for("rg*", timeout=ANSWER_WAIT)
    controller.send("hd")


# --- what the filters pass on, reachable with any INVITE handling -----------

def test_cancel_stray_ack_and_stray_answer_reach_the_stack(gw_root, procs, loopback, controller,
                                                          sim):
    port = free_udp_port("127.0.0.1")
    agent = start_agent(procs, gw_root, port, sim=sim)
    sipp = Sipp(gw_root, "resend_passthrough.xml", loopback, free_udp_port(loopback),
                timeout=20, extra=[f"127.0.0.1:{port}"])
    try:
        assert sipp.wait(15) == 0, sipp.errors()
        out = agent.wait_for("is invite response")
        cancel = out.index("is Cancel!")
        # The CANCEL went on to the stack, which made a transaction of it.
        assert "new transaction!" in out[cancel:]
        assert "resend message filtered!" not in out
        assert "rerecv message filtered!" not in out
        # The ACK acknowledged nothing of ours: on to the stack, which has
        # no transaction for it (kind 11, an incoming ACK).
        ack = out.index("is ack!")
        assert "no transaction found! type = 11" in out[ack:]
        # An answer to an INVITE we never sent: nothing kept for it.
        assert "rerecv_list size = 0" in out
        assert agent.p.poll() is None
    finally:
        sipp.stop()


# --- answers to incoming INVITEs ----------------------------------------------

def test_two_hundred_without_ack_is_sent_twenty_times(gw_root, procs, loopback, controller,
                                                       sim):
    port = free_udp_port("127.0.0.1")
    agent = start_agent(procs, gw_root, port, sim=sim)
    sipp = Sipp(gw_root, "resend_uac_no_ack.xml", loopback, free_udp_port(loopback),
                timeout=40, extra=[f"127.0.0.1:{port}"])
    try:
        expect_answered(sipp, agent, 180)
        answer_on_the_line(controller)
        assert wait_answer(sipp, agent, 200), "the line's answer gave no 200"
        time.sleep(12)
        copies = answers(sipp, 200)
        assert len(copies) == 20, [t for t, _ in copies]
        assert len({m for _, m in copies}) == 1  # the same bytes every time
        gaps = [b[0] - a[0] for a, b in zip(copies, copies[1:])]
        assert all(0.35 <= g <= 0.8 for g in gaps), gaps
    finally:
        sipp.stop()


def test_ack_after_the_third_copy_stops_them(gw_root, procs, loopback, controller, sim):
    port = free_udp_port("127.0.0.1")
    agent = start_agent(procs, gw_root, port, sim=sim)
    sipp = Sipp(gw_root, "resend_uac_ack_late.xml", loopback, free_udp_port(loopback),
                timeout=40, extra=[f"127.0.0.1:{port}"])
    try:
        expect_answered(sipp, agent, 180)
        answer_on_the_line(controller)
        assert sipp.wait(20) == 0, sipp.errors()
        acks = sent(sipp, "ACK")
        assert len(acks) == 1
        copies = answers(sipp, 200)
        assert len(copies) >= 3
        # Nothing more than what was already on its way when the ACK left.
        assert all(t <= acks[0][0] + 0.1 for t, _ in copies), [t for t, _ in copies]
    finally:
        sipp.stop()


def test_early_media_183_is_never_resent(gw_root, procs, loopback, controller, sim):
    port = free_udp_port("127.0.0.1")
    clock = GwClock(gw_root)
    agent = start_agent(procs, gw_root, port, "--early-media", sim=sim)
    sipp = Sipp(gw_root, "resend_uac_ringing.xml", loopback, free_udp_port(loopback),
                timeout=60, extra=[f"127.0.0.1:{port}"], fill={"PROVISIONAL": 183})
    try:
        expect_answered(sipp, agent, 183)
        for _ in range(3):
            clock.step(61)
        time.sleep(0.5)
        assert len(answers(sipp, 183)) == 1
    finally:
        sipp.stop()


@pytest.mark.parametrize("unanswer_exp,copies", [
    (180, 3),  # at 0 s, 60 s and 120 s; expired (170 s) at the tick of 180 s
    (32, 1),   # expired at 22 s, before the first re-send
])
def test_ringing_is_resent_every_minute_while_the_call_may_ring(gw_root, procs, loopback,
                                                                 controller, sim, unanswer_exp,
                                                                 copies):
    port = free_udp_port("127.0.0.1")
    clock = GwClock(gw_root)
    agent = start_agent(procs, gw_root, port, UNANSWER_EXP=unanswer_exp, sim=sim)
    sipp = Sipp(gw_root, "resend_uac_ringing.xml", loopback, free_udp_port(loopback),
                timeout=60, extra=[f"127.0.0.1:{port}"], fill={"PROVISIONAL": 180})
    try:
        expect_answered(sipp, agent, 180)
        # The ring no-answer timer of the line would end the call at
        # UNANSWER_EXP; the copies counted are those before it.
        for _ in range(4):
            clock.step(60)
        time.sleep(0.5)
        assert len(answers(sipp, 180)) == copies
    finally:
        sipp.stop()


def test_cancel_is_passed_on_and_ends_the_ringing(gw_root, procs, loopback, controller, sim):
    port = free_udp_port("127.0.0.1")
    clock = GwClock(gw_root)
    agent = start_agent(procs, gw_root, port, sim=sim)
    sipp = Sipp(gw_root, "resend_uac_cancel.xml", loopback, free_udp_port(loopback),
                timeout=40, extra=[f"127.0.0.1:{port}"])
    try:
        expect_answered(sipp, agent, 180)
        assert sipp.wait(15) == 0, sipp.errors()
        assert answers(sipp, 487)
        clock.step(61)
        time.sleep(0.5)
        assert len(answers(sipp, 180)) == 1
        assert "is Cancel!" in agent.text()
    finally:
        sipp.stop()


def test_identical_invite_after_the_call_is_absorbed(gw_root, procs, loopback, controller,
                                                      sim):
    port = free_udp_port("127.0.0.1")
    agent = start_agent(procs, gw_root, port, sim=sim)
    sipp = Sipp(gw_root, "resend_uac_invite_again.xml", loopback, free_udp_port(loopback),
                timeout=40, extra=[f"127.0.0.1:{port}"])
    try:
        expect_answered(sipp, agent, 180)
        answer_on_the_line(controller)
        assert sipp.wait(20) == 0, sipp.errors()
        invites = sent(sipp, "INVITE")
        assert len(invites) >= 2
        assert all(m == invites[0][1] for _, m in invites)
        # Nothing answers the INVITE sent again.
        after = [m.split("\r\n")[0] for t, m in messages(sipp, "received")
                 if t > invites[1][0] and not m.startswith("SIP/2.0 200 ")]
        assert after == []
        assert "rerecv message filtered!" in agent.text()
    finally:
        sipp.stop()


# --- answers to the agent's own INVITE --------------------------------------------

def test_two_hundred_resent_after_our_ack_gets_the_same_ack(gw_root, procs, loopback,
                                                            controller, sim):
    host = loopback
    far_port = free_udp_port(host)
    port = free_udp_port("127.0.0.1")
    sipp = Sipp(gw_root, "resend_uas_answer_again.xml", host, far_port, timeout=40,
                extra=["-nr"])
    try:
        agent = start_agent(procs, gw_root, port, sim=sim)
        # The handset is lifted and the far end dialled.
        controller.send("hd")
        time.sleep(0.3)
        controller.send(f"2002@{host}:{far_port}")
        deadline = time.monotonic() + ANSWER_WAIT
        while not sipp.received("INVITE") and time.monotonic() < deadline:
            time.sleep(0.1)
        if not sipp.received("INVITE"):
            sipp.stop()
            assert agent.p.poll() is None, agent.text()[-3000:]
            raise AssertionError("no INVITE for the dialled call")
        assert sipp.wait(20) == 0, sipp.errors()
        acks = sipp.received("ACK")
        assert len(acks) == 2
        assert acks[0].split("ACK ", 1)[1] == acks[1].split("ACK ", 1)[1]
        assert "rerecv message filtered!" in agent.text()
    finally:
        sipp.stop()
