"""Registration faults seen from outside: a registrar that goes away and
comes back (in single-server and several-account modes), a backup of two
numbers handing back to its primary, a negative expiry in the store, and
"reg-mode" 1 with a registrar named by a host name. Registrars are Debian's
kamailio or a small UDP double of the test."""
import os
import re
import signal
import socket
import threading
import time

import pytest

from conftest import free_loopback, free_udp_port
from sipreg import Kamailio, agent_port, agent_store, have
from test_dns import DNSMASQ, start_dnsmasq

needs_kamailio = pytest.mark.skipif(not have("kamailio"), reason="kamailio is not installed")


class Registrar:
    """Answers every REGISTER with 200 (with an Expires header when
    `expires` is set) and keeps each request with its arrival time.

    With `answer` the status line of each answer comes from
    answer(index, text), `index` counting the REGISTER transactions (by the
    branch of their Via) from 0, so a retransmission gets what its first
    copy got; None leaves the request unanswered."""

    def __init__(self, host, expires=None, answer=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, free_udp_port(host)))
        self.sock.settimeout(0.1)
        self.addr = "%s:%d" % self.sock.getsockname()
        self.expires = expires
        self.answer = answer or (lambda index, text: "200 OK")
        self.registers = []  # (monotonic time, text) of every datagram
        self.transactions = {}  # the CSeq of each transaction by its Via branch, in order
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                data, peer = self.sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data.startswith(b"REGISTER "):
                continue
            text = data.decode("utf-8", "replace")
            head = {}
            for line in text.split("\r\n")[1:]:
                if ":" in line:
                    name, value = line.split(":", 1)
                    head.setdefault(name.strip().lower(), value.strip())
            branch = re.search(r";\s*branch=([^;,\s]+)", head.get("via", ""))
            branch = branch.group(1) if branch else text
            self.transactions.setdefault(branch, head.get("cseq", ""))
            self.registers.append((time.monotonic(), text))
            status = self.answer(list(self.transactions).index(branch), text)
            if status is None:
                continue
            expires = ""
            if self.expires is not None and status.startswith("2"):
                expires = f"Expires: {self.expires}\r\n"
            self.sock.sendto((
                f"SIP/2.0 {status}\r\n"
                f"Via: {head['via']}\r\nFrom: {head['from']}\r\n"
                f"To: {head['to']};tag=r1\r\nCall-ID: {head['call-id']}\r\n"
                f"CSeq: {head['cseq']}\r\n{expires}Content-Length: 0\r\n\r\n").encode(), peer)

    def wait(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while len(self.registers) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(self.registers) >= count, self.registers
        return self.registers

    def wait_transactions(self, count, timeout=10.0):
        """Waits until `count` REGISTER transactions have arrived."""
        deadline = time.monotonic() + timeout
        while len(self.transactions) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(self.transactions) >= count, self.registers
        return len(self.transactions)

    def stop(self):
        self.running = False
        self.thread.join(timeout=2)
        self.sock.close()


def kamailio_in(gw_root, name, host, port, **kw):
    """A kamailio whose files live in a folder of its own under the root."""
    folder = gw_root.file(name)
    os.makedirs(folder, exist_ok=True)

    class Sub:
        path = folder

        def file(self, rel):
            return os.path.join(folder, rel.lstrip("/"))
    return Kamailio(Sub(), host, port, **kw)


def kill_hard(reg):
    """The registrar dies at once (SIGKILL): no goodbye, bindings lost."""
    os.killpg(reg.p.pid, signal.SIGKILL)
    reg.p.wait()
    reg.log.close()


# --- a negative expiry --------------------------------------------------------

def test_negative_expiry_in_the_store_falls_back_and_is_refreshed(gw_root, procs, loopback,
                                                                 controller, clock):
    # The registrar grants no expiry of its own: the asked one stays in force.
    reg = Registrar(loopback)
    try:
        gw_root.set_store(**agent_store(reg.addr, agent_port(), [(None, [("100", "100")], -5)]))
        agent = procs.start("sip-agent", ["--syscfg"])
        reg.wait(1)
        controller.wait_for("SVRD0", timeout=5)
        assert re.search(r"^Expires: 300\r$", reg.registers[0][1], re.M), reg.registers[0][1]
        assert "is not an expiry of 0 s or more" in agent.text()
        # refreshed after half of the 300 s
        clock.step(149)
        assert len(reg.registers) == 1
        clock.step(2)
        reg.wait(2, timeout=5)
        assert "refused" not in agent.text()
    finally:
        reg.stop()


# --- reg-mode 1 with a named registrar -------------------------------------------

@pytest.mark.skipif(not os.path.exists(DNSMASQ), reason="dnsmasq is not installed")
@pytest.mark.skipif(os.geteuid() != 0, reason="port 53 needs root")
def test_reg_mode_1_names_the_registrars_address_in_from_and_to(gw_root, procs, loopback,
                                                                controller):
    reg = Registrar(loopback, expires=3600)
    try:
        port = reg.addr.split(":")[1]
        dns, _ = start_dnsmasq(procs, f"--host-record=reg.test,{loopback}")
        gw_root.write("etc/resolv.conf", f"nameserver {dns}\n")
        gw_root.set_store(**agent_store(f"reg.test:{port}", agent_port(),
                                        [(None, [("100", "100")], 3600)]))
        procs.start("sip-agent", ["--syscfg", "--reg-mode", "1"])
        text = reg.wait(1)[0][1]
        assert re.search(rf"^To: <sip:100@{re.escape(loopback)}>\r$", text, re.M), text
        assert re.search(rf"^From: <sip:100@{re.escape(loopback)}>;tag=", text, re.M), text
        controller.wait_for("SVRD0", timeout=5)
    finally:
        reg.stop()


# --- backup hand-back with two numbers ---------------------------------------------

@needs_kamailio
def test_backup_of_two_numbers_hands_back_once(gw_root, procs, loopback, controller):
    backup = Kamailio(gw_root, loopback, free_udp_port(loopback))
    primary_host = free_loopback()
    primary_port = free_udp_port(primary_host)
    primary = None
    try:
        numbers = [("500", "500"), ("501", "501")]
        keys = agent_store(f"{primary_host}:{primary_port}", agent_port(),
                           [(f"{primary_host}:{primary_port}", numbers, 60),
                            (f"{backup.host}:{backup.port}", numbers, 60)],
                           NON_INVITE_TS_EXP="2")
        gw_root.set_store(**keys)
        procs.start("sip-agent", ["--syscfg", "--backup_svr", "--rereg-inval", "3"])
        backup.wait_for("REGISTERED 501", timeout=15)
        controller.wait_for("SVRD1", timeout=5)
        # the primary comes up: the lines follow it and both numbers of the
        # backup are removed there
        primary = kamailio_in(gw_root, "primary", primary_host, primary_port)
        primary.wait_for("REGISTERED 501", timeout=15)
        first = controller.wait_for("SVRD0", timeout=5)
        backup.wait_for("expires 0", timeout=5, count=2)
        time.sleep(1.5)
        words = controller.words()[first:]
        assert "SVRD1" not in words, words
        assert "logout" not in words, words
        # nothing registers at the backup again
        removed = len(backup.lines("REGISTER from"))
        time.sleep(1)
        assert len(backup.lines("REGISTER from")) == removed
    finally:
        backup.stop()
        if primary:
            primary.stop()


# --- a failing primary while the backup's own retry is pending ---------------------

FAILED_OVER = "register failed.  login to backup server"  # a try that failed in backup mode
ENDED = "register timedout"                                 # each REGISTER try that ended


def test_failing_primary_rearms_a_pending_backup_once(gw_root, procs, controller, clock):
    # The primary never answers. The backup accepts its first REGISTER for
    # 60 s and leaves the refresh unanswered, so the backup's own retry is
    # pending (100 s of rereg-inval) when the primary's next try fails; from
    # then on it refuses every REGISTER, and each refusal is retried by the
    # number 5 s after its transaction ended. Every try fails within 2 s of
    # real time (NON_INVITE_TS_EXP); the long timers are stepped.
    primary = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    host = free_loopback()
    primary.bind((host, free_udp_port(host)))
    primary_addr = "%s:%d" % primary.getsockname()

    first_answers = {0: "200 OK", 1: None}
    backup = Registrar(free_loopback(), expires=60,
                       answer=lambda index, text: first_answers.get(index, "403 Forbidden"))
    try:
        numbers = [("300", "300")]
        gw_root.set_store(**agent_store(primary_addr, agent_port(),
                                        [(primary_addr, numbers, 60), (backup.addr, numbers, 60)],
                                        NON_INVITE_TS_EXP="2"))
        agent = procs.start("sip-agent", ["--syscfg", "--backup_svr", "--rereg-inval", "100"])
        # the primary's first try fails: the backup registers
        backup.wait_transactions(1)
        controller.wait_for("SVRD1", timeout=5)
        # its refresh (after 30 s) goes unanswered: its own retry is armed
        clock.step(35)
        backup.wait_transactions(2)
        agent.wait_for(FAILED_OVER, count=2)
        # the primary's retry (100 s after its first failure) fails too,
        # long before the backup's own retry is due: the backup is tried at
        # once, one REGISTER, refused
        clock.step(65)
        backup.wait_transactions(3)
        agent.wait_for(ENDED, count=4, timeout=15)
        assert len(backup.transactions) == 3, list(backup.transactions.values())
        # Past the backup's retry that was pending (the primary's next try is
        # 100 s away still): only the number's retry after the refusal is
        # sent, no second round from the retry the failing primary replaced.
        clock.step(35)
        backup.wait_transactions(4)
        agent.wait_for(ENDED, count=5, timeout=15)
        assert len(backup.transactions) == 4, list(backup.transactions.values())
        assert agent.text().count(FAILED_OVER) == 3
    finally:
        backup.stop()
        primary.close()


# --- the registrar killed and restarted ----------------------------------------------

def returned(controller, start):
    """The registration words the line got from `start` on."""
    return [w for w in controller.words()[start:] if w.startswith(("SVRD", "RSIP"))]


@needs_kamailio
@pytest.mark.parametrize("mode,accounts", [
    ("single-server", [("100", "100")]),
    ("several-account", [("100", "100"), ("200", "200")]),
])
def test_registrar_killed_and_restarted(gw_root, procs, loopback, controller, mode, accounts):
    port = free_udp_port(loopback)
    reg = Kamailio(gw_root, loopback, port, min_expires=10)
    try:
        server = f"{loopback}:{port}"
        keys = agent_store(server, agent_port(), [(None, [n], 10) for n in accounts],
                           NON_INVITE_TS_EXP="2")
        gw_root.set_store(**keys)
        args = ["--syscfg", "--rereg-inval", "2"]
        if mode == "several-account":
            args.append("--mul-svr")
        agent = procs.start("sip-agent", args)
        ids = range(len(accounts))
        for i in ids:
            controller.wait_for(f"SVRD{i}", timeout=10)
        before = len(controller.words())

        kill_hard(reg)
        # the refresh (5 s after the registration) goes unanswered
        agent.wait_for("register timedout", timeout=15)
        if mode == "several-account":
            # the lines are told, account by account
            for i in ids:
                controller.wait_for(f"RSIP{i}", timeout=10, start=before)
        else:
            # The one account still counts as registered when its first
            # try fails: the line is told when the next try, 2 s of
            # rereg-inval later, goes unanswered too.
            assert "RSIP" not in controller.words()[before:], controller.words()
        # no account left registered: the line hears "RSIP"
        controller.wait_for("RSIP", timeout=10, start=before)
        if mode == "single-server":
            deadline = time.monotonic() + 2
            while agent.text().count("register timedout") < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            assert agent.text().count("register timedout") == 2, agent.text()[-4000:]

        reg = Kamailio(gw_root, loopback, port, min_expires=10)
        restarted = time.monotonic()
        after = len(controller.words())
        for i in ids:
            controller.wait_for(f"SVRD{i}", timeout=10, start=after)
        if mode == "single-server":
            # The return is told twice: the account's word and the line's
            # (which names the first registered account). No try was under
            # way at the restart, so nothing else comes between.
            deadline = time.monotonic() + 2
            while len(returned(controller, after)) < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            assert returned(controller, after) == ["SVRD0", "SVRD0"], controller.words()
        # back within one retry wait: 2 s of rereg-inval, a 2 s time-out of
        # a try already under way and a challenge
        assert time.monotonic() - restarted < 8
        for number, _ in accounts:
            reg.wait_for(f"REGISTERED {number}", timeout=2)
        assert agent.p.poll() is None
    finally:
        if reg.p.poll() is None:
            reg.stop()
