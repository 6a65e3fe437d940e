"""The whole gateway on loopback, for the end-to-end tests, the demo and the
call benchmarks: Debian's kamailio as registrar and proxy
(kamailio/proxy.cfg), tools/mgsim as the media daemon of every line,
tools/linesim as the PSTN lines and their far ends, linectl, sip-agent, and a
SIP phone played by sipp scenarios (sipp/phone_*.xml).

    gw = Gateway(procs, gw_root, clock=clock, store={"L1_FW_NUM_TO_PSTN": "0123"})
    gw.start()                       # every part up, both sides registered
    call = gw.phone.call("100", answered=hang_up_after(2000))
    gw.sim.wait_record(dev="vpdspctl0", op="hook", value=1)

Numbers: the gateway's account registers "100" and "101"; the phone
registers "200"; the proxy sends numbers that begin with "0" (PSTN numbers)
to the gateway's "100" binding with the called number kept.
"""
import os
import re
import subprocess
import time

from conftest import free_loopback, free_udp_port
from lcagent import start_linectl, wait_store
from linesim import install_aux_programs
from mgsim_helper import MgSim
from sipreg import Sipp, kamailio_modules, stop_group, which

HERE = os.path.dirname(os.path.abspath(__file__))
PROXY_CFG = os.path.join(HERE, "kamailio", "proxy.cfg")
PASSWORD = "secret"
GATEWAY_NUMBERS = ("100", "101")
PHONE_NUMBER = "200"
TRUNK_PATTERN = "^0"
FORMATS = "ulaw,alaw,g729a"

# Offers and answers of the phone: payload types and their rtpmap lines.
CODECS = {
    "0": "a=rtpmap:0 PCMU/8000",
    "8": "a=rtpmap:8 PCMA/8000",
    "18": "a=rtpmap:18 G729/8000",
    "101": "a=rtpmap:101 telephone-event/8000\na=fmtp:101 0-15",
}


class Proxy:
    """kamailio from proxy.cfg, in the foreground; every start (a restart
    too) logs to a file of its own and `text()` joins them."""

    def __init__(self, root, host, port, password=PASSWORD, invite_auth=True,
                 trunk_number=GATEWAY_NUMBERS[0], trunk_pattern=TRUNK_PATTERN,
                 min_expires=10, max_expires=3600):
        self.root = root
        self.host = host
        self.port = port
        self.logs = []
        self.p = None
        self.log = None
        with open(PROXY_CFG) as f:
            cfg = f.read()
        fields = {"LISTEN": f"{host}:{port}", "MODULES": kamailio_modules(),
                  "MIN_EXPIRES": min_expires, "MAX_EXPIRES": max_expires,
                  "PASSWORD": password, "INVITE_AUTH": 1 if invite_auth else 0,
                  "TRUNK_NUMBER": trunk_number, "TRUNK_PATTERN": trunk_pattern}
        for key, value in fields.items():
            cfg = cfg.replace(f"@{key}@", str(value))
        self.cfg = root.file("proxy.cfg")
        with open(self.cfg, "w") as f:
            f.write(cfg)
        self.start()

    def start(self):
        run = self.root.file("proxy.run")
        os.makedirs(run, exist_ok=True)
        path = self.root.file(f"proxy.{len(self.logs)}.log")
        self.logs.append(path)
        self.log = open(path, "wb")
        self.p = subprocess.Popen(
            [which("kamailio") or "kamailio", "-DD", "-E", "-f", self.cfg, "-Y", run,
             "-m", "32", "-M", "8"],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True)
        self.wait_for("Listening on", count=len(self.logs))
        time.sleep(0.3)

    def stop(self):
        if self.p is not None:
            stop_group(self.p)
            self.log.close()
            self.p = None

    def restart(self):
        """Stops and starts again: every binding is lost."""
        self.stop()
        self.start()

    def text(self):
        out = []
        for path in self.logs:
            with open(path, "rb") as f:
                out.append(f.read().decode("utf-8", "replace"))
        return "".join(out)

    def current_text(self):
        """The log of the running (last) start only."""
        with open(self.logs[-1], "rb") as f:
            return f.read().decode("utf-8", "replace")

    def lines(self, word):
        return [line for line in self.text().splitlines() if word in line]

    def count(self, needle):
        return self.text().count(needle)

    def wait_for(self, needle, timeout=10.0, count=1):
        deadline = time.monotonic() + timeout
        while True:
            text = self.text()
            if text.count(needle) >= count:
                return text
            if time.monotonic() > deadline or (self.p is not None and self.p.poll() is not None):
                raise AssertionError(f"{needle!r} x{count} not seen from kamailio:\n{text[-4000:]}")
            time.sleep(0.05)

    def sip(self):
        """The requests and answers it passed, in order, as
        (wall time, text after the time) pairs."""
        out = []
        for line in self.text().splitlines():
            m = re.search(r"SIP t=(\d+\.\d+) (.*)$", line)
            if m:
                out.append((float(m.group(1)), m.group(2)))
        return out


# ---- the phone ------------------------------------------------------------------

def sdp_lines(payloads):
    return "\n".join(CODECS[p] for p in payloads.split())


def hang_up_after(ms):
    """The phone's side of a connected call: a pause, then its BYE."""
    return f"""
  <pause milliseconds="{ms}" />
  <send retrans="500">
    <![CDATA[
BYE [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: "Phone" <sip:@FROM@@[local_ip]:[local_port]>;tag=[pid]ph[call_number]
To:[$to]
Call-ID: [call_id]
CSeq: 20 BYE
[routes]
Max-Forwards: 70
Content-Length: 0

    ]]>
  </send>
  <recv response="200" />
"""


def far_end_hangs_up(timeout_ms=60000):
    """The phone's side of a connected call: it waits for the far end's BYE
    and answers it."""
    return f"""
  <recv request="BYE" timeout="{timeout_ms}" />
  <send>
    <![CDATA[
SIP/2.0 200 OK
[last_Via:]
[last_From:]
[last_To:]
[last_Call-ID:]
[last_CSeq:]
Content-Length: 0

    ]]>
  </send>
"""


def phone_hangs_up_uas(ms):
    """The answering phone's side of a connected call: a pause, then its BYE
    along the route set of the INVITE."""
    return f"""
  <pause milliseconds="{ms}" />
  <send retrans="500">
    <![CDATA[
BYE [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: <sip:[service]@[local_ip]:[local_port]>;tag=[pid]ph[call_number]
To:[$far]
Call-ID:[$callid]
CSeq: 1 BYE
[routes]
Max-Forwards: 70
Content-Length: 0

    ]]>
  </send>
  <recv response="200" />
"""


def ack_actions(answered):
    """What the answering phone keeps of the ACK for its own BYE (the caller
    and the Call-ID), only when `answered` uses it: sipp refuses a
    scenario with a variable that is set and never used."""
    if "[$far]" not in answered:
        return ""
    return """    <action>
      <ereg regexp=".*" search_in="hdr" header="From:" assign_to="far" />
      <ereg regexp=".*" search_in="hdr" header="Call-ID:" assign_to="callid" />
    </action>"""


def keys_as_info(keys, gap_ms=300, first_cseq=10):
    """Keys the calling phone sends during the call, one INFO
    (application/dtmf-relay) each, `gap_ms` apart."""
    out = []
    for i, key in enumerate(keys):
        body = f"Signal={key}\nDuration=160"  # sipp ends each line with CR LF
        out.append(f"""
  <pause milliseconds="{gap_ms}" />
  <send retrans="500">
    <![CDATA[
INFO [next_url] SIP/2.0
Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
From: "Phone" <sip:@FROM@@[local_ip]:[local_port]>;tag=[pid]ph[call_number]
To:[$to]
Call-ID: [call_id]
CSeq: {first_cseq + i} INFO
[routes]
Max-Forwards: 70
Content-Type: application/dtmf-relay
Content-Length: [len]

{body}
    ]]>
  </send>
  <recv response="200" />
""")
    return "".join(out)


def pause(ms):
    return f'\n  <pause milliseconds="{ms}" />\n'


class SipMessages:
    """The messages of a sipp trace (-trace_msg): (direction, first line,
    whole text) in order; direction "sent" or "received"."""

    def __init__(self, text):
        self.items = []
        for block in re.split(r"\n?-{10,} [^\n]*\n", text):
            m = re.match(r"\s*UDP message (sent|received)[^\n]*\n+(.*)", block, re.S)
            if m:
                body = m.group(2).strip("\n")
                self.items.append((m.group(1), body.split("\n", 1)[0].strip(), body))

    def received(self, start):
        return [t for d, first, t in self.items if d == "received" and first.startswith(start)]

    def sent(self, start):
        return [t for d, first, t in self.items if d == "sent" and first.startswith(start)]

    def firsts(self, direction=None):
        return [first for d, first, _ in self.items if direction in (None, d)]


def header(message, name):
    """The value of the first header `name` of a message text, or None."""
    m = re.search(rf"^{re.escape(name)}\s*:\s*(.*?)\r?$", message, re.M | re.I)
    return m.group(1) if m else None


class Phone:
    """A SIP phone on its own loopback port, number 200: each call is one sipp
    run (sipp binds the phone's port only while it runs, so the runs follow
    one another)."""

    def __init__(self, root, host, proxy, number=PHONE_NUMBER, password=PASSWORD, port=None):
        self.root = root
        self.host = host
        self.proxy = proxy
        self.number = number
        self.password = password
        self.port = port or free_udp_port(host)
        self.runs = []

    def _sipp(self, scenario, service, fill, timeout=60, calls=1, extra=()):
        name = f"phone{len(self.runs)}"
        args = [f"{self.proxy.host}:{self.proxy.port}", "-s", service,
                "-au", self.number, "-ap", self.password,
                "-mi", self.host, "-mp", str(free_udp_port(self.host)), *extra]
        run = Sipp(self.root, scenario, self.host, self.port, calls=calls, timeout=timeout,
                   extra=args, name=name, fill=fill)
        self.runs.append(run)
        return run

    def register(self, expires=3600):
        """Registers the phone's number; waits for the 200."""
        run = self._sipp("phone_register.xml", self.number, {"EXPIRES": expires}, timeout=10)
        rc = run.wait(15)
        run.stop()
        assert rc == 0, f"the phone did not register:\n{run.errors()}\n{run.messages()[-3000:]}"
        self.proxy.wait_for(f"REGISTERED {self.number}", count=1)

    def call(self, number, answered=None, payloads="8 101", timeout=60):
        """Calls `number` through the proxy; `answered` is the phone's side
        once the call is up (by default it hangs up after 2 s)."""
        fill = {"FROM": self.number, "PAYLOADS": payloads, "RTPMAPS": sdp_lines(payloads)}
        fill["ANSWERED"] = (answered if answered is not None else hang_up_after(2000)).replace(
            "@FROM@", self.number)
        return self._sipp("phone_uac.xml", number, fill, timeout=timeout)

    def call_refused(self, number, status, payloads="8 101", timeout=60):
        """Calls `number`; the final answer must be `status`."""
        fill = {"FROM": self.number, "PAYLOADS": payloads, "RTPMAPS": sdp_lines(payloads),
                "STATUS": status}
        return self._sipp("phone_uac_refused.xml", number, fill, timeout=timeout)

    def answer(self, answered=None, ring_ms=500, payloads="8 101", timeout=60):
        """Waits for a call and answers it after `ring_ms` of ringing;
        `answered` is the phone's side once the call is up (by default it
        waits for the far end's BYE)."""
        answered = answered if answered is not None else far_end_hangs_up()
        fill = {"RING_MS": ring_ms, "PAYLOADS": payloads, "RTPMAPS": sdp_lines(payloads),
                "ANSWERED": answered, "ACK_ACTIONS": ack_actions(answered)}
        return self._sipp("phone_uas.xml", self.number, fill, timeout=timeout)

    def refuse(self, status=486, reason="Busy Here", timeout=60):
        """Waits for a call and refuses it with `status`."""
        return self._sipp("phone_uas_refuse.xml", self.number,
                          {"STATUS": status, "REASON": reason}, timeout=timeout)


def finish(run, timeout=30):
    """Waits for a sipp run to end; it must have succeeded. Gives its
    messages."""
    rc = run.wait(timeout)
    run.stop()
    messages = run.messages()
    assert rc == 0, (f"sipp {run.log_path} ended with {rc}:\n{run.errors()[-3000:]}\n"
                     f"{messages[-6000:]}")
    return SipMessages(messages)


# ---- the gateway ---------------------------------------------------------------

def line_keys(lines):
    """The store keys of linectl's lines that every gateway has."""
    keys = {"TELPORT": str(lines), "ENDPOINT_TYPE": "SIP"}
    for i in range(lines):
        keys[f"O_L{i + 1}_LOOP_N"] = str(2 * (i % 4))
        keys[f"O_L{i + 1}_LOOP_P"] = str(2 * (i % 4) + 1)
    return keys


class Gateway:
    """Every part of the gateway and the phone, under the test's root.

    `store` adds to (or replaces) the keys of the configuration store that
    linectl and sip-agent read; `agent_args` adds to sip-agent's command line.
    """

    def __init__(self, procs, root, lines=1, store=None, agent_args=(), clock=None,
                 invite_auth=True, host=None, formats=FORMATS, expires=60, phone=True,
                 groups=None, password=PASSWORD, proxy_port=None, agent_port=None,
                 phone_port=None, display="Gateway"):
        self.procs = procs
        self.root = root
        self.lines = lines
        self.clock = clock
        self.host = host or free_loopback()
        self.expires = expires
        self.store = line_keys(lines)
        self.store.update({k: str(v) for k, v in (store or {}).items()})
        self.agent_args = list(agent_args)
        self.invite_auth = invite_auth
        self.formats = formats
        self.with_phone = phone
        # None: sip-agent's command line (one group, the account 100 and 101);
        # else [(line indexes, number), ...]: one group each, configured
        # from the store
        self.groups = groups
        self.password = password
        self.proxy_port = proxy_port
        self.phone_port = phone_port
        self.display = display
        self.proxy = None
        self.mg = None
        self.sim = None
        self.lc = None
        self.agent = None
        self.phone = None
        self.agent_port = agent_port

    # ---- start ---------------------------------------------------------------
    def start(self):
        """Starts everything. The proxy and the phone's sipp runs are not
        programs of `procs`: where `procs` takes a clean-up (`on_stop`), the
        gateway's own stop is handed to it, so a test that fails half-way
        leaves no kamailio behind."""
        on_stop = getattr(self.procs, "on_stop", None)
        if on_stop is not None:
            on_stop(self.stop)
        self.proxy = Proxy(self.root, self.host, self.proxy_port or free_udp_port(self.host),
                           password=self.password, invite_auth=self.invite_auth)
        self.start_media()
        install_aux_programs(self.root)
        self.sim, self.lc = start_linectl(self.procs, self.root, self.lines, **self.store)
        self.start_agent()
        self.wait_registered()
        self.wait_media_linked()
        if self.with_phone:
            self.phone = Phone(self.root, self.host, self.proxy, password=self.password,
                               port=self.phone_port)
            self.phone.register()
        return self

    def stop(self):
        """Stops the phone's sipp runs and the proxy (the programs of
        `procs` are stopped by their starter)."""
        for run in (self.phone.runs if self.phone else []):
            run.stop()
        if self.proxy:
            self.proxy.stop()

    def start_media(self):
        listen = [f"unix:/tmp/mg{i}" for i in range(self.lines)]
        self.mg = MgSim.start(self.procs, self.root, listen, formats=self.formats)
        return self.mg

    def agent_command(self):
        server = f"{self.proxy.host}:{self.proxy.port}"
        self.agent_port = self.agent_port or free_udp_port("127.0.0.1")
        n1, n2 = GATEWAY_NUMBERS
        return ["-s", server, "-u", n1, "-n", self.display, "-l", n1, "-p", self.password,
                "--u2", n2, "--l2", n2, "--p2", self.password, "-e", str(self.expires),
                "--lport", str(self.agent_port), *self.agent_args]

    def group_keys(self):
        """Store keys of sip-agent for `groups`: each group its lines and an
        account with one number."""
        server = f"{self.proxy.host}:{self.proxy.port}"
        self.agent_port = self.agent_port or free_udp_port("127.0.0.1")
        keys = {"SIP_GROUP_NUM": str(len(self.groups)), "SIP_REGISTRAR": server,
                "SIP_LOCAL_PORT": str(self.agent_port), f"SIP_LINE{self.lines}_GROUP": "-1"}
        for g, (lines, number) in enumerate(self.groups):
            for i in lines:
                keys[f"SIP_LINE{i}_GROUP"] = str(g)
            keys.update({f"SIP_CONTACT{g}_GROUP": str(g), f"SIP_CONTACT{g}_SERVER": server,
                         f"SIP_CONTACT{g}_EXPIRED": str(self.expires),
                         f"SIP_CONTACT{g}_DIAL_DIGITS": number, f"SIP_CONTACT{g}_LOGIN": number,
                         f"SIP_CONTACT{g}_PASSWD": self.password})
        return keys

    def start_agent(self):
        if self.groups:
            store = self.root.store()
            store.update(self.group_keys())
            self.root.set_store(**store)
            args = ["--syscfg", *self.agent_args]
        else:
            args = self.agent_command()
        self.agent = self.procs.start("sip-agent", args)
        return self.agent

    def wait_registered(self, timeout=15):
        """Both numbers of the gateway registered and every line logged in
        (and, in a multi-port gateway, its line test passed)."""
        numbers = [n for _, n in self.groups] if self.groups else GATEWAY_NUMBERS
        for number in numbers:
            self.proxy.wait_for(f"REGISTERED {number}", timeout=timeout)
        for i in range(self.lines):
            wait_store(self.root, f"STATUS_LINE{i}", "LOGIN", timeout=timeout)
        if self.lines > 1:
            # the self test of every line: 1 s after the registration the line
            # is seized, 3 s later found present
            deadline = time.monotonic() + 10
            while self.lc.text().count("text=HWS") < self.lines:
                assert time.monotonic() < deadline, self.lc.text()[-3000:]
                time.sleep(0.1)
            for i in range(self.lines):
                self.sim.wait_record(lambda r: r["value"] == 0 and r["t"] > 0,
                                     dev=f"vpdspctl{i}", op="hook")

    def wait_media_linked(self, timeout=10):
        """Every line said hello to its media daemon."""
        deadline = time.monotonic() + timeout
        while True:
            linked = {r["listen"] for r in self.mg.requests("info")}
            if all(f"unix:/tmp/mg{i}" in linked for i in range(self.lines)):
                return
            assert time.monotonic() < deadline, f"media links: {linked}"
            time.sleep(0.05)

    # ---- PSTN side -------------------------------------------------------------
    def ring(self, line=0, number=None, name=None, date="01151230", cycles=3, on_ms=400,
             off_ms=1600):
        """The exchange rings the line: the first ring, the FSK caller ID
        (MDMF) after it, then further rings of the cadence."""
        self.sim.ring_cadence(line, on_ms, off_ms, 1)
        if number is not None:
            time.sleep((on_ms + 300) / 1000)
            self.sim.fsk(line, "mdmf", date=date, number=number, name=name)
        if cycles > 1:
            time.sleep(off_ms / 1000 / 2)
            self.sim.ring_cadence(line, on_ms, off_ms, cycles - 1)

    def busy_tone(self, line=0):
        """The exchange's busy tone (the PSTN party hung up): a 20-sample
        cadence, 16 records 20 ms apart, enough for linectl to recognise it
        once (the exchange would stop it when the line is released)."""
        self.sim.busy_tone(line, 20, 20, 16, every_ms=20)

    def seized(self, line=0, after=0.0, timeout=10):
        """The record of the line's next seizure after linesim time `after` [ms]."""
        return self.sim.wait_record(lambda r: r["value"] == 1 and r["t"] > after,
                                    dev=f"vpdspctl{line}", op="hook", timeout=timeout)

    def released(self, line=0, after=0.0, timeout=10):
        return self.sim.wait_record(lambda r: r["value"] == 0 and r["t"] > after,
                                    dev=f"vpdspctl{line}", op="hook", timeout=timeout)

    def digits(self, line=0, after=0.0):
        """The digits generated on the line after `after` [ms], with their times."""
        return [(r["value"], r["t"]) for r in self.sim.records(dev=f"vpdspctl{line}", op="digit")
                if r["t"] > after]

    def sim_time(self):
        """linesim's clock now [ms] (the time of its newest record)."""
        recs = self.sim.records()
        return recs[-1]["t"] if recs else 0.0

    # ---- state -----------------------------------------------------------------
    def mg_sessions(self):
        """Connections of mgsim open now, the watch and control ones included."""
        opened = closed = 0
        for r in self.mg.records():
            if r.get("event") == "accept":
                opened += 1
            elif r.get("event") == "close":
                closed += 1
        return opened - closed

    def words_to_line(self, line=0):
        """What linectl received from sip-agent on a line, in order."""
        return re.findall(rf"channel {line}: (.*)", self.lc.text())

    def words_from_line(self, line=0):
        return re.findall(rf"channel id={line} login=\d+ text=(.*)", self.lc.text())

    def _wait_word(self, words, what, word, line, count, timeout):
        """The count-th word of words(line) starting with word, within timeout."""
        deadline = time.monotonic() + timeout
        while True:
            got = [w for w in words(line) if w.startswith(word)]
            if len(got) >= count:
                return got[count - 1]
            if time.monotonic() > deadline:
                raise AssertionError(f"line {line} {what} {word!r} x{count}: "
                                     f"{words(line)[-30:]}")
            time.sleep(0.05)

    def wait_line_word(self, word, line=0, count=1, timeout=10):
        return self._wait_word(self.words_to_line, "was not told", word, line, count, timeout)

    def wait_word_from_line(self, word, line=0, count=1, timeout=10):
        return self._wait_word(self.words_from_line, "did not send", word, line, count, timeout)

    def alive(self):
        for name, p in (("sip-agent", self.agent), ("linectl", self.lc)):
            assert p.p.poll() is None, f"{name} ended ({p.p.poll()}):\n{p.text()[-3000:]}"
