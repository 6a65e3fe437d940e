"""The line's own calls through the real sip-agent: the line-controller double
lifts the handset and dials, sipp plays the called party exactly (sipp's
scenarios in sipp/outgoing_*.xml) and mgsim is the media daemon.

What crosses the wire is checked: the INVITE with its offer, one ACK of the
200 with the INVITE's CSeq and the 200's tag and the same ACK for a 200 sent
again, final refusals ACKed in their transaction and the call's media
session closed, six challenges answered five times with credentials that
sipp verifies and then the busy line, a redirect followed, a 200 with a hold
SDP, CANCEL with the INVITE's branch and a 200 crossing it (ACK, then BYE),
BYE with the next CSeq, hold and retrieve re-INVITEs after the channel's
mode, and DTMF in every mode during early media and once connected (the
telephone-event bytes through a small far end of the test's own, since
sipp's trace stops at a zero byte).

A step the far end never sees fails its test with the agent's last log
lines (or its exit) in the message."""
import re
import socket
import threading
import time

import pytest

from conftest import free_udp_port
from sipreg import PASSWORD, Sipp, agent_port, agent_store, have

pytestmark = pytest.mark.skipif(not have("sipp"), reason="sipp is not installed")

CALL_WAIT = 5.0   # [s] for the INVITE after the number is dialled
BYE_WAIT = 10000  # [ms] sipp waits this long for a BYE that may not come


def start_agent(procs, gw_root, far, controller, sim, **keys):
    """sip-agent with account 100 (login 100) whose server is `far`
    ("host:port"), counted as registered at once (expiry 0); returned once
    its line is registered and linked to the media daemon."""
    gw_root.set_store(**agent_store(far, agent_port(), [(None, [("100", "100")], 0)], **keys))
    agent = procs.start("sip-agent", ["--syscfg"])
    controller.wait_for("SVRD*", timeout=10)
    sim.wait_record(lambda r: r.get("req") == "info")
    time.sleep(0.3)
    return agent


def scenario(gw_root, name, host, port, fill=None, timeout=40, extra=(), calls=1):
    fill = dict(fill or {})
    fill.setdefault("BYE_WAIT", BYE_WAIT)
    return Sipp(gw_root, name, host, port, calls=calls, timeout=timeout, fill=fill,
                extra=["-key", "user", "100", "-key", "password", PASSWORD, *extra])


# The answering called party. Without -nr sipp would answer each ACK that
# equals the one before (ours, to its 200 sent again) with its last message
# once more, and the two would play ping-pong.
ANSWERING = dict(name="outgoing_answer.xml", extra=["-nr"])


@pytest.fixture
def called(gw_root, procs, loopback, controller, sim):
    """Starts sipp playing a called party's scenario on a port of its own,
    and the agent whose server it is; returns (sipp, agent). sipp stops
    with the test, before the agent."""
    started = []

    def start(name, fill=None, calls=1, extra=()):
        port = free_udp_port(loopback)
        sipp = scenario(gw_root, name, loopback, port, fill=fill, calls=calls, extra=extra)
        sipp.port = port  # the called party's, in the Request-URIs it gets
        started.append(sipp)
        return sipp, start_agent(procs, gw_root, f"{loopback}:{port}", controller, sim)

    yield start
    for sipp in started:
        sipp.stop()


def messages(sipp, direction):
    """Every message sipp logged as `direction` ("sent", "received"), in order."""
    out = []
    for block in re.split(r"^-{10,}.*$", sipp.messages(), flags=re.M):
        m = re.search(rf"message {direction}[^:]*:\s*\n\s*(\S.*)", block, re.S)
        if m:
            out.append(m.group(1).replace("\r\n", "\n").rstrip("\n"))
    return out


def requests(sipp, method):
    return [m for m in messages(sipp, "received") if m.startswith(method + " ")]


def answers(sipp, status):
    return [m for m in messages(sipp, "sent") if m.startswith(f"SIP/2.0 {status} ")]


def header(msg, name):
    m = re.search(rf"^{name}:[ \t]*(.*)$", msg, re.M | re.I)
    return m.group(1).strip() if m else ""


def param(value, name):
    m = re.search(rf";\s*{name}=([^;>, \t]+)", value)
    return m.group(1) if m else ""


def body(msg):
    return msg.split("\n\n", 1)[1] if "\n\n" in msg else ""


def sdp_version(sdp):
    m = re.search(r"^o=\S+ \S+ (\d+) ", sdp, re.M)
    return int(m.group(1)) if m else -1


def wait_until(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def need(agent, got, what):
    """Fails, with what the agent logged last, when what the line was asked
    to do never reached the far end."""
    if got:
        return
    assert agent.p.poll() is None, agent.text()[-3000:]
    pytest.fail(f"the line did not {what}: {agent.text()[-3000:]}")


def dial(controller, agent, sipp, number="200"):
    """Lifts the handset and dials; the INVITE the far end received."""
    controller.send("hd")
    time.sleep(0.3)
    controller.send(number)
    need(agent, wait_until(lambda: requests(sipp, "INVITE"), CALL_WAIT), "place the call")
    return requests(sipp, "INVITE")[0]


def session_closes(sim):
    return [r for r in sim.records() if r.get("event") == "close"]


# --- placing the call ------------------------------------------------------------

def test_dialled_call_carries_the_offer_and_acks_the_200_once_and_again(
        called, loopback, controller, sim):
    sipp, agent = called(**ANSWERING)
    invite = dial(controller, agent, sipp)
    assert invite.startswith(f"INVITE sip:200@{loopback}:{sipp.port}")
    assert header(invite, "Content-Type") == "application/sdp"
    offer = body(invite)
    assert re.search(r"^m=audio \d+ RTP/AVP ", offer, re.M), offer
    assert sim.wait_record(lambda r: r.get("req") == "open_channel")
    assert wait_until(lambda: len(requests(sipp, "ACK")) >= 2, 10), sipp.messages()[-3000:]
    time.sleep(0.5)
    acks = requests(sipp, "ACK")
    assert len(acks) == 2
    ok = answers(sipp, 200)[0]
    assert header(acks[0], "CSeq") == header(invite, "CSeq").split()[0] + " ACK"
    assert param(header(acks[0], "To"), "tag") == param(header(ok, "To"), "tag") != ""
    # The 200 sent again gets the very same ACK.
    assert acks[0] == acks[1]
    controller.wait_for("CONNECTED", timeout=5)


REFUSALS = [(486, "Busy Here"), (404, "Not Found"), (408, "Request Timeout"),
            (480, "Temporarily Unavailable"), (503, "Service Unavailable"), (603, "Decline")]


@pytest.mark.parametrize("status,reason", REFUSALS, ids=[str(s) for s, _ in REFUSALS])
def test_refusal_is_acked_in_its_transaction_and_ends_the_calls_media(
        called, controller, sim, status, reason):
    sipp, agent = called("outgoing_status.xml", fill={"STATUS": status, "REASON": reason})
    invite = dial(controller, agent, sipp)
    assert sipp.wait(15) == 0, sipp.errors()
    ack = requests(sipp, "ACK")[0]
    assert param(header(ack, "Via"), "branch") == param(header(invite, "Via"), "branch")
    assert len(requests(sipp, "INVITE")) == 1
    assert wait_until(lambda: session_closes(sim), 5), sim.records()[-5:]
    controller.wait_for("bz", timeout=5)


def test_six_challenges_get_five_verified_resends_then_the_line_is_busy(called, controller):
    sipp, agent = called("outgoing_auth.xml")
    first = dial(controller, agent, sipp)
    assert sipp.wait(30) == 0, sipp.errors()
    invites = requests(sipp, "INVITE")
    assert len(invites) == 6, [i.split("\n")[0] for i in invites]
    assert not answers(sipp, 403), "a digest did not verify"
    assert not answers(sipp, 500), "a seventh INVITE was sent"
    assert header(first, "Authorization") == ""
    for again in invites[1:]:
        assert header(again, "Authorization").startswith("Digest ")
        assert header(again, "Call-ID") == header(first, "Call-ID")
        assert param(header(again, "From"), "tag") == param(header(first, "From"), "tag")
    controller.wait_for("bz", timeout=5)


def test_redirect_leads_to_an_invite_to_the_new_target(called, loopback, controller):
    sipp, agent = called("outgoing_redirect.xml", calls=2)
    first = dial(controller, agent, sipp)
    assert wait_until(lambda: len(requests(sipp, "ACK")) >= 2, 10), sipp.messages()[-3000:]
    invites = requests(sipp, "INVITE")
    assert len(invites) == 2
    assert invites[1].startswith(f"INVITE sip:300@{loopback}:{sipp.port}")
    assert header(invites[1], "Call-ID") != header(first, "Call-ID")
    # The 302's ACK is the stack's, in the first INVITE's transaction.
    ack = requests(sipp, "ACK")[0]
    assert param(header(ack, "Via"), "branch") == param(header(first, "Via"), "branch")


def test_answer_with_a_hold_sdp_is_acked_and_starts_no_media(called, controller, sim):
    sipp, agent = called("outgoing_held.xml")
    dial(controller, agent, sipp)
    assert sipp.wait(15) == 0, sipp.errors()
    assert len(requests(sipp, "ACK")) == 1
    # The line waits, held, for the far end to take the call back: it
    # neither reports the call connected nor starts its media.
    time.sleep(0.5)
    assert "CONNECTED" not in controller.words(), controller.words()
    assert not sim.requests("set_channel_enable")


# --- ending the call ----------------------------------------------------------------

def hang_up_after(sipp, controller, status):
    """Hangs up once sipp has sent `status`."""
    assert wait_until(lambda: answers(sipp, status), 5)
    time.sleep(0.3)
    controller.send("hu")


def test_hang_up_while_ringing_cancels_with_the_invites_branch(called, controller, sim):
    sipp, agent = called("outgoing_cancel.xml")
    invite = dial(controller, agent, sipp)
    hang_up_after(sipp, controller, 180)
    need(agent, wait_until(lambda: requests(sipp, "CANCEL"), 5), "hang up a ringing call")
    assert sipp.wait(15) == 0, sipp.errors()
    cancel = requests(sipp, "CANCEL")[0]
    assert param(header(cancel, "Via"), "branch") == param(header(invite, "Via"), "branch")
    assert header(cancel, "CSeq").split()[0] == header(invite, "CSeq").split()[0]
    assert wait_until(lambda: session_closes(sim), 5)


def test_two_hundred_crossing_the_cancel_is_acked_then_ended_with_bye(called, controller):
    sipp, agent = called("outgoing_cancel_crossed.xml")
    invite = dial(controller, agent, sipp)
    hang_up_after(sipp, controller, 180)
    need(agent, wait_until(lambda: requests(sipp, "CANCEL"), 5), "hang up a ringing call")
    assert sipp.wait(15) == 0, sipp.errors()
    got = [m.split(" ")[0] for m in messages(sipp, "received")]
    assert got[-2:] == ["ACK", "BYE"], got
    bye = requests(sipp, "BYE")[0]
    assert header(bye, "Call-ID") == header(invite, "Call-ID")
    assert param(header(bye, "To"), "tag") != ""


def test_hang_up_while_connected_sends_bye_and_closes_the_session(called, controller, sim):
    sipp, agent = called(**ANSWERING)
    invite = dial(controller, agent, sipp)
    assert wait_until(lambda: len(requests(sipp, "ACK")) == 2, 10)
    closes = len(session_closes(sim))
    controller.send("hu")
    need(agent, wait_until(lambda: requests(sipp, "BYE"), 5), "hang up a connected call")
    assert sipp.wait(15) == 0, sipp.errors()
    bye = requests(sipp, "BYE")[0]
    assert int(header(bye, "CSeq").split()[0]) == int(header(invite, "CSeq").split()[0]) + 1
    assert wait_until(lambda: len(session_closes(sim)) > closes, 5)


# --- hold and retrieve ------------------------------------------------------------------

def enables(sim):
    return [r for r in sim.requests("set_channel_enable")]


def enable_mode(record):
    return int(record["raw"][-2:], 16)


def test_hold_and_retrieve_set_the_channel_then_offer(called, controller, sim):
    sipp, agent = called("outgoing_hold.xml", fill={"BYE_WAIT": 1000})
    invite = dial(controller, agent, sipp)
    assert wait_until(lambda: requests(sipp, "ACK"), 10)
    version = sdp_version(body(invite))
    before = len(enables(sim))
    controller.send(":hold")
    need(agent, wait_until(lambda: len(requests(sipp, "INVITE")) >= 2, 5), "hold calls")
    held = enables(sim)[before:]
    assert held and enable_mode(held[0]) == 0
    hold = requests(sipp, "INVITE")[1]
    assert "c=IN IP4 0.0.0.0" in body(hold) and "a=sendonly" in body(hold)
    assert sdp_version(body(hold)) == version + 1
    # Its 401 is answered with the hold offer again.
    assert wait_until(lambda: len(requests(sipp, "INVITE")) >= 3, 5)
    again = requests(sipp, "INVITE")[2]
    assert header(again, "Authorization").startswith("Digest ")
    assert "c=IN IP4 0.0.0.0" in body(again) and "a=sendonly" in body(again)
    assert wait_until(lambda: len(requests(sipp, "ACK")) >= 3, 5)
    before = len(enables(sim))
    controller.send(":hold")
    need(agent, wait_until(lambda: len(requests(sipp, "INVITE")) >= 4, 5),
         "take held calls back")
    back = enables(sim)[before:]
    assert back and enable_mode(back[0]) == 1
    retrieve = requests(sipp, "INVITE")[3]
    assert "a=sendrecv" in body(retrieve) and "0.0.0.0" not in body(retrieve)
    assert sdp_version(body(retrieve)) > sdp_version(body(again)) > version + 1
    assert sipp.wait(15) == 0, sipp.errors()


def test_refused_hold_keeps_the_call(called, controller, sim):
    """A 488 to the hold leaves the call on the line's held list, its dialog
    and media session alive: ":hold" takes it back on the same dialog, and
    the hang-up then ends it with BYE."""
    sipp, agent = called("outgoing_hold_refused.xml")
    invite = dial(controller, agent, sipp)
    assert wait_until(lambda: requests(sipp, "ACK"), 10)
    controller.send(":hold")
    need(agent, wait_until(lambda: len(requests(sipp, "INVITE")) >= 2, 5), "hold calls")
    assert wait_until(lambda: len(requests(sipp, "ACK")) >= 2, 5)
    time.sleep(0.5)
    closes = len(session_closes(sim))
    controller.send(":hold")
    need(agent, wait_until(lambda: len(requests(sipp, "INVITE")) >= 3, 5),
         "take the call back")
    hold, back = requests(sipp, "INVITE")[1:3]
    assert header(back, "Call-ID") == header(invite, "Call-ID")
    assert param(header(back, "To"), "tag") == param(header(hold, "To"), "tag") != ""
    assert int(header(back, "CSeq").split()[0]) == int(header(hold, "CSeq").split()[0]) + 1
    assert "a=sendrecv" in body(back)
    assert wait_until(lambda: len(requests(sipp, "ACK")) >= 3, 5)
    time.sleep(0.3)
    assert len(session_closes(sim)) == closes
    controller.send("hu")
    need(agent, wait_until(lambda: requests(sipp, "BYE"), 5), "hang up a connected call")
    assert sipp.wait(15) == 0, sipp.errors()
    assert wait_until(lambda: len(session_closes(sim)) > closes, 5)


# --- DTMF ------------------------------------------------------------------------------

class FarEnd:
    """A called party of the test's own on UDP: it answers the INVITE with
    100 and 183 with SDP (early media, so the line relays keys), and then,
    when it `answers`, 200 with the same SDP; every INFO and BYE with 200,
    and a CANCEL with 200 and 487; it keeps every request's bytes."""

    def __init__(self, host, answers=False):
        self.answers = answers
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.sock.settimeout(0.1)
        self.host = host
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self._lock = threading.Lock()
        self._running = True
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _reply(self, req, status, reason, peer, tag=True, sdp=b""):
        head, _, _ = req.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        out = [f"SIP/2.0 {status} {reason}".encode()]
        for line in lines[1:]:
            name = line.split(b":", 1)[0].strip().lower()
            if name in (b"via", b"from", b"call-id", b"cseq"):
                out.append(line)
            elif name == b"to":
                out.append(line + (b";tag=dtmf" if tag and b"tag=" not in line else b""))
        out.append(f"Contact: <sip:200@{self.host}:{self.port}>".encode())
        if sdp:
            out.append(b"Content-Type: application/sdp")
        out.append(f"Content-Length: {len(sdp)}".encode())
        self.sock.sendto(b"\r\n".join(out) + b"\r\n\r\n" + sdp, peer)

    def _serve(self):
        sdp = (f"v=0\r\no=far 1 1 IN IP4 {self.host}\r\ns=-\r\nc=IN IP4 {self.host}\r\n"
               "t=0 0\r\nm=audio 40000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
               "a=rtpmap:101 telephone-event/8000\r\n").encode()
        while self._running:
            try:
                data, peer = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            with self._lock:
                self.requests.append(data)
            method = data.split(b" ", 1)[0]
            if method == b"INVITE" and b"tag=dtmf" not in data.split(b"\r\n\r\n")[0]:
                self._reply(data, 100, "Trying", peer, tag=False)
                self._reply(data, 183, "Session Progress", peer, sdp=sdp)
                if self.answers:
                    self._reply(data, 200, "OK", peer, sdp=sdp)
            elif method in (b"INFO", b"BYE"):
                self._reply(data, 200, "OK", peer)
            elif method == b"CANCEL":
                self._reply(data, 200, "OK", peer)
                invite = next(r for r in self.requests if r.startswith(b"INVITE "))
                self._reply(invite, 487, "Request Terminated", peer)

    def of(self, method):
        with self._lock:
            return [r for r in self.requests if r.startswith(method + b" ")]

    def close(self):
        self._running = False
        self._thread.join(timeout=2)
        self.sock.close()


def info_body(req):
    return req.partition(b"\r\n\r\n")[2]


def info_type(req):
    m = re.search(rb"^Content-Type:[ \t]*([^\r\n]*)", req, re.M | re.I)
    return m.group(1).decode() if m else ""


DTMF_ROWS = [
    # id, SIP_OUTBAND_DTMF_TYPE, keys, Content-Type of the INFO or None,
    # its body, the media-gateway event's raw payload (hex) or None
    ("text_info", "2", "5", "application/dtmf-relay", b"Signal=5\r\nDuration=160\r\n", None),
    ("only_the_first_key", "2", "12", "application/dtmf-relay", b"Signal=1\r\nDuration=160\r\n",
     None),
    ("telephone_event_bytes_for_hash", "3", "#", "audio/telephone-event", b"\x0b\x07\x00\xa0",
     None),
    ("media_daemon_event", "1", "5", None, b"", "0d060100000002006535"),
    ("letter_sends_nothing", "2", "A", None, b"", None),
]


@pytest.mark.parametrize("mode,keys,ctype,expected,mg_hex", [r[1:] for r in DTMF_ROWS],
                         ids=[r[0] for r in DTMF_ROWS])
@pytest.mark.parametrize("connected", [False, True], ids=["early_media", "connected"])
def test_key_is_relayed_by_the_mode(gw_root, procs, loopback, controller, sim, connected, mode,
                                    keys, ctype, expected, mg_hex):
    far = FarEnd(loopback, answers=connected)
    try:
        agent = start_agent(procs, gw_root, f"{loopback}:{far.port}", controller, sim,
                            SIP_OUTBAND_DTMF_TYPE=mode)
        controller.send("hd")
        time.sleep(0.3)
        controller.send("200")
        need(agent, wait_until(lambda: far.of(b"INVITE"), CALL_WAIT), "place the call")
        if connected:
            need(agent, wait_until(lambda: far.of(b"ACK"), 5), "acknowledge the answer")
        time.sleep(0.5)  # the 183 (and the 200) reached the line
        events = len(sim.requests("send_event"))
        controller.send(keys)
        if ctype:
            need(agent, wait_until(lambda: far.of(b"INFO"), 5), "relay the key")
            info = far.of(b"INFO")[0]
            assert info_type(info) == ctype
            assert info_body(info) == expected
            assert re.search(rb"^Content-Length:[ \t]*%d\r$" % len(expected), info, re.M)
        else:
            time.sleep(1.0)
            assert far.of(b"INFO") == []
        sent = sim.requests("send_event")[events:]
        if mg_hex:
            need(agent, sent, "relay the key")
            assert sent[0]["raw"] == mg_hex
        else:
            assert sent == []
        controller.send("hu")
        wait_until(lambda: far.of(b"BYE" if connected else b"CANCEL"), 5)
    finally:
        far.close()
