"""Helpers of the registration tests: a real registrar (Debian's kamailio,
started from kamailio/registrar.cfg on the test's own loopback address and
port), sipp scenarios that play a server exactly, and the store keys of a
sip-agent with one group, one line and its accounts.

    reg = Kamailio(gw_root, host, port, password="secret")
    reg.wait_for("REGISTERED 100")
    reg.stop()
"""
import glob
import os
import re
import subprocess
import time

from conftest import free_udp_port

HERE = os.path.dirname(os.path.abspath(__file__))
KAMAILIO_CFG = os.path.join(HERE, "kamailio", "registrar.cfg")
SIPP_DIR = os.path.join(HERE, "sipp")
PASSWORD = "secret"


def which(program):
    """Path of an installed program (the sbin folders included), or None."""
    folders = os.environ.get("PATH", "/usr/bin").split(":") + ["/usr/sbin", "/sbin"]
    for d in folders:
        path = os.path.join(d, program)
        if os.access(path, os.X_OK):
            return path
    return None


def have(program):
    return which(program) is not None


def kamailio_modules():
    """The folder of kamailio's modules on this machine."""
    found = glob.glob("/usr/lib/*/kamailio/modules/registrar.so") + \
        glob.glob("/usr/lib*/kamailio/modules/registrar.so")
    return os.path.dirname(found[0]) + "/" if found else "/usr/lib/kamailio/modules/"



def stop_group(p):
    """Ends the process group of `p`: SIGTERM, then SIGKILL after 5 s."""
    if p.poll() is None:
        os.killpg(p.pid, 15)
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, 9)
            p.wait()

def read_text(path):
    """A file's text, "" while it does not exist."""
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def fill_fields(text, fill):
    """`text` with each @NAME@ field replaced by the value of NAME in `fill`."""
    for key, value in (fill or {}).items():
        text = text.replace(f"@{key}@", str(value))
    return text


def sipp_counts(stat_path):
    """(successful, failed) calls so far, from sipp's statistics file."""
    try:
        with open(stat_path) as f:
            rows = [line.rstrip("\n").split(";") for line in f if line.strip()]
    except FileNotFoundError:
        return 0, 0
    if len(rows) < 2:
        return 0, 0
    head, last = rows[0], rows[-1]
    return int(last[head.index("SuccessfulCall(C)")]), int(last[head.index("FailedCall(C)")])


class SippProcess:
    """What every sipp run shares: its process group (self.p), its output
    file (self.log) and its error file (self.err_path)."""

    def stop(self):
        stop_group(self.p)
        self.log.close()

    def errors(self):
        return read_text(self.err_path)


class Kamailio:
    """The registrar, in the foreground (-DD -E), logging to a file."""

    def __init__(self, root, host, port, password=PASSWORD, min_expires=10,
                 max_expires=3600):
        self.root = root
        self.host = host
        self.port = port
        run = root.file("kamailio.run")
        os.makedirs(run, exist_ok=True)
        with open(KAMAILIO_CFG) as f:
            cfg = f.read()
        for key, value in (("LISTEN", f"{host}:{port}"), ("MODULES", kamailio_modules()),
                           ("MIN_EXPIRES", min_expires), ("MAX_EXPIRES", max_expires),
                           ("PASSWORD", password)):
            cfg = cfg.replace(f"@{key}@", str(value))
        self.cfg = root.file("kamailio.cfg")
        with open(self.cfg, "w") as f:
            f.write(cfg)
        self.log_path = root.file("kamailio.log")
        self.log = open(self.log_path, "wb")
        self.p = subprocess.Popen(
            [which("kamailio") or "kamailio", "-DD", "-E", "-f", self.cfg, "-Y", run, "-m", "32", "-M", "8"],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True)
        self.wait_for("Listening on")
        time.sleep(0.3)

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def lines(self, word):
        return [l for l in self.text().splitlines() if word in l]

    def wait_for(self, needle, timeout=10.0, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.text().count(needle) >= count:
                return self.text()
            if self.p.poll() is not None:
                break
            time.sleep(0.05)
        if self.text().count(needle) >= count:
            return self.text()
        raise AssertionError(f"{needle!r} x{count} not seen from kamailio:\n"
                             f"{self.text()[-4000:]}")

    def stop(self):
        stop_group(self.p)
        self.log.close()


class Sipp(SippProcess):
    """sipp playing a server scenario (-sf) on host:port."""

    def __init__(self, root, scenario, host, port, calls=1, timeout=60, extra=(), name="sipp",
                 fill=None):
        """`fill` replaces @NAME@ fields of the scenario (sipp reads status
        codes when it loads a scenario, before any -key applies)."""
        path = os.path.join(SIPP_DIR, scenario)
        if fill:
            with open(path) as f:
                text = fill_fields(f.read(), fill)
            path = root.file(f"{name}.{scenario}")
            with open(path, "w") as f:
                f.write(text)
        self.log_path = root.file(f"{name}.out")
        self.msg_path = root.file(f"{name}.messages")
        self.err_path = root.file(f"{name}.errors")
        self.log = open(self.log_path, "wb")
        args = [which("sipp") or "sipp", "-sf", path, "-i", host, "-p", str(port),
                "-m", str(calls), "-timeout", f"{timeout}s", "-timeout_error", "-nostdin",
                "-trace_msg", "-message_file", self.msg_path,
                "-trace_err", "-error_file", self.err_path, *extra]
        # no -bg: sipp runs in the foreground so the test owns it
        self.p = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, start_new_session=True)
        time.sleep(0.3)

    def messages(self):
        return read_text(self.msg_path)

    def received(self, method):
        """Every request of `method` that sipp received, as text."""
        out = []
        for block in re.split(r"-{10,}.*\n", self.messages()):
            if re.search(rf"message received .*\n\s*{method} ", block) or \
                    block.lstrip().startswith(f"{method} "):
                out.append(block)
        return out

    def wait(self, timeout):
        try:
            return self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None


def agent_store(server, sip_port, accounts, **extra):
    """Store keys of one group with one line and `accounts`, a list of
    (server or None, [(number, login), ...], expires)."""
    keys = {
        "SIP_GROUP_NUM": "1",
        "SIP_REGISTRAR": server,
        "SIP_LOCAL_PORT": str(sip_port),
        "SIP_LINE0_GROUP": "0",
        "SIP_LINE1_GROUP": "-1",
    }
    suffix = ["", "_2", "_3", "_4"]
    for j, (acc_server, numbers, expires) in enumerate(accounts):
        keys[f"SIP_CONTACT{j}_GROUP"] = "0"
        keys[f"SIP_CONTACT{j}_SERVER"] = acc_server or server
        keys[f"SIP_CONTACT{j}_EXPIRED"] = str(expires)
        for k, (number, login) in enumerate(numbers):
            keys[f"SIP_CONTACT{j}_DIAL_DIGITS{suffix[k]}"] = number
            keys[f"SIP_CONTACT{j}_LOGIN{suffix[k]}"] = login
            keys[f"SIP_CONTACT{j}_PASSWD{suffix[k]}"] = PASSWORD
    keys.update({k: str(v) for k, v in extra.items()})
    return keys


def agent_port():
    return free_udp_port("127.0.0.1")
