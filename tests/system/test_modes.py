"""The operating modes of the real sip-agent ("--mode 1" .. "--mode 5"),
seen from the line-controller double and from sipp far ends, with mgsim as
the media daemon:

- mode 1: the transfer target is REFERred as soon as it is entered; a
  hang-up while entering it keeps the held call;
- mode 2: with newui the link opens with the 45-byte START-IN-PROGRESS
  message and the line is IDLE only after the registrar's 200 (or
  REGISTRY-FAIL after a refusal); a number dialled with a call held waits
  2 s, and a hang-up then transfers the held call without any INVITE, also
  none later for a call dialled within those 2 s;
- mode 3: ":transfer" without a held call reaches CT-DIAL through the line's
  own follow-up event;
- mode 4: the flash is an INFO "event flashhook" and the line stays
  CONNECTED; when the far end takes the call back (its REFER's target
  answers) the line waits in IDLE-IN-HELD, and the next INVITE is answered
  without the phone ringing when it comes from the account's proxy, rung
  as usual otherwise;
- mode 5: ":hold" in newui sends the raw "IDLE\\nreason: hold\\n", a second
  call cannot be held ("disable retrieve"), and ":btransfer" with a held
  call ends both calls (BYE and CANCEL).
"""
import re
import time

import pytest

import callworld
from callworld import (WORD_WAIT, Line, dialect_args, header, received, state, wait_received,
                       wait_ring)
from conftest import free_loopback, free_udp_port
from sipreg import Sipp, agent_port, agent_store, have

pytestmark = pytest.mark.skipif(not have("sipp"), reason="sipp is not installed")

RING_WAIT = 10.0  # [s] from sipp's start to the ring word, on a busy machine
FIRST_NEWUI = b"STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n"


def start_agent(procs, gw_root, controller, sim, mode, server, dialect="default", **keys):
    """sip-agent in `mode` whose account 100 counts as registered without a
    REGISTER, with `server` ("host:port") as its server (where the calls it
    places go). The line once idle with its media link up, and the agent's
    SIP port."""
    port = agent_port()
    gw_root.set_store(**agent_store(server, port, [(None, [("100", "100")], 0)], **keys))
    agent = procs.start("sip-agent", ["--syscfg", "--mode", str(mode), *dialect_args(dialect)])
    controller.wait_for("SVRD0" if dialect == "default" else state("IDLE"), timeout=10)
    sim.wait_record(lambda r: r.get("req") == "info")
    time.sleep(0.5)
    return Line(controller, agent), port


def call_in(gw_root, host, line, agent, scenario="modes_caller.xml", name="far", answer=True,
            **fill):
    """sipp (`scenario`, from `host`) calls number 100; the line answers
    unless not `answer`. The sipp."""
    sipp = Sipp(gw_root, scenario, host, free_udp_port(host), timeout=60, name=name,
                fill=fill, extra=["-s", "100", f"127.0.0.1:{agent}"])
    wait_ring(line, sipp, RING_WAIT)
    if answer:
        line.send("hd")
        line.settle(0.8)
    return sipp


def callee(gw_root, host, scenario="modes_callee.xml", **kw):
    """A called party on its own port; (sipp, "host:port")."""
    return callworld.callee(gw_root, host, scenario, **kw)


def body(msg):
    parts = re.split(r"\r?\n\r?\n", msg, maxsplit=1)
    return parts[1] if len(parts) > 1 else ""


def ended(*sipps, timeout=10):
    for s in sipps:
        assert s.wait(timeout) == 0, s.errors()


# --- mode 1 ----------------------------------------------------------------------

def test_mode1_target_is_referred_at_once(gw_root, procs, loopback, controller, sim):
    line, port = start_agent(procs, gw_root, controller, sim, 1, f"{loopback}:9")
    far = call_in(gw_root, loopback, line, port)
    try:
        line.send(":transfer")
        line.expect(["LED:ON", "dial", "dl"])
        wait_received(far, "INVITE ")  # the hold
        line.send("2003")
        sent = time.time()
        when, refer = wait_received(far, "REFER ")[0]
        assert when - sent < 1.5, "the REFER waits for no window"
        refer_to = header(refer, "Refer-to")
        assert re.search(r"sip:2003@", refer_to), refer
        assert "Replaces" not in refer_to, refer
        line.expect(["idle", "SCRI", "LED:OFF"])
    finally:
        far.stop()


def test_mode1_hang_up_while_entering_the_target_keeps_the_held_call(gw_root, procs, loopback,
                                                                      controller, sim):
    line, port = start_agent(procs, gw_root, controller, sim, 1, f"{loopback}:9")
    far = call_in(gw_root, loopback, line, port)
    try:
        line.send(":transfer")
        line.expect(["LED:ON", "dial", "dl"])
        line.send("hu")
        line.expect(["ss", "idle", "SCRI 2002 pending", "LED:ON"])
        time.sleep(2.5)
        assert received(far, "REFER ") == [], "no REFER after a hang-up in CT-DIAL"
        line.send(":retrieve")  # the held call is still ours
        line.expect_in_order(["dial", "ss"])
        assert re.search(r"^a=sendrecv", wait_received(far, "INVITE ", count=2)[1][1], re.M)
        line.send("hu")
        ended(far)
    finally:
        far.stop()


# --- mode 2 ----------------------------------------------------------------------

START_ROWS = [
    # name, registrar's delay [ms], the state once the REGISTER is over
    ("registered", 1500, "IDLE"),
    # No answer: the REGISTER transaction ends after its 2 s without success.
    ("unanswered", 20000, "REGISTRY-FAIL"),
]


@pytest.mark.parametrize("delay,after", [r[1:] for r in START_ROWS], ids=[r[0] for r in START_ROWS])
def test_mode2_newui_starts_in_progress_until_the_first_registration(gw_root, procs, loopback,
                                                                    controller, sim, delay,
                                                                    after):
    port = free_udp_port(loopback)
    registrar = Sipp(gw_root, "modes_registrar.xml", loopback, port, timeout=30,
                     fill={"DELAY": delay, "STATUS": 200, "REASON": "OK"})
    try:
        gw_root.set_store(**agent_store(f"{loopback}:{port}", agent_port(),
                                        [(None, [("100", "100")], 3600)],
                                        NON_INVITE_TS_EXP=2))
        procs.start("sip-agent", ["--syscfg", "--mode", "2", "--newui"])
        wait_received_by(registrar, "REGISTER ")
        # Until the REGISTER is answered or given up the line has only
        # announced its start, with the 45 bytes of the first message and
        # no NUL.
        time.sleep(0.5)
        assert controller.raw[:1] == [FIRST_NEWUI], controller.raw
        assert len(controller.raw[0]) == 45
        assert len(controller.raw) == 1, controller.words()
        controller.wait_for(state(after), timeout=10)
        assert state("IDLE-ERROR") not in controller.words()
        if after == "IDLE":
            controller.wait_for("INFO CCP/1.0\ninfo-type: REGISTER\nstate: LOGIN\n*")
    finally:
        registrar.stop()


def wait_received_by(sipp, start, timeout=WORD_WAIT):
    """Waits for a request that sipp received (its message trace)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if re.search(rf"message received.*\n\s*{start}", sipp.messages()):
            return
        time.sleep(0.05)
    raise AssertionError(f"sipp got no {start!r}:\n{sipp.messages()[-2000:]}")


def test_mode2_hang_up_in_the_window_transfers_without_invite(gw_root, procs, loopback,
                                                              controller, sim):
    target, server = callee(gw_root, loopback)
    line, port = start_agent(procs, gw_root, controller, sim, 2, server)
    far = call_in(gw_root, loopback, line, port)
    try:
        line.send("hf")
        line.expect(["LED:ON", "dial", "dl"])
        wait_received(far, "INVITE ")  # the hold
        line.send("2003")
        line.expect(["ss", "display HANGUP FOR BLNDXFR"])
        line.send("hu")
        refer = wait_received(far, "REFER ")[0][1]
        assert re.search(r"sip:2003@", header(refer, "Refer-to")), refer
        line.expect_in_order(["SCRI", "LED:OFF"])  # nothing held any more
        # A new call within the 2 s of the window is the only INVITE.
        line.send("hd")
        line.expect(["dial", "dl"])
        line.send("2004")
        time.sleep(3.0)
        invites = received(target, "INVITE ")
        assert len(invites) == 1, [m.split("\n")[0] for t, m in invites]
        assert invites[0][1].startswith("INVITE sip:2004@"), invites[0][1]
        line.expect_in_order(["callstate 2004,,0"])
        line.send("hu")
        ended(target)
    finally:
        far.stop()
        target.stop()


# --- mode 3 ----------------------------------------------------------------------

TRANSFER_ROWS = [
    ("default", ["LED:ON", "dial", "dl"], ["ss", "display HANGUP FOR BLNDXFR"]),
    ("newui", [state("CT-DIAL", "reason: transfer\n")],
     [state("CT-WAITING", "message: HANGUP FOR BLIND TRANSFER\n")]),
]


@pytest.mark.parametrize("dialect,on_transfer,on_target", TRANSFER_ROWS,
                         ids=[r[0] for r in TRANSFER_ROWS])
def test_mode3_transfer_without_held_call_sets_a_transfer_up(gw_root, procs, loopback,
                                                             controller, sim, dialect,
                                                             on_transfer, on_target):
    line, port = start_agent(procs, gw_root, controller, sim, 3, f"{loopback}:9",
                             dialect=dialect)
    far = call_in(gw_root, loopback, line, port)
    try:
        # One transition only: the refused first one announces nothing.
        line.send(":transfer")
        line.expect(on_transfer)
        hold = wait_received(far, "INVITE ")[0][1]
        assert re.search(r"^a=sendonly", hold, re.M), hold
        line.send("2003")
        line.expect(on_target)
        line.send("hu")
        refer = wait_received(far, "REFER ")[0][1]
        assert re.search(r"sip:2003@", header(refer, "Refer-to")), refer
    finally:
        far.stop()


# --- mode 4 ----------------------------------------------------------------------

GIVE_BACK_ROWS = [
    # from where the next call comes, whether it is answered at once
    ("account_proxy", True),
    ("stranger", False),
]


@pytest.mark.parametrize("source,at_once", GIVE_BACK_ROWS, ids=[r[0] for r in GIVE_BACK_ROWS])
def test_mode4_flash_take_back_and_the_next_call(gw_root, procs, loopback, controller, sim,
                                                 source, at_once):
    target, server = callee(gw_root, loopback, USER="3003")
    # The account's proxy is the far end's address (any port).
    line, port = start_agent(procs, gw_root, controller, sim, 4, f"{loopback}:9",
                             SIP_CONTACT0_PROXY=loopback)
    far = call_in(gw_root, loopback, line, port, scenario="modes_flash_caller.xml",
                  TARGET=f"sip:3003@{server}")
    back = None
    try:
        line.send("hf")
        info = wait_received(far, "INFO ")[0][1]
        assert header(info, "Content-Type") == "application/broadsoft", info
        assert header(info, "Content-Length") == "17", info
        assert body(info).startswith("event flashhook\r\n"), repr(body(info))
        line.quiet(0.3)  # CONNECTED stays, nothing to say
        # The far end takes the call back: its REFER's target answers, and
        # the line ends the call and waits on hook.
        ended(target)
        ended(far)
        line.settle(0.3)
        host = loopback if at_once else free_loopback()
        back = Sipp(gw_root, "modes_giveback.xml", host, free_udp_port(host), timeout=60,
                    name="back", extra=["-s", "100", f"127.0.0.1:{port}"])
        if at_once:
            # Answered without the phone: no caller ID, no ring word. (The
            # admission's 180 comes before the line hears of the call.)
            wait_received(back, "SIP/2.0 200 ")
            rung = [w for w in line.lc.words()[line.mark:] if w.startswith(("rg", "ci("))]
            assert rung == [], rung
        else:
            line.expect_in_order(["ci(2009,Back)", "rg1"])
            assert received(back, "SIP/2.0 200 ") == [], "not answered before the phone"
            line.send("hd")
            wait_received(back, "SIP/2.0 200 ")
        line.settle(0.5)
        line.send("hu")
        ended(back)
    finally:
        far.stop()
        target.stop()
        if back:
            back.stop()


# --- mode 5 ----------------------------------------------------------------------

def test_mode5_hold_sends_the_raw_text_in_newui(gw_root, procs, loopback, controller, sim):
    line, port = start_agent(procs, gw_root, controller, sim, 5, f"{loopback}:9",
                             dialect="newui")
    far = call_in(gw_root, loopback, line, port)
    try:
        line.send(":hold")
        line.expect(["IDLE\nreason: hold\n", state("HOLDING")])
        hold = wait_received(far, "INVITE ")[0][1]
        assert re.search(r"^a=sendonly", hold, re.M), hold
        line.send("hu")
        line.settle(0.3)
        line.send(":retrieve")
        wait_received(far, "INVITE ", count=2)
        line.settle(0.5)
        line.send("hu")
        ended(far)
    finally:
        far.stop()


def test_mode5_second_call_cannot_be_held(gw_root, procs, loopback, controller, sim):
    target, server = callee(gw_root, loopback)
    line, port = start_agent(procs, gw_root, controller, sim, 5, server)
    far = call_in(gw_root, loopback, line, port)
    try:
        line.send("hf")
        line.expect(["LED:ON", "dial", "dl"])
        line.send("2003")
        line.expect_in_order(["ss", "display PRESS 'Esc' FOR UNATTENDED TRANSFER"])
        line.expect_in_order(["callstate 2003,,0"])
        line.settle(0.5)
        line.send("hf")
        line.agent.wait_for("disable retrieve")
        line.quiet(0.5)  # still CONNECTED
        assert received(target, "INVITE ")[1:] == [], "no hold re-INVITE for the second call"
        line.send("hu")
        ended(target)
        line.settle(0.3)
        line.send(":retrieve")  # the first call is still held
        wait_received(far, "INVITE ", count=2)
        line.settle(0.5)
        line.send("hu")
        ended(far)
    finally:
        far.stop()
        target.stop()


def test_mode5_btransfer_ends_both_calls(gw_root, procs, loopback, controller, sim):
    target, server = callee(gw_root, loopback, scenario="modes_callee_ringing.xml")
    line, port = start_agent(procs, gw_root, controller, sim, 5, server)
    far = call_in(gw_root, loopback, line, port)
    try:
        line.send("hf")
        line.expect(["LED:ON", "dial", "dl"])
        line.send("2003")
        line.expect_in_order(["ss", "display PRESS 'Esc' FOR UNATTENDED TRANSFER", "wt"])
        line.send(":btransfer")
        line.expect(["idle", "SCRI", "LED:OFF"])
        wait_received(far, "BYE ")
        wait_received(target, "CANCEL ")
        ended(far, target)
    finally:
        far.stop()
        target.stop()
