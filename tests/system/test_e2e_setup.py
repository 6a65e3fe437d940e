"""The fixture of the end-to-end tests: the whole gateway on loopback
(kamailio as registrar and proxy, mgsim, linesim, linectl, sip-agent) and
the SIP phone, with the registration of both sides checked."""
import pytest

from gateway import GATEWAY_NUMBERS, PHONE_NUMBER, Gateway
from sipreg import have

pytestmark = pytest.mark.skipif(not (have("kamailio") and have("sipp")),
                                reason="kamailio or sipp is not installed")


@pytest.mark.parametrize("lines", [1, 2])
def test_gateway_and_phone_register(procs, gw_root, clock, lines):
    gw = Gateway(procs, gw_root, clock=clock, lines=lines).start()
    for number in (*GATEWAY_NUMBERS, PHONE_NUMBER):
        assert gw.proxy.lines(f"REGISTERED {number}"), gw.proxy.text()[-2000:]
    # each number under its own user, with the digest the proxy challenged for
    assert len(gw.proxy.lines("CHALLENGE 100")) == 1
    for i in range(lines):
        assert gw_root.store()[f"STATUS_LINE{i}"] == "LOGIN"
        gw.wait_line_word("SVRD", line=i)
    # every line linked to its media daemon and said hello
    gw.wait_media_linked()
    gw.alive()
