"""The signalling ciphers on the whole path: sip-agent registers with
tools/cryptpeer, which deciphers the REGISTER with the same cipher
operations and its own framing and answers a 200 enciphered the same way;
the agent's line is told it is registered only when it could read that 200.
What crossed the wire is checked for plain SIP text, and the agent's log for
the start-up warnings of built-in keys and for key material."""
import os
import re

import pytest

from conftest import binary, free_udp_port
from sipreg import PASSWORD, agent_port, agent_store

RC4_KEY = "rc4-system-test-key"
ECM_TEXT = "ecm-system-test-key"


def hex_of(data):
    return "".join(f"{b:02x}" for b in data)


def permutation_hex(shift):
    return hex_of(bytes((b + shift) % 256 for b in range(256)))


# name, agent options, peer options, store keys, warning the agent must log
# (None: no cipher warning at all), bytes of the request the cipher hides
# (None: all of it)
CASES = [
    ("fast", ["--fast-crypt"], ["--cipher", "fast"], {},
     "fast-crypt: the built-in key is in use", None),
    ("fast_key_setting", ["--fast-crypt"], ["--cipher", "fast"],
     {"FAST_CRYPT_KEY": "305419896,2271560481,19088743,4275878552"}, None, None),
    ("rc4", ["--rc4-crypt", "--rc4-key", RC4_KEY], ["--cipher", "rc4", "--rc4-key", RC4_KEY],
     {}, None, None),
    ("rc4_empty_key", ["--rc4-crypt"], ["--cipher", "rc4"], {},
     "rc4-crypt: rc4-key is empty", None),
    ("et263_type1", ["--et263-crypt"], ["--cipher", "et263"], {}, None, 40),
    ("et263_type2_depth64", ["--et263-crypt", "--et263-crypt-type", "2", "--et263-crypt-dep", "64"],
     ["--cipher", "et263", "--et263-type", "2", "--et263-depth", "64"], {}, None, 64),
    ("vos", ["--vos-crypt"], ["--cipher", "vos", "--account", f"100:{PASSWORD}"], {}, None, None),
    ("avs", ["--avs-crypt"], ["--cipher", "avs"], {},
     "avs-crypt: the built-in scramble table is in use", None),
    ("avs_table_setting", ["--avs-crypt"], ["--cipher", "avs"],
     {"AVS_CRYPT_TABLE": hex_of(bytes((i * 7 + 3) % 256 for i in range(4096)))}, None, None),
    ("n2c", ["--n2c-crypt"], ["--cipher", "n2c"], {},
     "n2c-crypt: the built-in permutation is in use", None),
    ("n2c_map_setting", ["--n2c-crypt"], ["--cipher", "n2c"],
     {"N2C_CRYPT_MAP": permutation_hex(101)}, None, None),
    ("ecm", ["--ecm-crypt"], ["--cipher", "ecm"], {},
     "ecm-crypt: the built-in key text is in use", None),
    ("ecm_key_setting", ["--ecm-crypt"], ["--cipher", "ecm"], {"ECM_CRYPT_KEY": ECM_TEXT},
     None, None),
]

# Texts the agent must never log: keys, key texts and the account password.
SECRETS = [RC4_KEY, ECM_TEXT, PASSWORD, "305419896", "kestralondew"]


def start_peer(procs, host, port, args, env=None):
    peer = procs.start(binary("cryptpeer"), ["--listen", f"{host}:{port}", *args], env=env)
    peer.wait_for("LISTENING", timeout=5)
    return peer


def write_store(gw_root, host, port, keys):
    """The agent's store, with the cipher keys the peer reads too."""
    gw_root.set_store(**agent_store(f"{host}:{port}", agent_port(),
                                    [(None, [("100", "100")], 60)], **keys))


def start_agent(procs, args):
    return procs.start("sip-agent", ["--syscfg", *args])


def first_raw(peer):
    m = re.search(r"^RAW ([0-9a-f]*)$", peer.text(), re.M)
    return bytes.fromhex(m.group(1))


@pytest.mark.parametrize("name,agent_args,peer_args,keys,warning,covered", CASES,
                         ids=[c[0] for c in CASES])
def test_register_and_its_200_cross_enciphered(gw_root, procs, loopback, controller, name,
                                               agent_args, peer_args, keys, warning, covered):
    port = free_udp_port(loopback)
    write_store(gw_root, loopback, port, keys)
    peer = start_peer(procs, loopback, port, peer_args)
    agent = start_agent(procs, agent_args)

    out = peer.wait_for("SENT 200", timeout=10)
    assert re.search(r"^RECV \d+ \S+\nREGISTER sip:", out, re.M), out[-3000:]
    controller.wait_for("SVRD0", timeout=10)

    # A peer without the cipher sees no SIP text where the cipher covers it.
    raw = first_raw(peer)
    hidden = raw if covered is None else raw[:covered]
    for word in (b"REGISTER", b"SIP/2.0", b"sip:"):
        assert word not in hidden, (word, raw[:80])

    log = agent.text()
    cipher_warnings = [l for l in log.splitlines() if "-crypt:" in l]
    if warning is None:
        assert cipher_warnings == [], cipher_warnings
    else:
        assert any(warning in l for l in cipher_warnings), cipher_warnings
    for secret in SECRETS:
        assert secret not in log, secret


def test_a_peer_with_another_ecm_key_cannot_read_the_agent(gw_root, procs, loopback, controller):
    # The peer reads its key from a root of its own, without ECM_CRYPT_KEY:
    # it holds the built-in key while the agent uses the configured one.
    port = free_udp_port(loopback)
    peer_root = gw_root.file("peer")
    os.makedirs(os.path.join(peer_root, "etc"), exist_ok=True)
    open(os.path.join(peer_root, "etc", "syscfg"), "w").close()
    peer = start_peer(procs, loopback, port, ["--cipher", "ecm"], env=gw_root.env(GW_ROOT=peer_root))
    write_store(gw_root, loopback, port, {"ECM_CRYPT_KEY": ECM_TEXT})
    start_agent(procs, ["--ecm-crypt"])
    out = peer.wait_for("RECV", timeout=10)
    assert not re.search(r"^RECV \d+ \S+\nREGISTER ", out, re.M), out[-2000:]
    with pytest.raises(AssertionError):
        controller.wait_for("SVRD0", timeout=2)
