"""linectl and sip-agent side by side: linesim serves the line's DSP and the
LEDs, kamailio is the registrar on the test's loopback address. Once the
account registers, linectl writes "STATUS_LINE0=LOGIN" and the line's LED
blinks slowly, and the line's self test reports it present; when the registrar goes away and the agent reports the loss,
"LOGOUT" and fast blinking follow."""
import time

import pytest

from lcagent import store_value, wait_store
from linesim import LineSim
from sipreg import Kamailio, agent_port, agent_store, have

pytestmark = pytest.mark.skipif(not have("kamailio"), reason="kamailio is not installed")

LED_PIN = 9


@pytest.fixture
def registrar(gw_root, loopback):
    from conftest import free_udp_port
    reg = Kamailio(gw_root, loopback, free_udp_port(loopback))
    yield reg
    reg.stop()


def record_gaps(sim, seconds):
    """Gaps [ms] between the LED's successive settings during the next
    `seconds`: one per blink step (a "SYNC" from a repeated registration word
    may add one short gap and repeat a value)."""
    recs = sim.records(dev="gpio", op="led", pin=LED_PIN)
    t0 = recs[-1]["t"] if recs else 0
    time.sleep(seconds)
    t = [r["t"] for r in sim.records(dev="gpio", op="led", pin=LED_PIN) if r["t"] > t0]
    return [b - a for a, b in zip(t, t[1:])]


def median(values):
    return sorted(values)[len(values) // 2]


def test_lines_follow_the_registration(gw_root, procs, registrar):
    server = f"{registrar.host}:{registrar.port}"
    keys = agent_store(server, agent_port(), [(None, [("100", "100")], 12)],
                       TELPORT="2", LED_BLINKING="1", O_L1_LED=str(LED_PIN),
                       O_L1_LOOP_N="0", O_L1_LOOP_P="1", O_L2_LOOP_N="2", O_L2_LOOP_P="3",
                       NON_INVITE_TS_EXP="2", ENDPOINT_TYPE="SIP")
    gw_root.set_store(**keys)
    sim = LineSim.start(procs, gw_root, lines=2)
    lc = procs.start("linectl")
    lc.wait_for("!!! FXO create: 1!!!!")
    # the loop detectors settle on the GPIO monitor's first words before the
    # self test that the registration starts
    time.sleep(2.5)
    agent = procs.start("sip-agent", ["--syscfg", "--mul-svr"])

    registrar.wait_for("REGISTERED 100", timeout=10)
    wait_store(gw_root, "STATUS_LINE0", "LOGIN", timeout=5)
    assert store_value(gw_root, "WD_TIMER") == "1000"
    lc.wait_for("channel 0: SVRD")
    # the "hu" of the lines' creation went nowhere: sip-agent was not up yet
    failed_sends = lc.text().count("): sock ")
    # a multi-port SIP gateway tests its line after the registration: the
    # line is seized 1 s later and reported present 3 s after that
    lc.wait_for("text=HWS", timeout=8)
    assert "text=HWF" not in lc.text()
    # registered: the first LED blinks once a second
    gaps = record_gaps(sim, 4.5)
    assert len(gaps) >= 2 and 800 <= median(gaps) <= 1300, gaps

    # the registrar goes away; the refresh 6 s after the registration fails
    registrar.stop()
    wait_store(gw_root, "STATUS_LINE0", "LOGOUT", timeout=20)
    assert store_value(gw_root, "WD_TIMER") == "100"
    # the agent said so ("RSIP"); no send of linectl failed
    lc.wait_for("channel 0: RSIP")
    assert lc.text().count("): sock ") == failed_sends
    gaps = record_gaps(sim, 1.0)
    assert len(gaps) >= 4 and 60 <= median(gaps) <= 250, gaps
    assert lc.p.poll() is None, lc.text()
    assert agent.p.poll() is None, agent.text()
