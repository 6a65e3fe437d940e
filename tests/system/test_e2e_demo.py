"""The README's first command ends with scripts/demo: with --check it runs
one call each way through the whole gateway on the simulated line, shows
each as a timeline, and ends everything it started."""
import os
import subprocess

import pytest

from conftest import BUILD_DIR, SOURCE_DIR, binary, free_udp_port
from sipreg import have
from test_linectl_proto_demo import processes_under

pytestmark = pytest.mark.skipif(not (have("kamailio") and have("sipp")),
                                reason="kamailio or sipp is not installed")


def test_demo_shows_a_call_each_way_as_a_timeline():
    for name in ("sip-agent", "linectl", "linesim", "mgsim"):
        binary(name)
    root = subprocess.check_output(["mktemp", "-d", "/tmp/gw.XXXXXX"], text=True).strip()
    try:
        env = dict(os.environ, GW_BUILD_DIR=BUILD_DIR, GW_DEMO_ROOT=root,
                   GW_DEMO_SIP_PORT=str(free_udp_port()), GW_DEMO_AGENT_PORT=str(free_udp_port()),
                   GW_DEMO_PHONE_PORT=str(free_udp_port()), GW_DEMO_PASSWORD="pw-of-the-demo")
        run = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "demo"), "--check"],
                             env=env, capture_output=True, text=True, timeout=120)
        out = run.stdout + run.stderr
        assert run.returncode == 0, out
        assert "=== both calls went through" in out
        call1, call2 = out.split("=== Call 1")[1].split("=== Call 2")
        # each SIP request and answer, each word, each PSTN event, with times
        for needle in ("SIP    phone 200: INVITE sip:100@", "SIP    gateway: 200 OK (INVITE)",
                       "LINE   sip-agent -> linectl: ci(200,", "LINE   linectl -> sip-agent: hd",
                       "PSTN   line 1 seized (off-hook)", "PSTN   DTMF 5 dialled on the line",
                       "MEDIA  channel enabled", "SIP    phone 200: BYE",
                       "PSTN   line 1 released (on-hook)", "sip-agent -> linectl: CDR I 200"):
            assert needle in call1, call1
        for needle in ("PSTN   caller ID sent (FSK)", "LINE   linectl -> sip-agent: RPID 0123456789",
                       "SIP    gateway: INVITE sip:200@", "SIP    phone 200: 200 OK (INVITE)",
                       "PSTN   busy tone from the exchange", "SIP    gateway: BYE",
                       "sip-agent -> linectl: CDR O 200"):
            assert needle in call2, call2
        # the password is never shown
        assert "pw-of-the-demo" not in out
        assert processes_under(root) == []
    finally:
        subprocess.run(["rm", "-rf", root])
