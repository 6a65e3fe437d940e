"""Registration and subscription of sip-agent against sipp scenarios that
play the server exactly: a fixed-nonce challenge whose retry and refresh
are verified with <verifyauth>, challenges in a row, final failures, a
server that never answers, and the message-summary SUBSCRIBE with its 202
and 405 paths. The line-controller double records what the line is told.
Intervals are checked with generous margins."""
import re
import socket
import time
from datetime import datetime

import pytest

from conftest import free_udp_port
from sipreg import PASSWORD, Sipp, agent_port, agent_store, have

pytestmark = pytest.mark.skipif(not have("sipp"), reason="sipp is not installed")


def start_agent(procs, gw_root, server, expires=60, numbers=(("100", "100"),), extra=(),
                **keys):
    store = agent_store(server, agent_port(), [(None, list(numbers), expires)], **keys)
    gw_root.set_store(**store)
    return procs.start("sip-agent", ["--syscfg", *extra])


def received(sipp, method):
    """(time, text) of every `method` request in sipp's message trace."""
    out = []
    blocks = re.split(r"^-{10,} (\S+ \S+)\s*$", sipp.messages(), flags=re.M)
    # blocks: [before, stamp, body, stamp, body, ...]
    for stamp, body in zip(blocks[1::2], blocks[2::2]):
        m = re.search(r"message received \[\d+\] bytes :\s*\n\s*(\S+) ", body)
        if m and m.group(1) == method:
            when = datetime.strptime(stamp[:26], "%Y-%m-%d\t%H:%M:%S.%f") \
                if "\t" in stamp else datetime.strptime(stamp[:26], "%Y-%m-%d %H:%M:%S.%f")
            out.append((when.timestamp(), body))
    return out


def wait_requests(sipp, method, count, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = received(sipp, method)
        if len(got) >= count:
            return got
        time.sleep(0.1)
    raise AssertionError(f"{count} {method} not received:\n{sipp.messages()[-3000:]}")


@pytest.fixture
def server(loopback):
    return loopback, free_udp_port(loopback)


def test_fixed_nonce_challenge_is_answered_and_kept_for_the_refresh(gw_root, procs, server,
                                                                    controller):
    host, port = server
    sipp = Sipp(gw_root, "register_auth.xml", host, port, timeout=30,
                extra=["-key", "user", "100", "-key", "password", PASSWORD,
                       "-key", "expires", "4"])
    try:
        start_agent(procs, gw_root, f"{host}:{port}")
        controller.wait_for("SVRD0", timeout=10)
        assert sipp.wait(15) == 0, sipp.errors()
        regs = received(sipp, "REGISTER")
        assert len(regs) == 3
        auth = [re.search(r"^Authorization: (.*)$", body, re.M) for _, body in regs]
        assert auth[0] is None
        assert auth[1] and auth[2]
        # The refresh carries the very credentials computed for the challenge.
        assert auth[1].group(1) == auth[2].group(1)
        assert 'nonce="a1b2c3d4e5f60718"' in auth[1].group(1)
        # Refreshed at half the 4 s granted.
        assert 1.0 <= regs[2][0] - regs[1][0] <= 4.0
        assert "403 Forbidden" not in sipp.messages()
    finally:
        sipp.stop()


def test_challenges_in_a_row_follow_at_once_then_every_4_s(gw_root, procs, server, controller):
    host, port = server
    sipp = Sipp(gw_root, "register_challenges.xml", host, port, timeout=30)
    try:
        start_agent(procs, gw_root, f"{host}:{port}")
        controller.wait_for("SVRD0", timeout=20)
        regs = wait_requests(sipp, "REGISTER", 4, 5)
        gaps = [b[0] - a[0] for a, b in zip(regs, regs[1:])]
        assert gaps[0] < 1.5, gaps
        assert 3.0 <= gaps[1] <= 6.0, gaps
        assert 3.0 <= gaps[2] <= 6.0, gaps
        for _, body in regs[1:]:
            assert re.search(r"^Authorization: Digest ", body, re.M)
    finally:
        sipp.stop()


@pytest.mark.parametrize("status,reason,word", [
    (403, "Forbidden", None),
    (404, "Not Found", None),
    (409, "Conflict", "LOGOUT"),
])
def test_final_failure_registers_again_5_s_after_the_transaction_ends(
        gw_root, procs, server, controller, status, reason, word):
    host, port = server
    sipp = Sipp(gw_root, "register_status.xml", host, port, timeout=40,
                fill={"STATUS": status, "REASON": reason})
    try:
        start_agent(procs, gw_root, f"{host}:{port}")
        regs = wait_requests(sipp, "REGISTER", 2, 25)
        # The transaction ends when its answer's wait (T4, 5 s) is over; the
        # next REGISTER follows 5 s later.
        gap = regs[1][0] - regs[0][0]
        assert 8.0 <= gap <= 14.0, gap
        if word:
            controller.wait_for(word, timeout=2)
        assert "SVRD0" not in controller.words()
    finally:
        sipp.stop()


def test_server_that_never_answers_is_tried_again_after_rereg_inval(gw_root, procs, server,
                                                                     controller):
    host, port = server
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, port))
    sock.settimeout(0.2)
    try:
        start_agent(procs, gw_root, f"{host}:{port}", extra=["--rereg-inval", "3"],
                    NON_INVITE_TS_EXP="2")
        seen = {}
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and len(seen) < 2:
            try:
                data = sock.recv(65535).decode("utf-8", "replace")
            except socket.timeout:
                continue
            cseq = re.search(r"^CSeq: (\d+) REGISTER", data, re.M)
            if cseq and cseq.group(1) not in seen:
                seen[cseq.group(1)] = time.monotonic()
        assert len(seen) == 2, seen
        first, second = sorted(seen.values())
        # 2 s of transaction time-out, then 3 s of "rereg-inval".
        assert 4.0 <= second - first <= 8.0, second - first
        assert "SVRD0" not in controller.words()
    finally:
        sock.close()


def test_subscribe_202_counts_as_a_failure_and_is_retried(gw_root, procs, server, controller):
    host, port = server
    sipp = Sipp(gw_root, "register_subscribe_retry.xml", host, port, timeout=40,
                fill={"SUBSTATUS": 202, "SUBREASON": "Accepted"})
    try:
        start_agent(procs, gw_root, f"{host}:{port}", SIP_MWI="1")
        controller.wait_for("SVRD0", timeout=10)
        subs = wait_requests(sipp, "SUBSCRIBE", 2, 30)
        assert re.search(r"^Event: message-summary", subs[0][1], re.M)
        # The 202 is not taken: after its end (5 s) the first failure waits 10 s.
        gap = subs[1][0] - subs[0][0]
        assert 12.0 <= gap <= 19.0, gap
        assert sipp.wait(5) == 0, sipp.errors()
    finally:
        sipp.stop()


def test_subscribe_405_stops_the_subscription(gw_root, procs, server, controller):
    host, port = server
    sipp = Sipp(gw_root, "register_subscribe_stop.xml", host, port, timeout=40,
                fill={"SUBSTATUS": 405, "SUBREASON": "Method Not Allowed"})
    try:
        start_agent(procs, gw_root, f"{host}:{port}", SIP_MWI="1")
        controller.wait_for("SVRD0", timeout=10)
        wait_requests(sipp, "SUBSCRIBE", 1, 10)
        # No SUBSCRIBE during the 13 s that follow: the call ends cleanly.
        assert sipp.wait(25) == 0, sipp.errors()
        assert len(received(sipp, "SUBSCRIBE")) == 1
    finally:
        sipp.stop()


def test_backup_answers_while_the_primary_is_silent_and_is_unregistered_on_its_return(
        gw_root, procs, server, controller):
    from conftest import free_loopback
    host, port = server
    backup = Sipp(gw_root, "register_backup.xml", host, port, timeout=60)
    primary_host = free_loopback()
    primary = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    primary.bind((primary_host, free_udp_port(primary_host)))
    primary.settimeout(0.1)
    primary_addr = "%s:%d" % primary.getsockname()
    try:
        store = agent_store(primary_addr, agent_port(),
                            [(primary_addr, [("500", "500")], 3600),
                             (f"{host}:{port}", [("500", "500")], 3600)],
                            NON_INVITE_TS_EXP="2")
        gw_root.set_store(**store)
        procs.start("sip-agent", ["--syscfg", "--backup_svr", "--rereg-inval", "3"])
        first = controller.wait_for("SVRD1", timeout=15)
        # The primary is back: what it got while silent is dropped, and it
        # answers the next REGISTER with 200.
        try:
            while True:
                primary.recv(65535)
        except socket.timeout:
            pass
        deadline = time.monotonic() + 15
        answered = False
        while time.monotonic() < deadline and not answered:
            try:
                data, peer = primary.recvfrom(65535)
            except socket.timeout:
                continue
            if data.startswith(b"REGISTER "):
                text = data.decode()
                head = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip()
                        for l in text.split("\r\n")[1:] if ":" in l}
                primary.sendto((
                    "SIP/2.0 200 OK\r\n"
                    f"Via: {head['via']}\r\nFrom: {head['from']}\r\n"
                    f"To: {head['to']};tag=p1\r\nCall-ID: {head['call-id']}\r\n"
                    f"CSeq: {head['cseq']}\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n"
                ).encode(), peer)
                answered = True
        assert answered
        controller.wait_for("SVRD0", timeout=5, start=first + 1)
        # The backup got its Expires 0 and the scenario ended cleanly.
        assert backup.wait(10) == 0, backup.errors()
        regs = received(backup, "REGISTER")
        assert len(regs) == 2
        assert re.search(r"^Contact: .*;expires=0", regs[1][1], re.M | re.I)
        time.sleep(0.5)
        assert "logout" not in controller.words()
    finally:
        backup.stop()
        primary.close()
