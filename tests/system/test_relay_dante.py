"""sip-agent's relay tunnel through Debian's dante-server, the SOCKS 5 relay
of the standard subset: user and password accepted and refused, a server
that offers only no authentication refusing our greeting, and a REGISTER
carried through the tunnel to sipp with its 200 coming back."""
import re

import pytest

from conftest import free_loopback, free_udp_port
from sipreg import Sipp, agent_port, agent_store, have
from stunrelay import Dante, attempts_past_the_bind, relay_args

pytestmark = pytest.mark.skipif(not have("danted"), reason="dante-server is not installed")

USER, PASSWORD = "relayuser", "relay-pw-7"


@pytest.fixture
def dante(gw_root, loopback, request):
    method = getattr(request, "param", "username")
    server = Dante(gw_root, loopback, method=method, user=USER, password=PASSWORD)
    yield server
    server.stop()


def start_agent(procs, gw_root, registrar, relay, password=PASSWORD):
    keys = agent_store(registrar, agent_port(), [(None, [("100", "100")], 3600)])
    gw_root.set_store(**keys)
    return procs.start("sip-agent", ["--syscfg", *relay_args(relay, USER, password)])


def test_register_through_the_tunnel_reaches_sipp_and_its_200_comes_back(
        gw_root, procs, dante, controller):
    host = free_loopback()
    port = free_udp_port(host)
    sipp = Sipp(gw_root, "register_ok.xml", host, port, timeout=30)
    try:
        agent = start_agent(procs, gw_root, f"{host}:{port}", f"{dante.host}:{dante.port}")
        assert sipp.wait(20) == 0, sipp.errors() + agent.text()[-3000:]
        controller.wait_for("SVRD0", timeout=5)
        regs = sipp.received("REGISTER")
        assert len(regs) == 1
        # Our address as the relay gives it: the relay server's address.
        via = re.search(r"^Via: SIP/2.0/UDP ([\d.]+):(\d+)", regs[0], re.M)
        assert via and via.group(1) == dante.host, regs[0]
        out = agent.text()
        assert "relay method: user and password" in out
        assert out.count(f"trying relay server: {dante.host}:{dante.port}") == 1
        assert PASSWORD not in out
        assert agent.p.poll() is None
    finally:
        sipp.stop()


def test_a_wrong_password_is_refused_five_times_and_ends_the_agent(gw_root, procs, dante):
    agent = start_agent(procs, gw_root, "127.0.0.1:5060", f"{dante.host}:{dante.port}",
                        password="not-the-password")
    agent.wait_for("cannot bind relay socket!", timeout=20)
    assert agent.p.wait(timeout=10) == 255
    out = agent.text()
    # Refused, not timed out: every one of the five attempts reached dante
    # (but one whose random port was taken).
    assert out.count("relay method: user and password") == attempts_past_the_bind(out)
    assert "not-the-password" not in out


@pytest.mark.parametrize("dante", ["none"], indirect=True)
def test_a_server_without_authentication_refuses_our_greeting(gw_root, procs, dante):
    agent = start_agent(procs, gw_root, "127.0.0.1:5060", f"{dante.host}:{dante.port}")
    agent.wait_for("cannot bind relay socket!", timeout=20)
    assert agent.p.wait(timeout=10) == 255
    out = agent.text()
    assert out.count("relay method refused: 0xff") == attempts_past_the_bind(out)
    assert PASSWORD not in out
