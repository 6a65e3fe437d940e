"""Many calls through the whole gateway (gateway.py), for the short soak of
the test suite and the soak benchmark (bench/call_soak.py): VoIP calls from
a sipp phone rung out on the PSTN lines, PSTN calls from linesim's lines to
a sipp phone, and what the programs hold before and after: memory,
descriptors, media sessions, timers.

    calls = VoipCalls(gw, caller, "100", count=200, rate=20, limit=3)
    pstn = PstnCalls(gw, lines=[0, 1, 2, 3], count=200)
    pstn.start(); pstn.join(); calls.wait()
"""
import os
import re
import subprocess
import threading
import time

from gateway import ack_actions, hang_up_after, phone_hangs_up_uas, sdp_lines
from linesim import LineSim
from sipreg import SIPP_DIR, SippProcess, fill_fields, sipp_counts, which


# ---- what a process holds ---------------------------------------------------------

def proc_status(pid):
    """VmRSS and VmHWM of a process [KiB]."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
    return out


def proc_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sanitizer_log_prefixes():
    """The log_path prefixes of the sanitizers' options in the environment."""
    out = []
    for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        m = re.search(r"(?:^|:)log_path=([^:]+)", os.environ.get(var, ""))
        if m:
            out.append(m.group(1))
    return out


def sanitizer_reports(pids):
    """Report files that the sanitizers wrote for any of `pids`."""
    found = []
    for prefix in sanitizer_log_prefixes():
        folder, base = os.path.split(prefix)
        if not os.path.isdir(folder):
            continue
        for name in os.listdir(folder):
            if name.startswith(base + ".") and name.rsplit(".", 1)[-1] in {str(p) for p in pids}:
                found.append(os.path.join(folder, name))
    return found


def fill_scenario(root, scenario, name, fill):
    with open(os.path.join(SIPP_DIR, scenario)) as f:
        text = fill_fields(f.read(), fill)
    path = root.file(f"{name}.{scenario}")
    with open(path, "w") as f:
        f.write(text)
    return path


class BulkSipp(SippProcess):
    """sipp running many calls of one scenario, without message traces; its
    statistics file gives the counts of successful and failed calls."""

    def __init__(self, root, phone, scenario, service, fill, calls, rate=None, limit=None,
                 timeout=600, name=None):
        # two phones run side by side under one root: each its own files
        name = name or f"bulk{phone.number}.{len(phone.runs)}"
        path = fill_scenario(root, scenario, name, fill)
        self.stat_path = root.file(f"{name}.stat.csv")
        self.err_path = root.file(f"{name}.errors")
        self.log_path = root.file(f"{name}.out")
        args = [which("sipp") or "sipp", "-sf", path, "-i", phone.host, "-p", str(phone.port),
                f"{phone.proxy.host}:{phone.proxy.port}", "-s", service,
                "-au", phone.number, "-ap", phone.password, "-m", str(calls),
                "-timeout", f"{timeout}s", "-timeout_error", "-nostdin",
                "-trace_err", "-error_file", self.err_path,
                "-trace_stat", "-stf", self.stat_path, "-fd", "1",
                "-mi", phone.host]
        if rate:
            args += ["-r", str(rate)]
        if limit:
            args += ["-l", str(limit)]
        self.log = open(self.log_path, "wb")
        self.p = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, start_new_session=True)
        phone.runs.append(self)
        time.sleep(0.3)

    def counts(self):
        """(successful, failed) calls so far."""
        return sipp_counts(self.stat_path)

    def wait(self, timeout):
        try:
            rc = self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            rc = None
        self.stop()
        return rc


def voip_calls(gw, phone, number, count, rate=10, limit=3, hold_ms=200, payloads="8 101",
               timeout=600):
    """`count` calls of `phone` to `number`, each hung up by the phone
    `hold_ms` after the answer."""
    fill = {"FROM": phone.number, "PAYLOADS": payloads, "RTPMAPS": sdp_lines(payloads),
            "ANSWERED": hang_up_after(hold_ms).replace("@FROM@", phone.number)}
    return BulkSipp(gw.root, phone, "phone_uac.xml", number, fill, count, rate=rate, limit=limit,
                    timeout=timeout)


def answering_phone(gw, phone, count, hold_ms=200, payloads="8 101", timeout=600):
    """`phone` answers `count` calls at once and hangs each up `hold_ms`
    after the answer."""
    answered = phone_hangs_up_uas(hold_ms)
    fill = {"RING_MS": 0, "PAYLOADS": payloads, "RTPMAPS": sdp_lines(payloads),
            "ANSWERED": answered, "ACK_ACTIONS": ack_actions(answered)}
    return BulkSipp(gw.root, phone, "phone_uas.xml", phone.number, fill, count, timeout=timeout)


class PstnCalls:
    """PSTN callers on `lines`, one thread a line: each call rings the line
    (four ring indications: answered at once when "O_L%d_VOIP_ANSWER_T" is
    "0"), waits until the line is taken (the phone answered a call
    forwarded to the predefined number), stops the ringing and waits until
    the line is released (the phone hung up). `count` calls in all."""

    def __init__(self, gw, lines, count, call_timeout=15.0):
        self.gw = gw
        self.lines = list(lines)
        self.count = count
        self.call_timeout = call_timeout
        self.ok = 0
        self.failed = []
        self._lock = threading.Lock()
        self._next = 0
        self._threads = []

    def _take(self):
        with self._lock:
            if self._next >= self.count:
                return None
            self._next += 1
            return self._next

    def _caller(self, line):
        sim = LineSim(self.gw.sim.proc, self.gw.root)  # a control connection of its own
        while True:
            n = self._take()
            if n is None:
                return
            if not sim.wait_hook(line, 0, self.call_timeout):
                with self._lock:
                    self.failed.append((n, line, "line not free"))
                continue
            sim.cmd(f"ring {line} 1 4 50")
            taken = sim.wait_hook(line, 1, self.call_timeout)
            sim.cancel(line)
            released = taken and sim.wait_hook(line, 0, self.call_timeout)
            with self._lock:
                if released:
                    self.ok += 1
                else:
                    self.failed.append((n, line, "not answered" if not taken else "not released"))
            time.sleep(0.1)  # the ring detector settles

    def start(self):
        for line in self.lines:
            t = threading.Thread(target=self._caller, args=(line,), daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def join(self, timeout=None):
        for t in self._threads:
            t.join(timeout)
        return not any(t.is_alive() for t in self._threads)


def wait_lines_idle(gw, timeout=20.0):
    """Every line released and the media sessions of the calls closed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if all(gw.sim.state(i)["hook"] == 0 for i in range(gw.lines)):
            return True
        time.sleep(0.1)
    return False


def held(gw):
    """What the programs hold now."""
    out = {"agent_fds": proc_fds(gw.agent.p.pid), "linectl_fds": proc_fds(gw.lc.p.pid),
           "mg_sessions": gw.mg_sessions()}
    out.update({f"agent_{k}": v for k, v in proc_status(gw.agent.p.pid).items()})
    out.update({f"linectl_{k}": v for k, v in proc_status(gw.lc.p.pid).items()})
    return out


def settle(gw, before, keys, timeout=10.0):
    """Waits until the counts `keys` are back to `before` (closing sessions
    and descriptors take a turn or two); gives what is held then."""
    deadline = time.monotonic() + timeout
    while True:
        now = held(gw)
        if all(now[k] <= before[k] for k in keys) or time.monotonic() > deadline:
            return now
        time.sleep(0.2)


def gdb_value(pid, expression):
    """An expression evaluated in a running program by gdb, or None."""
    gdb = which("gdb")
    if not gdb:
        return None
    out = subprocess.run([gdb, "-batch", "-nx", "-p", str(pid), "-ex", f"print {expression}"],
                         capture_output=True, text=True, timeout=60).stdout
    m = re.search(r"^\$1 = (-?\d+)", out, re.M)
    return int(m.group(1)) if m else None


def timers(gw):
    """Timers held by sip-agent (its timer list) and linectl (the timers its
    framework made), read with gdb; None where it cannot tell."""
    return {"agent_timers": gdb_value(gw.agent.p.pid, "ast_app.timers.items.count"),
            "linectl_timers": gdb_value(
                gw.lc.p.pid, "g_app.timers._M_impl._M_finish - g_app.timers._M_impl._M_start")}

