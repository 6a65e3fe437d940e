"""The running sip-agent answers a real peer's digest challenge.

sipp plays the registrar on the test's loopback address with the scenarios
of sipp/digest_uas*.xml: it answers the first REGISTER with 401, checks the
retry's Authorization with <verifyauth> against the account's login and
password, and answers 200 when the digest holds (403 otherwise). The line
controller double hears the registration.
"""
import os

import pytest

from sipreg import PASSWORD, Sipp, agent_port, agent_store, have

pytestmark = pytest.mark.skipif(not have("sipp"), reason="sipp is not installed")

HERE = os.path.dirname(os.path.abspath(__file__))


def scenario_for(gw_root, name, login, password):
    """A copy of a scenario checking this login and password."""
    with open(os.path.join(HERE, "sipp", name)) as f:
        text = f.read()
    text = text.replace('username="user1"', f'username="{login}"')
    text = text.replace('password="secret1"', f'password="{password}"')
    path = gw_root.file(f"checked_{name}")
    with open(path, "w") as f:
        f.write(text)
    return path


def run_agent(procs, gw_root, host, port):
    keys = agent_store(f"{host}:{port}", agent_port(), [(None, [("100", "alice")], 300)])
    gw_root.set_store(**keys)
    return procs.start("sip-agent", ["--syscfg"])


@pytest.mark.parametrize("name", ["digest_uas.xml", "digest_uas_noqop.xml"])
def test_registers_with_a_verified_digest(name, gw_root, procs, loopback, controller):
    from conftest import free_udp_port
    port = free_udp_port(loopback)
    sipp = Sipp(gw_root, scenario_for(gw_root, name, "alice", PASSWORD), loopback, port,
                timeout=20)
    try:
        run_agent(procs, gw_root, loopback, port)
        assert sipp.wait(20) == 0, sipp.errors() + sipp.messages()
        registers = sipp.received("REGISTER")
        assert len(registers) == 2, sipp.messages()
        assert "Authorization:" not in registers[0]
        assert 'Authorization: Digest username="alice", realm="gw.test", nonce="4f1c2b3a9d"' \
            in registers[1], registers[1]
        assert 'uri="sip:%s:%d"' % (loopback, port) in registers[1]
        if name == "digest_uas.xml":
            assert "qop=auth, nc=00000001" in registers[1]
            assert 'opaque="0p4q7"' in registers[1]
        assert "SIP/2.0 200 OK" in sipp.messages()
        controller.wait_for("SVRD0", timeout=5)
    finally:
        sipp.stop()


def test_wrong_password_is_refused(gw_root, procs, loopback, controller):
    """The peer really checks: with another password on its side our answer
    is refused, so the runs above mean a correct digest."""
    from conftest import free_udp_port
    port = free_udp_port(loopback)
    sipp = Sipp(gw_root, scenario_for(gw_root, "digest_uas.xml", "alice", "not-" + PASSWORD),
                loopback, port, timeout=20)
    try:
        run_agent(procs, gw_root, loopback, port)
        sipp.wait(20)
        assert "SIP/2.0 403 Forbidden" in sipp.messages(), sipp.messages()
        assert "SIP/2.0 200 OK" not in sipp.messages()
    finally:
        sipp.stop()
