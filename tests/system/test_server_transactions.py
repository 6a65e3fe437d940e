"""Requests that nothing answers cost nothing for long: every server
transaction of sip-agent ends 64 x T1 (RETRANSMIT_T1) after its last request
or answer, so a retransmission within that time joins its transaction and a
flood of unanswered requests leaves the agent's memory flat. The requests are
PUBLISH, a method no handler of the agent answers. Time is stepped with the
test clock; memory is read from /proc."""
import os
import socket
import time

from conftest import free_loopback, free_udp_port
from sipreg import agent_port, agent_store
from test_loop_faults import registrar  # noqa: F401  (fixture)

T1 = 200  # [ms] RETRANSMIT_T1 of these tests: a life of 12.8 s


class Sender:
    """A SIP peer of the test that sends requests nobody answers."""

    def __init__(self, target):
        self.host = free_loopback()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((self.host, free_udp_port(self.host)))
        self.port = self.sock.getsockname()[1]
        self.target = target

    def publish(self, branch):
        text = (f"PUBLISH sip:100@{self.target[0]}:{self.target[1]} SIP/2.0\r\n"
                f"Via: SIP/2.0/UDP {self.host}:{self.port};branch=z9hG4bK{branch}\r\n"
                f"From: <sip:900@{self.host}>;tag=f{branch}\r\n"
                f"To: <sip:100@{self.target[0]}>\r\n"
                f"Call-ID: {branch}@{self.host}\r\nCSeq: 1 PUBLISH\r\n"
                "Max-Forwards: 70\r\nEvent: presence\r\nContent-Length: 0\r\n\r\n")
        self.sock.sendto(text.encode(), self.target)

    def close(self):
        self.sock.close()


def start_agent(procs, gw_root, registrar, extra_env=None):  # noqa: F811
    port = agent_port()
    gw_root.set_store(**agent_store(registrar.addr, port, [(None, [("100", "100")], 3600)],
                                    RETRANSMIT_T1=str(T1)))
    env = gw_root.env(**(extra_env or {}))
    agent = procs.start("sip-agent", ["--syscfg"], env=env)
    agent.wait_for("linked to", timeout=10)
    return agent, ("127.0.0.1", port)


def test_a_request_joins_its_transaction_until_64_t1_after_it(procs, gw_root, registrar,  # noqa: F811
                                                              clock, controller):
    agent, target = start_agent(procs, gw_root, registrar)
    peer = Sender(target)
    try:
        peer.publish("keep1")
        agent.wait_for("new transaction!", count=1, timeout=20)
        # within its life a retransmission joins the transaction
        clock.step(10)
        peer.publish("keep1")
        agent.wait_for("Receive a Message", count=2, timeout=20)
        assert agent.text().count("new transaction!") == 1
        # 12 s after that retransmission it still lives; 12.8 s after, it
        # ended, and the same request makes a new transaction
        clock.step(12)
        assert "removed: nothing for" not in agent.text()
        clock.step(1)
        peer.publish("keep1")
        agent.wait_for("new transaction!", count=2, timeout=20)
        assert agent.text().count("(PUBLISH) removed: nothing for") == 1
        assert agent.p.poll() is None
    finally:
        peer.close()


class LogCount:
    """Counts a text in a growing log, reading only what was added."""

    def __init__(self, agent, needle):
        self.path = agent.log_path
        self.needle = needle.encode()
        self.pos = 0
        self.tail = b""
        self.count = 0

    def update(self):
        with open(self.path, "rb") as f:
            f.seek(self.pos)
            data = f.read()
        self.pos += len(data)
        data = self.tail + data
        self.count += data.count(self.needle)
        # a needle cut by the end of what was read is counted next time
        keep = len(self.needle) - 1
        cut = data[-keep:] if keep else b""
        self.tail = cut if self.needle not in cut else b""
        return self.count

    def settle(self, quiet=1.0, timeout=60.0):
        """Waits until the count stops growing for `quiet` s; gives it."""
        deadline = time.monotonic() + timeout
        last, since = self.update(), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.1)
            if self.update() != last:
                last, since = self.count, time.monotonic()
            elif time.monotonic() - since >= quiet:
                break
        return self.count

    def wait(self, count, timeout=60.0):
        """Waits until the count reaches `count`; gives whether it did."""
        deadline = time.monotonic() + timeout
        while self.update() < count and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.count >= count


def vm_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


FLOOD = 20000
BATCH = 2000
WINDOW = 100


def test_a_flood_of_unanswered_requests_leaves_memory_flat(procs, gw_root, registrar,  # noqa: F811
                                                           clock, controller):
    # Under the address sanitizer freed memory waits in its quarantine before
    # it is used again; a small quarantine keeps the measure about the agent.
    asan = os.environ.get("ASAN_OPTIONS", "")
    env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=16"}
    agent, target = start_agent(procs, gw_root, registrar, env)
    peer = Sender(target)
    try:
        made = LogCount(agent, "new transaction!")
        removed = LogCount(agent, "(PUBLISH) removed: nothing for")
        rss = []
        sent = 0
        while sent < FLOOD:
            for i in range(BATCH):
                peer.publish(f"fl{sent + i}")
                # the agent's receive buffer holds some hundred datagrams:
                # no more than WINDOW are on their way at a time
                deadline = time.monotonic() + 10
                while sent + i + 1 - made.update() > WINDOW and time.monotonic() < deadline:
                    time.sleep(0.005)
            sent += BATCH
            # what the agent took (a datagram its full buffer dropped made none)
            taken = made.settle()
            # every one of them ends 64 x T1 after it came
            clock.step(13)
            removed.wait(taken, timeout=20)
            rss.append(vm_rss_kb(agent.p.pid))
        assert agent.p.poll() is None
        # The first batch brings the agent to its working size; the nine that
        # follow add nothing to it (unremoved they would add some 300 MB).
        growth_mb = (max(rss[1:]) - rss[0]) / 1024
        print("VmRSS after each batch [kB]:", rss)
        assert growth_mb < 40, rss
        assert made.count >= FLOOD * 0.99, made.count
        assert removed.update() == made.update()
    finally:
        peer.close()
