"""sip-agent's STUN client: against Debian's coturn it learns the address
its SIP socket is seen under and registers with kamailio only afterwards;
against a STUN server played by the test, answers with an ID it did not
send or from another address are ignored."""
import os
import re
import socket
import struct
import time

import pytest

from conftest import free_loopback, free_udp_port
from sipreg import Kamailio, agent_port, agent_store, have
from stunrelay import Coturn


def udp_server(host=None):
    host = host or free_loopback()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, free_udp_port(host)))
    sock.settimeout(0.1)
    return sock


def binding_response(tid, addr, port):
    """An RFC 3489 Binding Response with one MAPPED-ADDRESS."""
    mapped = struct.pack("!HHBBH4s", 0x0001, 8, 0, 1, port, socket.inet_aton(addr))
    return struct.pack("!HH", 0x0101, len(mapped)) + tid + mapped


def recv_request(sock, timeout=6.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            data, peer = sock.recvfrom(2048)
        except socket.timeout:
            continue
        return data, peer
    raise AssertionError("no STUN request arrived")


@pytest.mark.skipif(not have("kamailio"), reason="kamailio is not installed")
def test_learns_its_address_from_coturn_and_registers_afterwards(gw_root, procs, controller):
    stun = Coturn(gw_root, free_loopback())
    host = free_loopback()
    registrar = Kamailio(gw_root, host, free_udp_port(host))
    try:
        sip_port = agent_port()
        keys = agent_store(f"{host}:{registrar.port}", sip_port, [(None, [("100", "100")], 60)],
                           SIP_STUN_SERVER=f"{stun.host}:{stun.port}")
        gw_root.set_store(**keys)
        agent = procs.start("sip-agent", ["--syscfg"])
        out = agent.wait_for("NAT IP:", timeout=10)
        m = re.search(r"NAT IP:([\d.]+):(\d+):(\d+)", out)
        assert m, out[-2000:]
        # coturn saw the SIP socket itself.
        assert m.group(2) == str(sip_port) and m.group(3) == str(sip_port)
        registrar.wait_for("REGISTERED 100", timeout=10)
        controller.wait_for("SVRD0", timeout=5)
        contact = registrar.lines("REGISTERED 100")[0]
        assert f"{m.group(1)}:{sip_port}" in contact, contact
        text = agent.text()
        # The registrar's first answer came after the STUN answer.
        assert text.index("NAT IP:") < text.index("Receive a Message:")
        assert "stun answer" not in text  # nothing refused
    finally:
        registrar.stop()
        stun.stop()


def test_forged_answers_are_ignored(gw_root, procs, controller):
    stun, registrar, stranger = udp_server(), udp_server(), udp_server()
    try:
        shost, sport = stun.getsockname()
        rhost, rport = registrar.getsockname()
        keys = agent_store(f"{rhost}:{rport}", agent_port(), [(None, [("100", "100")], 60)],
                           SIP_STUN_SERVER=f"{shost}:{sport}")
        gw_root.set_store(**keys)
        agent = procs.start("sip-agent", ["--syscfg"])
        data, agent_addr = recv_request(stun)
        assert len(data) == 28 and data[:4] == b"\x00\x01\x00\x08"
        assert data[20:] == b"\x00\x03\x00\x04\x00\x00\x00\x00"
        tid = data[4:20]
        # A wrong ID from the server, the right ID from elsewhere.
        stun.sendto(binding_response(os.urandom(16), "192.0.2.66", 4000), agent_addr)
        stranger.sendto(binding_response(tid, "192.0.2.66", 4000), agent_addr)
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            try:
                got = registrar.recv(65535)
            except socket.timeout:
                continue
            assert not got.startswith(b"REGISTER"), got
        text = agent.text()
        assert "NAT IP:" not in text
        assert text.count("stun answer refused") == 2, text[-3000:]
        # The real answer to that request still counts.
        stun.sendto(binding_response(tid, "192.0.2.33", 40000), agent_addr)
        deadline = time.monotonic() + 5
        register = b""
        while time.monotonic() < deadline and not register.startswith(b"REGISTER"):
            try:
                register = registrar.recv(65535)
            except socket.timeout:
                pass
        assert register.startswith(b"REGISTER"), agent.text()[-3000:]
        assert b"192.0.2.33:40000" in register
        assert "NAT IP:192.0.2.33:40000:40000" in agent.text()
    finally:
        stun.close()
        registrar.close()
        stranger.close()
