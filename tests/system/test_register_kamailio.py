"""Registration of sip-agent's accounts with a real registrar: Debian's
kamailio on the test's own loopback address, with digest authentication
against a plain password and its bindings in memory. The line-controller
double records what each line is told."""
import re
import time

import pytest

from sipreg import Kamailio, agent_port, agent_store, have

pytestmark = pytest.mark.skipif(not have("kamailio"), reason="kamailio is not installed")


@pytest.fixture
def registrar(gw_root, loopback):
    from conftest import free_udp_port
    reg = Kamailio(gw_root, loopback, free_udp_port(loopback))
    yield reg
    reg.stop()


def start_agent(procs, gw_root, keys, *args):
    gw_root.set_store(**keys)
    return procs.start("sip-agent", ["--syscfg", *args])


def auth_of(line):
    m = re.search(r"auth \[(.*)\]$", line)
    return m.group(1) if m else ""


def test_register_with_digest_and_refresh_with_the_same_credentials(gw_root, procs, registrar,
                                                                    controller):
    server = f"{registrar.host}:{registrar.port}"
    keys = agent_store(server, agent_port(), [(None, [("100", "100")], 12)])
    agent = start_agent(procs, gw_root, keys)
    registrar.wait_for("REGISTERED 100", timeout=10)
    controller.wait_for("SVRD0", timeout=5)

    # Refresh at half the granted 12 s, with the Authorization kept from the
    # challenge (auth-mode 1): no second challenge.
    registrar.wait_for("REGISTERED 100", timeout=12, count=2)
    regs = registrar.lines("REGISTER from")
    assert len(regs) >= 3, regs
    # The log holds a hash of each Authorization header, never the digest.
    none = auth_of(regs[0])
    assert auth_of(regs[1]) != none
    assert auth_of(regs[2]) == auth_of(regs[1])
    assert len(registrar.lines("CHALLENGE 100")) == 1
    assert "expires 12" in registrar.lines("REGISTERED 100")[0]
    # The refresh came about 6 s after the registration.
    assert agent.p.poll() is None


def test_every_number_of_an_account_registers_as_its_own_user(gw_root, procs, registrar,
                                                               controller):
    server = f"{registrar.host}:{registrar.port}"
    numbers = [("201", "201"), ("202", "202"), ("203", "203")]
    keys = agent_store(server, agent_port(), [(None, numbers, 60)])
    start_agent(procs, gw_root, keys)
    for number, _ in numbers:
        registrar.wait_for(f"REGISTERED {number}", timeout=10)
    # Each number keeps its own Call-ID and its own contact.
    contacts = {re.search(r"contact (\S+)", l).group(1) for l in registrar.lines("REGISTERED")}
    assert len(contacts) == 3


def test_423_is_followed_with_min_expires(gw_root, procs, loopback, controller):
    from conftest import free_udp_port
    reg = Kamailio(gw_root, loopback, free_udp_port(loopback), min_expires=30)
    try:
        keys = agent_store(f"{reg.host}:{reg.port}", agent_port(), [(None, [("300", "300")], 5)])
        agent = start_agent(procs, gw_root, keys)
        reg.wait_for("REGISTERED 300", timeout=10)
        assert "expires 30" in reg.lines("REGISTERED 300")[0]
        agent.wait_for("min-expires=30", timeout=2)
        controller.wait_for("SVRD0", timeout=5)
    finally:
        reg.stop()


def test_wrong_password_is_retried_with_growing_delays(gw_root, procs, loopback, controller):
    from conftest import free_udp_port
    reg = Kamailio(gw_root, loopback, free_udp_port(loopback), password="other")
    try:
        keys = agent_store(f"{reg.host}:{reg.port}", agent_port(), [(None, [("400", "400")], 60)])
        start_agent(procs, gw_root, keys)
        # First REGISTER, its retry at once, then 4 s apart: three
        # challenges take about 4 s, and they do not storm.
        reg.wait_for("CHALLENGE 400", timeout=15, count=3)
        time.sleep(1)
        assert len(reg.lines("REGISTERED 400")) == 0
        assert len(reg.lines("CHALLENGE 400")) <= 4
        assert "SVRD0" not in controller.words()
    finally:
        reg.stop()


def test_backup_server_takes_over_and_hands_back(gw_root, procs, loopback, controller):
    """The primary does not answer at first: the backup registers and the
    lines hear of it; when the primary comes up, it registers again, the
    lines hear of it and the backup is unregistered (Expires 0)."""
    from conftest import free_loopback, free_udp_port
    backup = Kamailio(gw_root, loopback, free_udp_port(loopback))
    primary_host = free_loopback()
    primary_port = free_udp_port(primary_host)
    primary = None
    try:
        keys = agent_store(
            f"{primary_host}:{primary_port}", agent_port(),
            [(f"{primary_host}:{primary_port}", [("500", "500")], 60),
             (f"{backup.host}:{backup.port}", [("500", "500")], 60)],
            NON_INVITE_TS_EXP="2")
        start_agent(procs, gw_root, keys, "--backup_svr", "--rereg-inval", "3")
        backup.wait_for("REGISTERED 500", timeout=15)
        first = controller.wait_for("SVRD1", timeout=5)

        # The primary comes up: the next retry registers there.
        import os
        os.makedirs(gw_root.file("primary"), exist_ok=True)

        class Sub:
            path = gw_root.path + "/primary"

            def file(self, rel):
                return os.path.join(self.path, rel.lstrip("/"))
        primary = Kamailio(Sub(), primary_host, primary_port)
        primary.wait_for("REGISTERED 500", timeout=15)
        controller.wait_for("SVRD0", timeout=5, start=first + 1)
        backup.wait_for("expires 0", timeout=5)
        # The lines stay logged in through the primary.
        time.sleep(1)
        assert "logout" not in controller.words()
    finally:
        backup.stop()
        if primary:
            primary.stop()


def test_options_probe_while_registered(gw_root, procs, registrar, controller):
    server = f"{registrar.host}:{registrar.port}"
    keys = agent_store(server, agent_port(), [(None, [("600", "600")], 60)])
    start_agent(procs, gw_root, keys, "--reg-mode", "2")
    registrar.wait_for("REGISTERED 600", timeout=10)
    # First armed 1 s after the start; before the registration it waits 5 s.
    registrar.wait_for("OPTIONS from 600", timeout=10)


def test_line_controller_message_and_notify_reach_the_server(gw_root, procs, registrar,
                                                             controller):
    server = f"{registrar.host}:{registrar.port}"
    keys = agent_store(server, agent_port(), [(None, [("700", "700")], 60)])
    start_agent(procs, gw_root, keys)
    registrar.wait_for("REGISTERED 700", timeout=10)
    controller.wait_for("SVRD0", timeout=5)
    controller.send("MSG 2002\nhello from the line")
    registrar.wait_for("MESSAGE from 700 to 2002", timeout=5)
    assert "hello from the line" in registrar.lines("MESSAGE from 700")[0]
    controller.send("NTF 2002 msg-42")
    registrar.wait_for("NOTIFY from 700 to 2002 event message-status", timeout=5)
    # A target that is not a user part, and an id too long for the body,
    # send nothing.
    controller.send("NTF 2002@evil.example msg-43")
    controller.send("NTF 2003 " + "x" * 36)
    controller.send("MSG 2004\nlast")
    registrar.wait_for("MESSAGE from 700 to 2004", timeout=5)
    assert len(registrar.lines("NOTIFY from 700")) == 1


def test_update_systime_takes_the_registrars_date(gw_root, procs, registrar, controller):
    server = f"{registrar.host}:{registrar.port}"
    keys = agent_store(server, agent_port(), [(None, [("800", "800")], 60)])
    agent = start_agent(procs, gw_root, keys, "--update-systime")
    registrar.wait_for("REGISTERED 800", timeout=10)
    # The host's clock is never touched: the agent's own wall clock follows.
    agent.wait_for("system time set from Date", timeout=5)


@pytest.mark.parametrize("args,numbers,words", [
    # Several-number mode: each number is reported by its id + 2.
    (["--mul-num"], [("910", "910"), ("911", "911")], ["RSIP2", "RSIP3", "SVRD2", "SVRD3"]),
    # Star mode: the first REGISTER removes every binding ("*"), the
    # challenged retry registers the real Contact.
    (["--pmode", "1"], [("920", "920")], ["SVRD0"]),
])
def test_modes_register_and_tell_the_line(gw_root, procs, registrar, controller, args, numbers,
                                          words):
    server = f"{registrar.host}:{registrar.port}"
    keys = agent_store(server, agent_port(), [(None, numbers, 60)])
    start_agent(procs, gw_root, keys, *args)
    for number, _ in numbers:
        registrar.wait_for(f"REGISTERED {number}", timeout=10)
    for word in words:
        controller.wait_for(word, timeout=5)
    if "--pmode" in args:
        first = registrar.lines("REGISTER from")[0]
        assert "contact *" in first and "expires 0" in first, first
        assert "contact <sip:920@" in registrar.lines("REGISTERED 920")[0]


def test_newui_lines_get_the_register_state(gw_root, procs, registrar, controller):
    server = f"{registrar.host}:{registrar.port}"
    keys = agent_store(server, agent_port(), [(None, [("930", "930")], 60)])
    start_agent(procs, gw_root, keys, "--newui")
    registrar.wait_for("REGISTERED 930", timeout=10)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        if any("LOGIN" in w for w in controller.words()):
            break
        time.sleep(0.05)
    state = [w for w in controller.words() if "LOGIN" in w]
    assert state, controller.words()
    assert state[0].startswith("REGISTER CCP/1.0") or "CCP/1.0" in state[0], state[0]
