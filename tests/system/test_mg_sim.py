"""The media-daemon double against a protocol client of the tests' own."""
import socket
import struct
import time

import pytest

from mgsim_helper import (MgSim, channel, connect, exchange, fmt, read_channel,
                          read_gateway, recv_packet, send_packet)


@pytest.fixture
def sim(procs, gw_root):
    return MgSim.start(procs, gw_root, ["unix:/tmp/mg0"], formats="ulaw,g729a,alaw")


def test_hello_lists_the_formats_asked_for(sim, gw_root):
    with connect(gw_root, "unix:/tmp/mg0") as s:
        reply = exchange(s, b"\x01")
    assert reply[0] == 2
    gw = read_gateway(reply[1:])
    assert gw["name"] == "mgsim"
    assert gw["devices"] == [{"kind": 1, "name": "dsp0", "formats": ["ulaw", "g729a", "alaw"]}]
    sim.control("formats g729ab,gsm")
    with connect(gw_root, "/tmp/mg0") as s:
        gw = read_gateway(exchange(s, b"\x01")[1:])
    assert gw["devices"][0]["formats"] == ["g729ab", "gsm"]
    assert [r["req"] for r in sim.requests()] == ["info", "info"]


def test_open_set_enable_close_in_one_session(sim, gw_root):
    with connect(gw_root, "unix:/tmp/mg0") as s:
        opened = exchange(s, b"\x03" + channel(addrs=(None, None, None, ("10.0.0.9", 5060))))
        assert opened[0] == 4
        ch = read_channel(opened[1:])
        host, port = ch["addr"][0]
        assert host == "127.0.0.1" and port % 2 == 0
        assert ch["addr"][1] == (host, port + 1)
        assert ch["id"] == 1

        # a set without local addresses keeps the allocated ones
        req = b"\x05" + struct.pack("<I", 1) + channel(
            addrs=(None, None, ("192.168.1.7", 30000), ("192.168.1.7", 30001)),
            fmt_bytes=fmt("g729a", pt=18, fb=10, dur=10))
        got = exchange(s, req)
        assert got[0] == 6 and struct.unpack("<I", got[1:5])[0] == 1
        merged = read_channel(got[5:])
        assert merged["addr"] == [(host, port), (host, port + 1),
                                  ("192.168.1.7", 30000), ("192.168.1.7", 30001)]
        assert merged["fmt"] == "g729a"

        assert exchange(s, b"\x07\x01\x00\x00\x00\x01")[0] == 8
        assert exchange(s, b"\x0d\x06\x01\x00\x00\x00\x02\x00\x65\x35")[0] == 14
        assert exchange(s, b"\x0f\x05crypt\x00")[0] == 16
        assert exchange(s, b"\x09\x01\x00\x00\x00")[0] == 10
        # the channel is gone from the session now
        refused = exchange(s, req)
        assert refused[0] not in (6,) and b"no channel" in refused

    recs = sim.requests()
    assert [r["req"] for r in recs] == ["open_channel", "set_channel_info", "set_channel_enable",
                                        "send_event", "set_session_attr", "close_channel",
                                        "set_channel_info"]
    assert recs[0]["ci"]["addr"] == [None, None, None, "10.0.0.9:5060"]
    assert recs[1]["ci"]["fmt"]["name"] == "g729a"
    assert recs[2]["mode"] == 1
    assert recs[3]["type"] == 6 and recs[3]["data"] == "6535"
    assert recs[4]["name"] == "crypt" and recs[4]["value"] == ""


def test_ports_are_even_and_distinct(sim, gw_root):
    ports = []
    for _ in range(3):
        with connect(gw_root, "unix:/tmp/mg0") as s:
            ports.append(read_channel(exchange(s, b"\x03" + channel())[1:])["addr"][0][1])
    assert len(set(ports)) == 3 and all(p % 2 == 0 for p in ports)


def test_unknown_and_malformed_requests_are_refused_with_text(sim, gw_root):
    with connect(gw_root, "unix:/tmp/mg0") as s:
        r = exchange(s, b"\x0b\x01")
        assert r[0] != 12 and r[1:].rstrip(b"\0") == b"unknown request 11"
        r = exchange(s, b"\x03" + b"\0" * 40)
        assert r[0] != 4 and b"format cut short" in r
    recs = sim.requests()
    assert recs[0]["req"] == "unknown" and recs[0]["hex"] == "0b01"
    assert recs[1]["error"] == "format cut short"


def test_refuse_stall_and_raw_reply_on_command(sim, gw_root):
    sim.control("refuse 7 channel busy")
    sim.control("stall 9")
    sim.control("reply 15 -")
    with connect(gw_root, "unix:/tmp/mg0") as s:
        r = exchange(s, b"\x07\x01\x00\x00\x00\x01")
        assert r[0] == 0 and r[1:] == b"channel busy\0"
        assert exchange(s, b"\x0f\x01a\x00") == b""
        send_packet(s, b"\x09\x01\x00\x00\x00")
        s.settimeout(0.5)
        with pytest.raises(socket.timeout):
            recv_packet(s)
    sim.control("clear")
    with connect(gw_root, "unix:/tmp/mg0") as s:
        assert exchange(s, b"\x07\x01\x00\x00\x00\x01")[0] == 8
    stalled = sim.requests("close_channel")
    assert stalled[0]["reply"] is None


def test_drop_closes_connections_and_down_stops_listening(sim, gw_root):
    watch = connect(gw_root, "unix:/tmp/mg0")
    sim.wait_record(lambda r: r.get("event") == "accept")
    sim.control("drop")
    watch.settimeout(5)
    assert watch.recv(1) == b""
    watch.close()
    # it comes back at once after a drop
    with connect(gw_root, "unix:/tmp/mg0") as s:
        assert exchange(s, b"\x01")[0] == 2
    sim.control("down")
    with pytest.raises(OSError):
        connect(gw_root, "unix:/tmp/mg0")
    sim.control("up")
    with connect(gw_root, "unix:/tmp/mg0") as s:
        assert exchange(s, b"\x01")[0] == 2
    closes = [r for r in sim.records() if r.get("event") == "close"]
    assert len(closes) >= 2


def test_loopback_tcp(procs, gw_root, loopback):
    port = 20000 + (hash(loopback) % 20000)
    sim = MgSim.start(procs, gw_root, [f"tcp:{loopback}:{port}"])
    with connect(gw_root, f"tcp:{loopback}:{port}") as s:
        assert exchange(s, b"\x01")[0] == 2
    assert sim.requests("info")[0]["listen"] == f"tcp:{loopback}:{port}"


def test_non_loopback_tcp_is_refused(procs, gw_root):
    p = procs.start("mgsim", ["--listen", "tcp:10.1.2.3:6221", "--record", gw_root.file("r")])
    deadline = time.monotonic() + 5
    while p.p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert p.p.returncode == 2
    assert "only loopback" in p.text()
