"""Digest credentials against a real peer.

sipp plays a registrar on the test's loopback address: it challenges the
first REGISTER with 401, checks the digest of the retry with <verifyauth>
against the account's login and password, and answers 200 (403 when the
digest is wrong). The REGISTERs, their credentials, the SIP stack and the
send path are the agent's own, run by the unit-test program in its peer
mode (digest.against_a_real_peer).
"""
import os
import subprocess

import pytest

from conftest import binary, free_udp_port

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = os.path.join(HERE, "sipp")


def run_against(scenario, host, gw_root):
    """Runs sipp with the scenario and the agent's side against it.
    Returns (agent result, agent output, sipp result)."""
    unit = binary("unit_sip")
    peer_port = free_udp_port(host)
    local_port = free_udp_port(host)
    log = gw_root.file("sipp.log")
    sipp = subprocess.Popen(
        ["sipp", "-sf", scenario, "-i", host, "-p", str(peer_port), "-m", "1",
         "-timeout", "20s", "-trace_err", "-error_file", log],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        cwd=gw_root.path)
    try:
        env = dict(os.environ,
                   GW_DIGEST_PEER=f"{host}:{peer_port}",
                   GW_DIGEST_LOCAL=f"{host}:{local_port}")
        agent = subprocess.run(
            [unit, "--gtest_filter=digest.against_a_real_peer"],
            env=env, capture_output=True, text=True, timeout=30)
        sipp_rc = sipp.wait(timeout=25)
    finally:
        if sipp.poll() is None:
            sipp.kill()
            sipp.wait()
    return agent.returncode, agent.stdout + agent.stderr, sipp_rc


@pytest.mark.parametrize("scenario", ["digest_uas.xml", "digest_uas_noqop.xml"])
def test_challenge_answered_and_accepted(scenario, loopback, gw_root):
    rc, out, sipp_rc = run_against(os.path.join(SCENARIOS, scenario), loopback, gw_root)
    assert "[  SKIPPED ]" not in out, out
    assert rc == 0, out
    assert "[  PASSED  ] 1 test" in out, out
    assert sipp_rc == 0


def test_wrong_digest_is_refused_by_the_peer(loopback, gw_root):
    """The peer really checks: with another password on its side our answer
    is refused (403), so the passing runs above mean a correct digest."""
    with open(os.path.join(SCENARIOS, "digest_uas.xml")) as f:
        text = f.read().replace('password="secret1"', 'password="not-the-password"')
    scenario = gw_root.file("digest_uas_wrong.xml")
    with open(scenario, "w") as f:
        f.write(text)
    rc, out, _ = run_against(scenario, loopback, gw_root)
    assert rc != 0, out
    assert "final_status" in out and "403" in out, out
