"""sip-agent loading its groups, lines, accounts and numbers from each of its
three configuration sources, and taking SIP datagrams into transactions."""
import socket
import time

import pytest

from conftest import free_udp_port


@pytest.fixture
def line_sockets(gw_root):
    """The media-daemon and line-controller sockets of lines 0 and 1, so the
    command-line configuration finds two lines."""
    held = []
    for i in range(2):
        mg = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        mg.bind(gw_root.file(f"tmp/mg{i}"))
        mg.listen(4)
        ui = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        ui.bind(gw_root.file(f"tmp/.ippui{i}"))
        held += [mg, ui]
    yield
    for s in held:
        s.close()


def store_keys(server, port):
    return dict(SIP_GROUP_NUM="1", SIP_REGISTRAR=server, SIP_LOCAL_PORT=str(port),
                SIP_CONTACT0_GROUP="0", SIP_CONTACT0_DIAL_DIGITS="1001",
                SIP_CONTACT0_LOGIN="u1001", SIP_CONTACT0_PASSWD="pw-store-secret",
                SIP_CONTACT0_DIAL_DIGITS_2="1002",
                SIP_CONTACT2_GROUP="0", SIP_CONTACT2_SERVER=server + ":5070",
                SIP_CONTACT2_DIAL_DIGITS="3001")


def test_command_line_configuration(gw_root, procs, line_sockets):
    agent = procs.start("sip-agent", [
        "-s", "127.0.0.1", "-u", "100", "-l", "user100", "-p", "pw-cmd-secret",
        "--u3", "300", "--trunk-gw", "127.0.0.1, 10.0.0.",
        "--domain", "example.test"])
    out = agent.wait_for("Display =")
    assert "Server = 127.0.0.1" in out
    assert "trunk gw: 127.0.0.1" in out
    assert "trunk gw: 10.0.0." in out
    assert "app init error!" not in out and "App init error!" not in out
    assert "pw-cmd-secret" not in agent.text()


def test_command_line_without_server(gw_root, procs, line_sockets):
    agent = procs.start("sip-agent", ["-u", "100"])
    out = agent.wait_for("app init error!")
    assert "server not set!" in out


@pytest.mark.parametrize("source", ["--syscfg", "--envcfg"])
def test_store_and_environment(gw_root, procs, source):
    keys = store_keys("127.0.0.1", free_udp_port())
    if source == "--syscfg":
        gw_root.set_store(**keys)
        env = gw_root.env()
    else:
        env = gw_root.env(**keys)
    agent = procs.start("sip-agent", [source], env=env)
    out = agent.wait_for("Display =")
    assert "server:127.0.0.1 domain:127.0.0.1 proxy:127.0.0.1" in out
    assert "server:127.0.0.1:5070 domain:127.0.0.1 proxy:127.0.0.1:5070" in out
    assert "line ui cli0:/tmp/.ippui_cli0" in out
    assert "Server = 127.0.0.1" in out
    assert "app init error!" not in out
    assert "pw-store-secret" not in agent.text()


@pytest.mark.parametrize("source", ["--syscfg", "--envcfg"])
def test_store_without_group_num(gw_root, procs, source):
    gw_root.set_store(SIP_REGISTRAR="127.0.0.1")
    agent = procs.start("sip-agent", [source], env=gw_root.env(SIP_REGISTRAR="127.0.0.1"))
    out = agent.wait_for("app init error!")
    assert "group num not set!" in out


OPTIONS = ("OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:{port};branch=z9hG4bK{tag}\r\n"
           "From: <sip:9@127.0.0.1>;tag={tag}\r\n"
           "To: <sip:1001@127.0.0.1>\r\n"
           "Call-ID: {tag}@127.0.0.1\r\n"
           "CSeq: 1 OPTIONS\r\n"
           "Content-Length: 0\r\n\r\n")


def test_datagrams_reach_the_stack(gw_root, procs):
    sip_port = free_udp_port()
    gw_root.set_store(**store_keys("127.0.0.1", sip_port), SIP_STUN_SERVER="",
                      RETRANSMIT_T1="100")
    agent = procs.start("sip-agent", ["--syscfg", "--spam"])
    agent.wait_for("Display =")
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    port = peer.getsockname()[1]
    try:
        # Wait until the agent's SIP socket is bound.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                probe.bind(("127.0.0.1", sip_port))
                bound = False
            except OSError:
                bound = True
            finally:
                probe.close()
            if bound:
                break
            time.sleep(0.1)
        assert bound, "sip-agent opened no SIP socket"
        spam = "BYE sip:1001@127.0.0.1 SIP/2.0 User-Agent: RTC/1.2\r\n\r\n"
        peer.sendto(spam.encode(), ("127.0.0.1", sip_port))
        agent.wait_for("message filtered by spam filter!")
        peer.sendto(b"not a SIP message\r\n\r\n", ("127.0.0.1", sip_port))
        peer.sendto(OPTIONS.format(port=port, tag="o1").encode(), ("127.0.0.1", sip_port))
        out = agent.wait_for("new transaction!")
        assert "Receive a Message:" in out
        assert "Call-ID: o1@127.0.0.1" in out
        # The same request again joins the transaction made for it.
        peer.sendto(OPTIONS.format(port=port, tag="o1").encode(), ("127.0.0.1", sip_port))
        time.sleep(0.5)
        assert agent.text().count("new transaction!") == 1
        assert agent.p.poll() is None
    finally:
        peer.close()


def test_stack_sends_through_the_transport(gw_root, procs):
    """What the stack hands the transport (here the first REGISTER) leaves
    the SIP socket for the registrar."""
    registrar = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    registrar.bind(("127.0.0.1", 0))
    registrar.settimeout(10)
    reg_port = registrar.getsockname()[1]
    sip_port = free_udp_port()
    try:
        gw_root.set_store(**store_keys(f"127.0.0.1:{reg_port}", sip_port))
        agent = procs.start("sip-agent", ["--syscfg"])
        agent.wait_for("Display =")
        data, source = registrar.recvfrom(65535)
        text = data.decode("utf-8", "replace")
        assert text.startswith("REGISTER sip:127.0.0.1"), text
        assert source[1] == sip_port
        assert "pw-store-secret" not in text
    finally:
        registrar.close()
