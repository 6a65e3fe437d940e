"""The periodic work of sip-agent's SIP side, seen on the wire: the UDP
keep-alive to each account's registrar after a quiet interval, and the STUN
probe that holds back the registrations until a STUN server answers. The
servers are plain UDP sockets of the test on loopback."""
import socket
import time

from conftest import free_loopback, free_udp_port
from sipreg import agent_port, agent_store

KEEPALIVE = b"\r\n\x00"


def udp_server():
    host = free_loopback()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, free_udp_port(host)))
    sock.settimeout(0.1)
    return sock


def ok_for(request, expires=3600):
    """A 200 to a REGISTER, made from its headers."""
    text = request.decode("utf-8", "replace")
    head = {}
    for line in text.split("\r\n")[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            head.setdefault(name.strip().lower(), value.strip())
    return ("SIP/2.0 200 OK\r\n"
            f"Via: {head['via']}\r\nFrom: {head['from']}\r\n"
            f"To: {head['to']};tag=t1\r\nCall-ID: {head['call-id']}\r\n"
            f"CSeq: {head['cseq']}\r\nContact: {head.get('contact', '')}\r\n"
            f"Expires: {expires}\r\nContent-Length: 0\r\n\r\n").encode()


def test_keepalive_after_a_quiet_interval_to_each_registrar(gw_root, procs, controller):
    first, second = udp_server(), udp_server()
    try:
        servers = [f"{s.getsockname()[0]}:{s.getsockname()[1]}" for s in (first, second)]
        keys = agent_store(servers[0], agent_port(),
                           [(servers[0], [("100", "100")], 3600),
                            (servers[1], [("200", "200")], 3600)],
                           SIP_KEEPALIVE_INTERVAL="2")
        gw_root.set_store(**keys)
        procs.start("sip-agent", ["--syscfg", "--mul-svr"])
        got = {0: [], 1: []}
        deadline = time.monotonic() + 9
        while time.monotonic() < deadline:
            for i, s in enumerate((first, second)):
                try:
                    data, peer = s.recvfrom(65535)
                except socket.timeout:
                    continue
                if data.startswith(b"REGISTER "):
                    s.sendto(ok_for(data), peer)
                got[i].append((time.monotonic(), data))
        for i in (0, 1):
            alive = [t for t, d in got[i] if d == KEEPALIVE]
            assert alive, f"no keep-alive to registrar {i}: {got[i]!r}"
            # Only after a quiet interval: never in the 2 s after the last
            # SIP datagram, and not more than once per interval.
            last_sip = max(t for t, d in got[i] if d != KEEPALIVE)
            assert alive[0] - last_sip >= 1.5
            gaps = [b - a for a, b in zip(alive, alive[1:])]
            assert all(g >= 1.5 for g in gaps), gaps
    finally:
        first.close()
        second.close()


def test_stun_probe_holds_back_registration_until_answered(gw_root, procs, controller):
    stun, registrar = udp_server(), udp_server()
    try:
        rhost, rport = registrar.getsockname()
        shost, sport = stun.getsockname()
        keys = agent_store(f"{rhost}:{rport}", agent_port(), [(None, [("100", "100")], 60)],
                           SIP_STUN_SERVER=f"{shost}:{sport}")
        gw_root.set_store(**keys)
        procs.start("sip-agent", ["--syscfg"])
        probes = []
        deadline = time.monotonic() + 7.5
        while time.monotonic() < deadline:
            try:
                data = stun.recv(2048)
            except socket.timeout:
                continue
            probes.append((time.monotonic(), data))
        assert len(probes) >= 2, probes
        for _, data in probes:
            # A Binding Request with CHANGE-REQUEST 0 alone.
            assert len(data) == 28 and data[:4] == b"\x00\x01\x00\x08"
        assert probes[0][1][4:20] != probes[1][1][4:20]  # a new transaction each time
        assert 2.0 <= probes[1][0] - probes[0][0] <= 4.5
        # Nothing registers before a STUN answer.
        try:
            data = registrar.recv(65535)
        except socket.timeout:
            data = b""
        assert not data.startswith(b"REGISTER"), data
    finally:
        stun.close()
        registrar.close()


def test_peer_to_peer_from_the_store_keeps_the_keepalive_on(gw_root, procs, controller):
    # Peer-to-peer mode without any account from the store: the account of
    # the device's own address ("@eth0_ip") registers nothing, and its
    # keep-alive goes to that address on port 5060 once the line is quiet.
    host = free_loopback()
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind((host, 5060))
    peer.settimeout(0.2)
    try:
        gw_root.set_store(**{"SIP_GROUP_NUM": "1", "SIP_P2P_ENABLE": "1",
                             "SIP_LOCAL_PORT": str(agent_port()), "SIP_LINE0_GROUP": "0",
                             "SIP_LINE1_GROUP": "-1", "SIP_KEEPALIVE_INTERVAL": "1",
                             "@eth0_ip": host})
        procs.start("sip-agent", ["--syscfg"])
        got = []
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline and got.count(KEEPALIVE) < 2:
            try:
                got.append(peer.recv(65535))
            except socket.timeout:
                continue
        assert got.count(KEEPALIVE) >= 2, got
        assert not any(d.startswith(b"REGISTER") for d in got), got
        controller.wait_for("SVRD2", timeout=2)
    finally:
        peer.close()
