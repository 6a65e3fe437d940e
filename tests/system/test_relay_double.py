"""sip-agent's relay tunnel against our relay double tools/relaysim, for what
no packaged server speaks: the own digest method 0xDB and the payload
scrambling it sets up, the UDP associate with a channel id (command 4), the
public port of bind-ext1, keep-alive answers and requests, the relay's
error datagrams, and the start-up's attempts per server. sipp plays the
registrar behind the relay. The keep-alive period is shortened with the
store key RELAY_KEEPALIVE_INTERVAL."""
import hashlib
import re
import time

import pytest

from conftest import free_loopback, free_udp_port
from sipreg import Sipp, agent_port, agent_store, have
from stunrelay import RelaySim, attempts_past_the_bind, relay_args

USER, PASSWORD = "gw-user", "gw-pass-5"


@pytest.fixture
def registrar(gw_root):
    if not have("sipp"):
        pytest.skip("sipp is not installed")
    host = free_loopback()
    port = free_udp_port(host)
    sipp = Sipp(gw_root, "register_ok.xml", host, port, timeout=60)
    sipp.server = f"{host}:{port}"
    yield sipp
    sipp.stop()


def start_sim(procs, gw_root, *args):
    return RelaySim.start(procs, gw_root, free_loopback(), "--user", USER, "--password",
                          PASSWORD, *args)


def start_agent(procs, gw_root, registrar, servers, *extra, password=PASSWORD, **keys):
    store = agent_store(registrar, agent_port(), [(None, [("100", "100")], 3600)], **keys)
    gw_root.set_store(**store)
    return procs.start("sip-agent", ["--syscfg", *relay_args(servers, USER, password), *extra])


def registered_through(sim, registrar, controller, agent):
    """Waits until the REGISTER crossed the relay and its 200 came back."""
    assert registrar.wait(20) == 0, registrar.errors() + agent.text()[-3000:]
    controller.wait_for("SVRD0", timeout=5)
    out = sim.wait_record(lambda r: r["ev"] == "udp_out" and r["text"].startswith("REGISTER"))
    assert sim.records("udp_in"), "the 200 went back through the relay"
    return out[0]


def test_digest_method_scrambles_payloads_both_ways(gw_root, procs, registrar, controller):
    sim = start_sim(procs, gw_root)
    agent = start_agent(procs, gw_root, registrar.server, sim.server, "--relay-encrypt")
    out = registered_through(sim, registrar, controller, agent)
    greeting = sim.records("greeting")[0]
    assert greeting["hex"] == "0502db02"
    auth = sim.records("auth")[0]
    assert auth["method"] == 0xDB and auth["ok"], auth
    # 01, length, user, 4-byte key, MD5 of user, key and password.
    msg = bytes.fromhex(auth["hex"])
    assert msg[0] == 1 and msg[1] == len(USER) and msg[2:2 + len(USER)] == USER.encode()
    key = msg[2 + len(USER):6 + len(USER)]
    assert key[3] != 0
    assert msg[6 + len(USER):] == hashlib.md5(USER.encode() + key + PASSWORD.encode()).digest()
    assert PASSWORD.encode() not in msg
    # The payload went scrambled with the key's low byte; the header not.
    wire = bytes.fromhex(out["wire"])
    assert bytes(c ^ key[3] for c in wire).decode("latin-1") == out["text"]
    assert out["hdr"].startswith("00000001")
    assert out["to"] == registrar.server
    text = agent.text()
    assert PASSWORD not in text
    assert "clear-text" not in text


def test_channel_id_and_public_port_of_the_extensions(gw_root, procs, registrar, controller):
    sim = start_sim(procs, gw_root, "--ext1-port", "40999", "--channel-id", "0badcafe")
    agent = start_agent(procs, gw_root, registrar.server, sim.server, "--relay-udp-ext1",
                        "--relay-bind-ext1")
    out = registered_through(sim, registrar, controller, agent)
    request = sim.records("request")[0]
    assert request["cmd"] == 4 and request["port"] == 0, request
    assert out["hdr"].startswith("0badcafe"), out
    # Via and Contact name the relay's address and the port it chose.
    via = re.search(r"^Via: SIP/2.0/UDP ([\d.]+):(\d+)", out["text"], re.M)
    assert via and via.groups() == (sim.host, "40999"), out["text"]
    assert "relay bind ext1 mode used !!!" in agent.text()


def test_keepalive_requests_of_the_relay_are_answered(gw_root, procs, registrar, controller):
    sim = start_sim(procs, gw_root, "--method", "passwd")
    agent = start_agent(procs, gw_root, registrar.server, sim.server)
    registered_through(sim, registrar, controller, agent)
    # The set-up's own keep-alive, on both paths.
    sim.wait_record(lambda r: r["ev"] == "udp_keepalive" and r["hex"].startswith("db00"))
    sim.wait_record(lambda r: r["ev"] == "tcp_keepalive")
    sim.control("send_keepalive")
    sim.wait_record(lambda r: r["ev"] == "udp_keepalive" and r["hex"] == "db010001000000000000")
    assert agent.p.poll() is None


def test_error_datagrams_of_the_relay_are_reported_and_dropped(gw_root, procs, registrar,
                                                               controller):
    sim = start_sim(procs, gw_root, "--method", "passwd")
    agent = start_agent(procs, gw_root, registrar.server, sim.server)
    registered_through(sim, registrar, controller, agent)
    before = agent.text().count(": FAILED")
    sim.control("send_error 7")
    sim.control("send_raw 00000101000000000000")   # unexpected header
    sim.control("send_raw 000000017f0000")         # shorter than a header
    deadline = time.monotonic() + 5
    while agent.text().count(": FAILED") < before + 3 and time.monotonic() < deadline:
        time.sleep(0.05)
    text = agent.text()
    assert text.count(": FAILED") >= before + 3, text[-3000:]
    assert text.count("recv error:") >= 3
    assert agent.p.poll() is None


@pytest.mark.parametrize("answer", ["tcp", "udp"])
def test_a_relay_that_answers_keepalives_keeps_the_agent(gw_root, procs, registrar, controller,
                                                        answer):
    sim = start_sim(procs, gw_root, "--method", "passwd", "--keepalive", answer)
    agent = start_agent(procs, gw_root, registrar.server, sim.server,
                        RELAY_KEEPALIVE_INTERVAL="1")
    registered_through(sim, registrar, controller, agent)
    # Twice the six periods after which an unanswered relay is given up.
    sim.wait_record(lambda r: r["ev"] == "tcp_keepalive", timeout=20, count=12)
    assert agent.p.poll() is None, agent.text()[-3000:]


def test_six_unanswered_keepalives_end_the_agent(gw_root, procs, registrar, controller):
    sim = start_sim(procs, gw_root, "--method", "passwd", "--keepalive", "silent")
    agent = start_agent(procs, gw_root, registrar.server, sim.server,
                        RELAY_KEEPALIVE_INTERVAL="1")
    registered_through(sim, registrar, controller, agent)
    assert agent.p.wait(timeout=20) == 255
    assert "relay keepalive failed" in agent.text()
    # The set-up's keep-alive and five more rounds; the sixth round gives up
    # after its send.
    assert len(sim.records("tcp_keepalive")) == 7, sim.records("tcp_keepalive")


@pytest.mark.parametrize("args,error", [(("--method", "refuse"), 13),
                                        (("--method", "passwd", "--reply-code", "5"), 5)],
                         ids=["method_refused", "reply_code_5"])
def test_a_refusing_server_gets_five_attempts_then_the_next(gw_root, procs, registrar,
                                                            controller, args, error):
    bad = start_sim(procs, gw_root, *args)
    good = start_sim(procs, gw_root, "--method", "passwd")
    agent = start_agent(procs, gw_root, registrar.server, f"{bad.server},{good.server}")
    registered_through(good, registrar, controller, agent)
    text = agent.text()
    on_bad = text[:text.index(f"trying relay server: {good.server}")]
    assert len(bad.records("greeting")) == attempts_past_the_bind(on_bad)
    assert len(good.records("greeting")) == 1
    assert text.index(f"trying relay server: {bad.server}") < \
        text.index(f"trying relay server: {good.server}")


def test_a_stalling_server_is_left_after_one_attempt(gw_root, procs, registrar, controller):
    # Each step of the exchange waits 20 s: one attempt, then the next server.
    stall = start_sim(procs, gw_root, "--stall")
    good = start_sim(procs, gw_root, "--method", "passwd")
    agent = start_agent(procs, gw_root, registrar.server, f"{stall.server},{good.server}")
    good.wait_record(lambda r: r["ev"] == "request", timeout=40)
    registered_through(good, registrar, controller, agent)
    assert len(stall.records("greeting")) == 1


def test_a_wrong_password_is_refused_by_the_digest_check(gw_root, procs, registrar):
    sim = start_sim(procs, gw_root)
    agent = start_agent(procs, gw_root, registrar.server, sim.server, "--relay-encrypt",
                        password="wrong-pass")
    agent.wait_for("cannot bind relay socket!", timeout=20)
    assert agent.p.wait(timeout=10) == 255
    auths = sim.records("auth")
    assert len(auths) == attempts_past_the_bind(agent.text())
    assert auths and not any(a["ok"] for a in auths)
    assert "wrong-pass" not in agent.text()
