"""Calls and requests from a SIP peer: sipp against the real sip-agent,
with the line-controller double and mgsim as the line's media daemon.

The agent runs in peer-to-peer mode with number 100 on its own port."""
import re
import time

import pytest

from conftest import free_loopback, free_udp_port
from sipreg import Sipp, have

pytestmark = pytest.mark.skipif(not have("sipp"), reason="sipp is not installed")

WAIT = 5.0  # [s] for an answer or a word


def dead_server():
    """host:port of a registrar nobody serves."""
    host = free_loopback()
    return f"{host}:{free_udp_port(host)}"


def start_agent(procs, gw_root, sim, *extra, number="100"):
    """sip-agent with `number` (peer-to-peer unless `extra` names a server,
    where "DEAD" stands for one nobody serves); returns (agent, port) once
    the line is linked to the media daemon."""
    extra = [dead_server() if e == "DEAD" else e for e in extra]
    port = free_udp_port("127.0.0.1")
    args = ["-u", number, "--lport", str(port), "--mg", "/tmp/mg0", "--ui", "/tmp/.ippui0"]
    if "-s" not in extra:
        args.insert(0, "--p2p")
    agent = procs.start("sip-agent", [*args, *extra])
    agent.wait_for("Display =")
    sim.wait_record(lambda r: r.get("req") == "info")
    return agent, port


def run_sipp(gw_root, scenario, port, fill, host=None, timeout=20, name="sipp"):
    host = host or free_loopback()
    return Sipp(gw_root, scenario, host, free_udp_port(host), timeout=timeout,
                extra=[f"127.0.0.1:{port}"], fill=fill, name=name)


def received(sipp):
    """Every message sipp received, as text, in order."""
    out = []
    for block in re.split(r"^-{10,}.*$", sipp.messages(), flags=re.M):
        m = re.search(r"message received \[\d+\] bytes :\s*\n\s*(\S[\s\S]*)", block)
        if m:
            out.append(m.group(1).replace("\r\n", "\n").strip("\n") + "\n")
    return out


def answers(sipp, status=None):
    return [m for m in received(sipp)
            if m.startswith("SIP/2.0 ") and (status is None or m.startswith(f"SIP/2.0 {status} "))]


def header(message, name):
    m = re.search(rf"^{name}:\s*(.*)$", message, re.M | re.I)
    return m.group(1).strip() if m else None


def to_tag(message):
    m = re.search(r";tag=([^;>\s]+)", header(message, "To") or "")
    return m.group(1) if m else None


def wait_answer(sipp, status, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = answers(sipp, status)
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError(f"no {status}; received {[m.splitlines()[0] for m in received(sipp)]}")


def ring_word(controller, start=0):
    """The line's ring word, once the line rings."""
    return controller.words()[controller.wait_for("rg*", timeout=WAIT, start=start)]


def words_after(controller, start):
    return controller.words()[start:]


# --- INVITEs the agent refuses, redirects or forbids ---------------------------------

REFUSED = [
    # name, agent options, Request-URI (sipp keywords), To tag, extra headers, status
    ("to_tag_without_call", (), "sip:100@[remote_ip]:[remote_port]", ";tag=stale", "", 400),
    # (peer-to-peer mode gives any user the first group: a server here)
    ("unknown_user", ("-s", "DEAD"), "sip:555@[remote_ip]:[remote_port]", "", "", 404),
    ("port_of_no_line", (), "sip:100@[remote_ip]:[remote_port];port=9", "", "", 403),
    ("forward_always", ("-f", "7777", "-t", "1"), "sip:100@[remote_ip]:[remote_port]", "", "",
     302),
    ("untrusted_sender", ("--trunk-gw", "10.9.9.9"), "sip:100@[remote_ip]:[remote_port]", "",
     "", 403),
    ("untrusted_sender_learns_no_forward",
     ("--trunk-gw", "10.9.9.9", "-f", "7777", "-t", "1"), "sip:100@[remote_ip]:[remote_port]",
     "", "", 403),
]


@pytest.mark.parametrize("name,options,uri,tag,extra,status", REFUSED,
                         ids=[r[0] for r in REFUSED])
def test_refused_invite(gw_root, procs, controller, sim, name, options, uri, tag, extra, status):
    agent, port = start_agent(procs, gw_root, sim, *options)
    sipp = run_sipp(gw_root, "incoming_refused.xml", port,
                    {"URI": uri, "TO_TAG": tag, "EXTRA": extra, "STATUS": status})
    try:
        assert sipp.wait(15) == 0, sipp.errors() + agent.text()[-3000:]
        final = answers(sipp, status)[0]
        assert to_tag(final), final
        if status == 302:
            assert header(final, "Contact").startswith("<sip:7777@"), final
        # Nothing reached the media daemon for a call refused so early.
        assert not sim.requests("open_channel")
        assert agent.p.poll() is None
    finally:
        sipp.stop()


# --- a call that rings the line -----------------------------------------------------------

def test_call_rings_with_one_tag_and_is_answered_with_sdp(gw_root, procs, controller, sim):
    agent, port = start_agent(procs, gw_root, sim)
    sipp = run_sipp(gw_root, "incoming_call.xml", port,
                    {"EXTRA": "", "PROVISIONAL": 180, "ANSWER_MS": 15000})
    try:
        ringing = wait_answer(sipp, 180)[0]
        trying = answers(sipp, 100)
        assert trying and to_tag(trying[0]) == to_tag(ringing)
        assert header(ringing, "Contact").startswith("<sip:100@")
        assert sim.requests("open_channel")
        ring_word(controller)
        controller.send("hd")
        assert sipp.wait(15) == 0, sipp.errors()
        ok = answers(sipp, 200)[0]
        assert to_tag(ok) == to_tag(ringing)
        assert header(ok, "Content-Type") == "application/sdp"
        assert "m=audio " in ok
    finally:
        sipp.stop()


def test_alert_info_sets_the_ring_word(gw_root, procs, controller, sim):
    agent, port = start_agent(procs, gw_root, sim)
    sipp = run_sipp(gw_root, "incoming_call.xml", port,
                    {"EXTRA": "Alert-Info: <2>\n", "PROVISIONAL": 180, "ANSWER_MS": 15000})
    try:
        wait_answer(sipp, 180)
        assert ring_word(controller) == "rg2"
    finally:
        sipp.stop()


def test_early_media_answers_183_with_sdp_and_enables_the_channel(gw_root, procs, controller,
                                                                  sim):
    agent, port = start_agent(procs, gw_root, sim, "--early-media")
    sipp = run_sipp(gw_root, "incoming_call.xml", port,
                    {"EXTRA": "", "PROVISIONAL": 183, "ANSWER_MS": 15000})
    try:
        progress = wait_answer(sipp, 183)[0]
        assert header(progress, "Content-Type") == "application/sdp"
        assert "m=audio " in progress
        enabled = sim.wait_record(lambda r: r.get("req") == "set_channel_enable")
        assert not answers(sipp, 200)
        ring_word(controller)
        controller.send("hd")
        assert sipp.wait(15) == 0, sipp.errors()
        assert enabled
    finally:
        sipp.stop()


def from_tag(message):
    m = re.search(r";tag=([^;>\s]+)", header(message, "From") or "")
    return m.group(1) if m else None


def test_replaces_of_the_answered_call_ends_it_and_answers_the_new_one(gw_root, procs,
                                                                        controller, sim):
    agent, port = start_agent(procs, gw_root, sim)
    first = run_sipp(gw_root, "incoming_replaced.xml", port, None, name="first")
    second = None
    try:
        wait_answer(first, 180)
        controller.wait_for("rg*", timeout=WAIT)
        controller.send("hd")
        answered = wait_answer(first, 200)[0]
        replaces = (f"{header(answered, 'Call-ID')};to-tag={to_tag(answered)}"
                    f";from-tag={from_tag(answered)}")
        start = len(controller.words())
        second = run_sipp(gw_root, "incoming_call.xml", port,
                          {"EXTRA": f"Replaces: {replaces}\n", "PROVISIONAL": 180,
                           "ANSWER_MS": 5000}, name="second")
        # The first call ends with the agent's BYE, the second is answered
        # at once (the line is not rung again) and hangs up later.
        assert first.wait(15) == 0, first.errors() + agent.text()[-3000:]
        assert second.wait(15) == 0, second.errors() + agent.text()[-3000:]
        bye = first.received("BYE")
        assert len(bye) == 1 and header(answered, "Call-ID") in bye[0]
        ok = answers(second, 200)[0]
        assert to_tag(ok) == to_tag(answers(second, 180)[0])
        assert header(ok, "Content-Type") == "application/sdp"
        assert "m=audio " in ok
        assert not [w for w in words_after(controller, start) if w.startswith("rg")]
        assert agent.p.poll() is None
    finally:
        for s in (first, second):
            if s:
                s.stop()


def test_second_call_waits_and_third_is_busy(gw_root, procs, controller, sim):
    agent, port = start_agent(procs, gw_root, sim)
    ringing = {"IN_DIALOG": "", "HOLD_MS": 8000, "RINGING": '<recv response="180" />'}
    first = run_sipp(gw_root, "incoming_ringing.xml", port, ringing, name="first")
    second = third = None
    try:
        wait_answer(first, 180)
        ring_word(controller)
        second = run_sipp(gw_root, "incoming_ringing.xml", port, ringing, name="second")
        wait_answer(second, 180)
        third = run_sipp(gw_root, "incoming_refused.xml", port,
                         {"URI": "sip:100@[remote_ip]:[remote_port]", "TO_TAG": "", "EXTRA": "",
                          "STATUS": 486}, name="third")
        assert third.wait(10) == 0, third.errors()
        assert answers(third, 180)
    finally:
        for s in (first, second, third):
            if s:
                s.stop()


def test_port_of_a_ringing_line_is_forbidden(gw_root, procs, controller, sim):
    """A second INVITE that names the ringing line by its "port" gets 403,
    not a waiting call, and opens no channel; the first call rings on."""
    agent, port = start_agent(procs, gw_root, sim)
    ringing = {"IN_DIALOG": "", "HOLD_MS": 4000, "RINGING": '<recv response="180" />'}
    first = run_sipp(gw_root, "incoming_ringing.xml", port, ringing, name="first")
    second = None
    try:
        wait_answer(first, 180)
        ring_word(controller)
        opened = len(sim.requests("open_channel"))
        second = run_sipp(gw_root, "incoming_refused.xml", port,
                          {"URI": "sip:100@[remote_ip]:[remote_port];port=1", "TO_TAG": "",
                           "EXTRA": "", "STATUS": 403}, name="second")
        assert second.wait(10) == 0, second.errors() + agent.text()[-3000:]
        assert [m.splitlines()[0] for m in answers(second)] == ["SIP/2.0 403 Forbidden"]
        assert to_tag(answers(second, 403)[0])
        assert len(sim.requests("open_channel")) == opened
        # The first caller still rings the line until it gives up itself.
        assert first.wait(15) == 0, first.errors() + agent.text()[-3000:]
        assert answers(first, 487)
        assert agent.p.poll() is None
    finally:
        for s in (first, second):
            if s:
                s.stop()


# --- requests while the line rings, and the CANCEL that ends it -------------------------------

def info(cseq, content_type, body=""):
    """One INFO of the early dialog and its expected 200, as scenario XML."""
    return f"""  <send>
    <![CDATA[
INFO sip:100@[remote_ip]:[remote_port] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-info-[call_number]-{cseq}
From: "Far End" <sip:2002@[local_ip]:[local_port]>;tag=[pid]far[call_number]
[last_To:]
Call-ID: [call_id]
CSeq: {cseq} INFO
Max-Forwards: 70
Content-Type: {content_type}
Content-Length: [len]

{body}
    ]]>
  </send>
  <recv response="200" />
"""


def test_info_keys_and_cancel_while_ringing(gw_root, procs, controller, sim):
    agent, port = start_agent(procs, gw_root, sim)
    blocks = info(2, "application/dtmf-relay", "Signal=5\nDuration=160")
    blocks += "".join(info(3 + i, "audio/telephone-event") for i in range(11))
    sipp = run_sipp(gw_root, "incoming_ringing.xml", port,
                    {"IN_DIALOG": blocks, "HOLD_MS": 300, "RINGING": '<recv response="180" />'})
    try:
        assert sipp.wait(20) == 0, sipp.errors() + agent.text()[-3000:]
        keys = [w for w in controller.words() if w.startswith("DTMF ")]
        # The counter of bodiless telephone events wraps after ten.
        assert keys == ["DTMF 5"] + [f"DTMF {i % 10}" for i in range(11)]
        assert answers(sipp, 487)
        assert to_tag(answers(sipp, 487)[0]) == to_tag(answers(sipp, 180)[0])
    finally:
        sipp.stop()


def test_cancel_while_ringing_tells_the_line(gw_root, procs, controller, sim):
    agent, port = start_agent(procs, gw_root, sim)
    sipp = run_sipp(gw_root, "incoming_ringing.xml", port,
                    {"IN_DIALOG": "", "HOLD_MS": 1500, "RINGING": '<recv response="180" />'})
    try:
        wait_answer(sipp, 180)
        start = len(controller.words())
        ring_word(controller)
        assert sipp.wait(10) == 0, sipp.errors()
        controller.wait_for("CDR I *", start=start)
        record = [w for w in words_after(controller, start) if w.startswith("CDR I ")]
        assert record == ['CDR I 2002 "Far End" 0 0'], controller.words()
    finally:
        sipp.stop()


def test_called_number_with_a_line_feed_reaches_the_line_as_one_word(gw_root, procs, controller,
                                                                     sim):
    agent, port = start_agent(procs, gw_root, sim, "--gateway", "1")
    sipp = run_sipp(gw_root, "incoming_refused.xml", port,
                    {"URI": "sip:0123%0A456@[remote_ip]:[remote_port]", "TO_TAG": "",
                     "EXTRA": "", "STATUS": 200}, timeout=8)
    try:
        wait_answer(sipp, 100)
        index = controller.wait_for("fw*", timeout=WAIT)
        assert controller.words()[index] == "fw0123 456"
        assert not [w for w in controller.words() if w.startswith("456")]
    finally:
        sipp.stop()


# --- requests outside a dialog --------------------------------------------------------------------

def recv(status):
    return f'  <recv response="{status}" />'


NO_ANSWER = '  <pause milliseconds="2000" />'

REQUESTS = [
    # name, method, Request-URI user, From user, extra header lines, body, answer, headers
    ("options", "OPTIONS", "100", "sipp", "", "", recv(200),
     {"Allow": "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, "
               "SUBSCRIBE"}),
    ("options_unknown_user", "OPTIONS", "555", "sipp", "", "", recv(404), {}),
    ("register", "REGISTER", "100", "sipp", "", "", recv(200), {"Expires": "300"}),
    ("bye_unknown_call", "BYE", "100", "sipp", "", "", recv(481), {}),
    ("cancel_unknown_call", "CANCEL", "100", "sipp", "", "", recv(481), {}),
    ("info_unknown_call", "INFO", "100", "sipp", "", "", recv(481), {}),
    ("message", "MESSAGE", "100", "sipp", "Content-Type: text/plain\n", "hello", recv(200), {}),
    ("message_unknown_user", "MESSAGE", "555", "sipp", "Content-Type: text/plain\n", "hello",
     recv(400), {}),
    ("subscribe_gets_no_answer", "SUBSCRIBE", "100", "sipp", "Event: presence\n", "", NO_ANSWER,
     {}),
    ("notify_presence_gets_no_answer", "NOTIFY", "100", "sipp", "Event: presence\n", "",
     NO_ANSWER, {}),
    ("refer_outside_a_dialog", "REFER", "100", "sipp", "Refer-To: <sip:300@127.0.0.1>\n", "",
     recv(400), {}),
]


def request_fill(method, user, sender, extra, body, answer):
    return {"METHOD": method, "URI": f"sip:{user}@[remote_ip]:[remote_port]", "FROM": sender,
            "EXTRA": extra, "BODY": body, "ANSWER": answer}


@pytest.mark.parametrize("name,method,user,sender,extra,body,answer,headers", REQUESTS,
                         ids=[r[0] for r in REQUESTS])
def test_request(gw_root, procs, controller, sim, name, method, user, sender, extra, body,
                 answer, headers):
    agent, port = start_agent(procs, gw_root, sim)
    sipp = run_sipp(gw_root, "incoming_request.xml", port,
                    request_fill(method, user, sender, extra, body, answer))
    try:
        assert sipp.wait(15) == 0, sipp.errors() + agent.text()[-3000:]
        got = answers(sipp)
        if answer == NO_ANSWER:
            assert got == []
        for key, value in headers.items():
            assert header(got[0], key) == value, got[0]
        if name == "message":
            assert controller.words()[controller.wait_for("MSG*")].rstrip() == "MSG sipp 0 hello"
    finally:
        sipp.stop()


@pytest.mark.parametrize("sender,body,word", [
    ("sipp", "hello\nRSIP\nbye", "MSG sipp 0 hello  RSIP  bye"),
    ("a%0Ab", "hi", "MSG a b 0 hi"),
], ids=["body_with_line_breaks", "sender_with_a_line_feed"])
def test_message_injection_reaches_the_line_as_one_word(gw_root, procs, controller, sim, sender,
                                                        body, word):
    agent, port = start_agent(procs, gw_root, sim)
    sipp = run_sipp(gw_root, "incoming_request.xml", port,
                    request_fill("MESSAGE", "100", sender, "Content-Type: text/plain\n", body,
                                 recv(200)))
    try:
        assert sipp.wait(15) == 0, sipp.errors()
        controller.wait_for("MSG*")
        time.sleep(0.3)
        messages = [d for d in controller.raw if d.startswith(b"MSG")]
        assert len(messages) == 1
        assert messages[0].rstrip(b"\0").decode().rstrip() == word
        after = controller.words()[controller.wait_for("MSG*") + 1:]
        assert not [w for w in after if w.startswith(("RSIP", "bye", "b "))]
    finally:
        sipp.stop()


# --- message waiting --------------------------------------------------------------------------------

@pytest.mark.parametrize("from_registrar,word", [(True, "MWI2"), (False, None)],
                         ids=["from_the_registrar", "from_a_stranger"])
def test_message_summary_notify(gw_root, procs, controller, sim, from_registrar, word):
    registrar = free_loopback()
    # The registrar's port has nobody behind it; the NOTIFY comes from its
    # address (or, for the stranger, from another one).
    agent, port = start_agent(procs, gw_root, sim, "-s",
                              f"{registrar}:{free_udp_port(registrar)}", "--mwi", "1")
    body = "Messages-Waiting: yes\nVoice-Message: 2/8\n"
    sipp = run_sipp(gw_root, "incoming_request.xml", port,
                    request_fill("NOTIFY", "100", "vm",
                                 "Event: message-summary\n"
                                 "Content-Type: application/simple-message-summary\n",
                                 body, recv(200 if from_registrar else 403)),
                    host=registrar if from_registrar else None)
    try:
        assert sipp.wait(15) == 0, sipp.errors() + agent.text()[-3000:]
        if word:
            ok = answers(sipp, 200)[0]
            assert re.match(r"\w{3},  \d{2}  \w{3}  \d{4}  \d{2}:\d{2}:\d{2} GMT$",
                            header(ok, "Date")), ok
            controller.wait_for(word)
        else:
            time.sleep(0.3)
            assert not [w for w in controller.words() if w.startswith("MWI")]
    finally:
        sipp.stop()
