"""The resolver against real name servers on loopback addresses.

Debian's dnsmasq serves the names (host records, CNAMEs, SRV records) on
port 53 of a loopback address of the test's own; a small Python server on
port 53 plays the silent or the spoofed name server. `dnsprobe` runs the
agent's resolver in a loop like the agent's and prints every completion.
"""
import os
import shutil
import socket
import struct
import threading
import time

import pytest

from conftest import free_loopback

DNSMASQ = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"

pytestmark = [
    pytest.mark.skipif(not os.path.exists(DNSMASQ), reason="dnsmasq is not installed"),
    pytest.mark.skipif(os.geteuid() != 0, reason="port 53 needs root"),
]


def start_dnsmasq(procs, *records):
    """A dnsmasq on a loopback address of its own, port 53; returns
    (address, process). `records` are extra options such as
    "--host-record=a.test,127.0.0.9"."""
    addr = free_loopback()
    args = ["--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
            f"--listen-address={addr}", "--bind-interfaces", "--port=53",
            "--log-queries", "--log-facility=-", *records]
    p = procs.start(DNSMASQ, args, log=f"dnsmasq-{addr}")
    p.wait_for("started")
    wait_listening(addr)
    return addr, p


def wait_listening(addr, timeout=5.0):
    """Waits until something answers a query on addr:53."""
    query = build_query(0x4242, "probe.invalid")
    deadline = time.monotonic() + timeout
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        while time.monotonic() < deadline:
            s.sendto(query, (addr, 53))
            try:
                s.recvfrom(4096)
                return
            except (socket.timeout, ConnectionRefusedError):
                time.sleep(0.05)
    raise AssertionError(f"no name server on {addr}:53")


def queries(p, name, qtype="A"):
    """The queries dnsmasq logged for `name`."""
    return [line for line in p.text().splitlines() if f"query[{qtype}] {name} " in line]


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def build_query(qid, name):
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + encode_name(name) + struct.pack(">HH", 1, 1)


def build_answer(qid, name, address):
    """An answer with one A record for `name`."""
    rr = (b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 300, 4) + socket.inet_aton(address))
    return (struct.pack(">HHHHHH", qid, 0x8180, 1, 1, 0, 0) + encode_name(name) +
            struct.pack(">HH", 1, 1) + rr)


def parse_query(data):
    """(id, name) of a query."""
    qid = struct.unpack(">H", data[:2])[0]
    labels, at = [], 12
    while data[at]:
        n = data[at]
        labels.append(data[at + 1:at + 1 + n].decode())
        at += 1 + n
    return qid, ".".join(labels)


class FakeServer:
    """A name server on addr:53 that records every query and hands it to
    `respond(server, query, source)`, which may send anything anywhere."""

    def __init__(self, addr, respond=None):
        self.addr = addr
        self.respond = respond
        self.seen = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((addr, 53))
        self.sock.settimeout(0.2)
        self.stopped = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopped:
            try:
                data, src = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.seen.append((data, src))
            if self.respond:
                self.respond(self, data, src)

    def stop(self):
        self.stopped = True
        self.thread.join(timeout=2)
        self.sock.close()


@pytest.fixture
def fake_servers():
    made = []

    def make(respond=None):
        s = FakeServer(free_loopback(), respond)
        made.append(s)
        return s

    yield make
    for s in made:
        s.stop()


def probe(procs, gw_root, args, seconds=20, until="end"):
    """Runs dnsprobe with `args`, waits for `until` and returns its stdout
    lines (the diagnostics go to its log too)."""
    p = procs.start("dnsprobe", ["-t", str(seconds), *args])
    out = p.wait_for(until, timeout=seconds + 10)
    return p, [line for line in out.splitlines() if not line.startswith("\x1b")]


def write_resolv(gw_root, *servers):
    gw_root.write("etc/resolv.conf", "".join(f"nameserver {s}\n" for s in servers))


# --- lookups -----------------------------------------------------------------

def test_one_query_per_server_and_no_retry(procs, gw_root):
    a, pa = start_dnsmasq(procs, "--host-record=sip.test,127.0.0.21")
    b, pb = start_dnsmasq(procs, "--host-record=sip.test,127.0.0.21")
    write_resolv(gw_root, a, b)
    _, out = probe(procs, gw_root, ["async", "sip.test", "wait", "cache", "sip.test"])
    assert "async sip.test ok 127.0.0.21" in out
    assert "cache sip.test 127.0.0.21" in out
    time.sleep(0.5)  # the second server's answer, and any retry, would be logged by now
    assert len(queries(pa, "sip.test")) == 1
    assert len(queries(pb, "sip.test")) == 1


def test_a_cached_answer_is_not_queried_again(procs, gw_root):
    a, pa = start_dnsmasq(procs, "--host-record=sip.test,127.0.0.21")
    write_resolv(gw_root, a)
    _, out = probe(procs, gw_root, ["async", "sip.test", "wait", "async", "sip.test", "wait"])
    assert "async sip.test ok 127.0.0.21" in out
    assert "async sip.test cached 127.0.0.21" in out
    assert len(queries(pa, "sip.test")) == 1


def test_a_hosts_file_name_is_never_queried(procs, gw_root, loopback):
    a, pa = start_dnsmasq(procs, "--host-record=static.test,127.0.0.99")
    write_resolv(gw_root, a)
    gw_root.write("etc/hosts", f"127.0.0.1 localhost\n# 127.0.0.98 static.test\n{loopback} static.test other.test\n")
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind((loopback, 0))
    sink.settimeout(5)
    port = sink.getsockname()[1]
    try:
        _, out = probe(procs, gw_root, ["async", "static.test", "send", "static.test", str(port), "hello",
                                        "wait", "cache", "static.test"])
        assert f"async static.test cached {loopback}" in out
        assert f"cache static.test {loopback}" in out
        assert sink.recvfrom(100)[0] == b"hello"
    finally:
        sink.close()
    assert queries(pa, "static.test") == []


def test_a_cname_alias_completes(procs, gw_root):
    a, _ = start_dnsmasq(procs, "--host-record=real.test,127.0.0.31", "--cname=alias.test,real.test")
    write_resolv(gw_root, a)
    _, out = probe(procs, gw_root, ["async", "alias.test", "wait", "cache", "alias.test",
                                    "block", "alias.test", "3"])
    assert "async alias.test ok 127.0.0.31" in out
    assert "cache alias.test 127.0.0.31" in out
    assert "block alias.test ok 127.0.0.31" in out


def test_a_datagram_waits_for_its_host(procs, gw_root, loopback):
    a, _ = start_dnsmasq(procs, f"--host-record=peer.test,{loopback}")
    write_resolv(gw_root, a)
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind((loopback, 0))
    sink.settimeout(5)
    port = sink.getsockname()[1]
    try:
        _, out = probe(procs, gw_root, ["send", "peer.test", str(port), "first",
                                        "send", "peer.test", str(port), "second", "wait"])
        got = [sink.recvfrom(100)[0], sink.recvfrom(100)[0]]
    finally:
        sink.close()
    assert got == [b"first", b"second"]
    assert f"sent first to {loopback}:{port}" in out
    assert "dropped 0" not in out


def test_a_silent_server_times_out_a_blocking_lookup(procs, gw_root, fake_servers):
    silent = fake_servers()
    write_resolv(gw_root, silent.addr)
    t0 = time.monotonic()
    _, out = probe(procs, gw_root, ["block", "quiet.test", "2"])
    took = time.monotonic() - t0
    assert "block quiet.test timeout" in out
    assert 1.5 <= took < 10
    assert len(silent.seen) == 1
    assert parse_query(silent.seen[0][0])[1] == "quiet.test"


def test_a_silent_server_fails_the_lookup_after_a_minute(procs, gw_root, fake_servers, loopback, clock):
    silent = fake_servers()
    write_resolv(gw_root, silent.addr)
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind((loopback, 0))
    port = sink.getsockname()[1]
    try:
        p = procs.start("dnsprobe", ["-t", "90", "async", "quiet.test", "send", "quiet.test", str(port),
                                     "x", "wait"])
        deadline = time.monotonic() + 10
        while len(silent.seen) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(silent.seen) == 2, p.text()
        # the lookups wait a minute: still pending 59 s on, failed 2 s later
        clock.step(59)
        assert "async quiet.test failed" not in p.text()
        clock.step(2)
        out = [line for line in p.wait_for("end").splitlines() if not line.startswith("\x1b")]
    finally:
        sink.close()
    assert "async quiet.test failed" in out
    assert "dropped 1" in out
    # one query per lookup, never repeated
    assert len(silent.seen) == 2
    assert {parse_query(d)[1] for d, _ in silent.seen} == {"quiet.test"}


def test_answers_for_other_names_do_not_stretch_a_blocking_lookup(procs, gw_root, fake_servers):
    def respond(server, data, src):
        qid, _ = parse_query(data)
        for i in range(8):  # one every 0.4 s, past the deadline
            server.sock.sendto(build_answer(qid, f"other{i}.test", "127.0.0.46"), src)
            time.sleep(0.4)

    server = fake_servers(respond)
    write_resolv(gw_root, server.addr)
    t0 = time.monotonic()
    _, out = probe(procs, gw_root, ["block", "mine.test", "2", "cache", "mine.test"])
    took = time.monotonic() - t0
    assert "block mine.test timeout" in out
    assert "cache mine.test none" in out
    assert 1.5 <= took < 6


def test_no_name_server_no_query(procs, gw_root):
    write_resolv(gw_root)
    _, out = probe(procs, gw_root, ["block", "none.test", "1"])
    assert "block none.test timeout" in out


# --- spoofed answers --------------------------------------------------------

def spoofing(fake_servers):
    """A server that answers each query first with forgeries, then truly."""
    other_addr = free_loopback()
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind((other_addr, 53))  # an address that is no configured server
    wrong_port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def respond(server, data, src):
        qid, name = parse_query(data)
        if not wrong_port.getsockname()[1]:
            wrong_port.bind((server.addr, 0))
        server.sock.sendto(build_answer(qid ^ 0x5a5a, name, "127.0.0.66"), src)      # wrong id
        wrong_port.sendto(build_answer(qid, name, "127.0.0.67"), src)                # wrong port
        other.sendto(build_answer(qid, name, "127.0.0.68"), src)                     # wrong address
        server.sock.sendto(build_answer(qid, "evil.test", "127.0.0.69"), src)        # wrong question
        time.sleep(0.2)
        server.sock.sendto(build_answer(qid, name, "127.0.0.44"), src)               # the true one

    server = fake_servers(respond)
    return server, (other, wrong_port)


def test_spoofed_answers_are_ignored(procs, gw_root, fake_servers):
    server, socks = spoofing(fake_servers)
    write_resolv(gw_root, server.addr)
    try:
        p, out = probe(procs, gw_root, ["async", "spoof.test", "wait", "cache", "evil.test",
                                        "block", "spoof2.test", "5"])
    finally:
        for s in socks:
            s.close()
    assert "async spoof.test ok 127.0.0.44" in out
    assert "block spoof2.test ok 127.0.0.44" in out
    assert "cache evil.test none" in out
    text = p.text()
    for forged in ("127.0.0.66", "127.0.0.67", "127.0.0.68", "127.0.0.69"):
        assert forged not in "\n".join(out)
    assert "not a name server" in text or "no name server" in text
    assert "matches no query" in text


def test_query_ids_differ(procs, gw_root, fake_servers):
    server = fake_servers(lambda s, data, src: s.sock.sendto(
        build_answer(parse_query(data)[0], parse_query(data)[1], "127.0.0.45"), src))
    write_resolv(gw_root, server.addr)
    names = [f"n{i}.test" for i in range(8)]
    args = []
    for n in names:
        args += ["async", n]
    _, out = probe(procs, gw_root, args + ["wait"])
    for n in names:
        assert f"async {n} ok 127.0.0.45" in out
    ids = [parse_query(d)[0] for d, _ in server.seen]
    assert len(ids) == 8
    steps = sum(1 for x, y in zip(ids, ids[1:]) if (y - x) & 0xffff == 1)
    assert steps < 3, ids


# --- SRV ----------------------------------------------------------------------

def test_srv_records_come_back_ordered(procs, gw_root):
    a, pa = start_dnsmasq(
        procs,
        "--host-record=b.test,127.0.0.52", "--host-record=a.test,127.0.0.51",
        "--srv-host=_sip._udp.example.test,b.test,5070,20",
        "--srv-host=_sip._udp.example.test,a.test,5060,10",
        "--srv-host=_sip._udp.example.test,noaddr.test,5080,30",
        "--srv-host=_sip._udp.noglue.test,noaddr.test,5090,1")
    write_resolv(gw_root, a)
    _, out = probe(procs, gw_root, ["srv", "example.test", "srv", "noglue.test"])
    entries = [line for line in out if line.startswith("srv entry")]
    assert entries[:3] == ["srv entry 1 a.test 127.0.0.51 5060 10",
                           "srv entry 2 b.test 127.0.0.52 5070 20",
                           "srv entry 3 noaddr.test none 5080 30"]
    assert "srv example.test 127.0.0.51:5060 transport 3" in out
    # a target without an address is not found, never 255.255.255.255
    assert "srv noglue.test not found" in out
    assert "255.255.255.255" not in "\n".join(out)
    assert len(queries(pa, "_sip._udp.example.test", "SRV")) >= 1


def test_srv_of_a_domain_without_records(procs, gw_root):
    a, _ = start_dnsmasq(procs, "--host-record=a.test,127.0.0.51")
    write_resolv(gw_root, a)
    _, out = probe(procs, gw_root, ["srv", "nothing.test"])
    assert "srv nothing.test not found" in out
