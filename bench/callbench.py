"""Shared parts of the call benchmarks (call_cost.py, options_cost.py,
call_soak.py): a root of their own, sip-agent in peer-to-peer mode on
loopback, mgsim as its media daemon, line-controller doubles that answer at
once, sipp runs with their statistics and response times, CPU time, memory
and callgrind counts of a process. Run by hand; never part of the tests'
pass or fail."""
import os
import random
import re
import shutil
import socket
import stat
import statistics
import subprocess
import sys
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "system"))
BENCH_SIPP = os.path.join(TOP, "bench", "sipp")

from conftest import Proc, Root, free_udp_port  # noqa: E402
from sipreg import fill_fields, sipp_counts, stop_group, which  # noqa: E402


def build_dir(args_build):
    path = args_build or os.environ.get("GW_BUILD_DIR", os.path.join(TOP, "build", "plain"))
    for name in ("sip-agent", "mgsim"):
        if not os.access(os.path.join(path, name), os.X_OK):
            sys.exit(f"{name} is not built in {path}: run scripts/build first")
    if not which("sipp"):
        sys.exit("sipp is not installed (scripts/install-deps)")
    return path


# ---- one sip-agent with many accounts (register.py, startup.py) ------------------

def add_accounts_options(ap):
    """--build, --accounts and --numbers of a benchmark of one sip-agent
    with many accounts."""
    ap.add_argument("--build", default=os.environ.get("GW_BUILD_DIR",
                                                      os.path.join(TOP, "build", "plain")))
    ap.add_argument("--accounts", type=int, default=20)
    ap.add_argument("--numbers", type=int, default=4)


def agent_in(build):
    """The sip-agent of a build folder; exits when it is not built."""
    path = os.path.join(build, "sip-agent")
    if not os.access(path, os.X_OK):
        sys.exit(f"sip-agent is not built in {build}")
    return path


def end_agent(agent):
    """Ends a sip-agent started by the benchmark: SIGTERM, SIGKILL after 5 s."""
    if agent and agent.poll() is None:
        agent.terminate()
        try:
            agent.wait(timeout=5)
        except subprocess.TimeoutExpired:
            agent.kill()
            agent.wait()


def loopback():
    return f"127.0.{random.randint(0, 255)}.{random.randint(2, 254)}"


# ---- a process's costs ----------------------------------------------------------

def cpu_ns(pid):
    """Time on the CPU so far [ns] (/proc/PID/schedstat)."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Starter:
    """Starts programs under the root (their output in a log each) and stops
    them all at the end."""

    def __init__(self, root, build):
        self.root = root
        self.build = build
        self.started = []

    def start(self, prog, args=(), env=None, wrapper=(), log=None):
        path = prog if os.sep in prog else os.path.join(self.build, prog)
        name = log or os.path.basename(path)
        proc = Proc([*wrapper, path, *args], env or self.root.env(),
                    self.root.file(f"{name}.{len(self.started)}.log"))
        self.started.append(proc)
        return proc

    def stop(self):
        for p in reversed(self.started):
            p.stop()


class AnsweringLines:
    """Line-controller doubles of `count` lines: each lifts the handset
    ("hd") as soon as its line rings and hangs up ("hu") at the busy tone
    that follows the far end's BYE."""

    def __init__(self, root, count):
        self.root = root
        self.socks = []
        self.answered = 0
        self._running = True
        for i in range(count):
            path = root.file(f"tmp/.ippui{i}")
            if os.path.lexists(path) and stat.S_ISSOCK(os.lstat(path).st_mode):
                os.unlink(path)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            s.bind(path)
            s.settimeout(0.2)
            self.socks.append(s)
        self._threads = [threading.Thread(target=self._serve, args=(i,), daemon=True)
                         for i in range(count)]
        for t in self._threads:
            t.start()

    def _serve(self, i):
        s = self.socks[i]
        peer = self.root.file(f"tmp/.ippui_cli{i}")
        while self._running:
            try:
                word = s.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                if word.startswith(b"rg"):
                    s.sendto(b"hd\n", peer)
                    self.answered += 1
                elif word.startswith(b"bz"):
                    s.sendto(b"hu\n", peer)
            except OSError:
                pass

    def close(self):
        self._running = False
        for t in self._threads:
            t.join(timeout=1)
        for s in self.socks:
            s.close()


def start_mgsim(starter, root, lines):
    args = []
    for i in range(lines):
        args += ["--listen", f"unix:/tmp/mg{i}"]
    # the records of thousands of calls would be large: they go nowhere
    args += ["--record", "/dev/null", "--control", root.file("mgsim.ctl"),
             "--formats", "ulaw,alaw,g729a"]
    p = starter.start("mgsim", args)
    deadline = time.monotonic() + 10
    while not all(os.path.exists(root.file(f"tmp/mg{i}")) for i in range(lines)):
        if time.monotonic() > deadline:
            sys.exit(f"mgsim did not start:\n{p.text()}")
        time.sleep(0.05)
    return p


def agent_p2p_args(port):
    """sip-agent on its own: peer-to-peer (no registrar), number 100, every
    line whose line-controller and media sockets exist."""
    return ["--p2p", "-u", "100", "-n", "Bench", "--lport", str(port),
            "--mg", "/tmp/mg%d", "--ui", "/tmp/.ippui%d"]


def wait_for_log(proc, needle, timeout=20):
    deadline = time.monotonic() + timeout
    while needle not in proc.text():
        if time.monotonic() > deadline or proc.p.poll() is not None:
            sys.exit(f"{proc.args[-1]}: {needle!r} not seen:\n{proc.text()[-3000:]}")
        time.sleep(0.05)


# ---- sipp -------------------------------------------------------------------------

class SippRun:
    """One sipp run of a bench scenario against host:port, with its
    statistics (-trace_stat) and per-call response times (-trace_rtt)."""

    def __init__(self, root, scenario, host, target, service, calls, rate, limit=None, fill=None,
                 timeout=900, name="sipp", trace=False):
        with open(os.path.join(BENCH_SIPP, scenario)) as f:
            text = fill_fields(f.read(), fill)
        self.dir = root.file(f"{name}.dir")
        os.makedirs(self.dir, exist_ok=True)
        path = os.path.join(self.dir, scenario)
        with open(path, "w") as f:
            f.write(text)
        self.stat_path = os.path.join(self.dir, "stat.csv")
        self.log_path = os.path.join(self.dir, "out")
        args = [which("sipp"), "-sf", path, "-i", host, "-p", str(free_udp_port(host)), target,
                "-s", service, "-m", str(calls), "-r", str(rate), "-timeout", f"{timeout}s",
                "-timeout_error", "-nostdin", "-trace_stat", "-stf", self.stat_path, "-fd", "1",
                "-trace_rtt", "-rtt_freq", "1", "-trace_err", "-error_file",
                os.path.join(self.dir, "errors"), "-mi", host]
        if limit:
            args += ["-l", str(limit)]
        self.msg_path = os.path.join(self.dir, "messages") if trace else None
        if trace:
            args += ["-trace_msg", "-message_file", self.msg_path]
        self.log = open(self.log_path, "wb")
        self.started = time.monotonic()
        self.p = subprocess.Popen(args, cwd=self.dir, stdout=self.log, stderr=subprocess.STDOUT,
                                  stdin=subprocess.DEVNULL, start_new_session=True)

    def wait(self, timeout=None):
        try:
            self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        stop_group(self.p)
        self.log.close()
        self.elapsed = time.monotonic() - self.started
        return self.p.returncode

    def counts(self):
        return sipp_counts(self.stat_path)

    def response_times(self):
        """{rtd number: [ms, ...]} from the per-call file."""
        out = {}
        for name in os.listdir(self.dir):
            if not name.endswith("_rtt.csv"):
                continue
            with open(os.path.join(self.dir, name)) as f:
                for line in f:
                    parts = line.strip().split(";")
                    if len(parts) >= 3 and re.match(r"^[0-9.]+$", parts[1]):
                        out.setdefault(parts[2], []).append(float(parts[1]))
        return out


    def post_dial_delays(self):
        """From the message trace (microsecond times): per call the time
        from the INVITE to the 180 and from the 180 to the 200 [ms]."""
        if not self.msg_path or not os.path.exists(self.msg_path):
            return [], []
        with open(self.msg_path, errors="replace") as f:
            text = f.read()
        calls = {}
        for block in re.split(r"\n(?=-{10,} )", text):
            m = re.match(r"-{10,} \S+ (\d+):(\d+):([\d.]+)\n\s*UDP message (sent|received)[^\n]*\n+(.*)",
                         block, re.S)
            if not m:
                continue
            t = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3))
            body = m.group(5)
            cid = re.search(r"^Call-ID:\s*(\S+)", body, re.M | re.I)
            first = body.split("\n", 1)[0]
            if not cid:
                continue
            seen = calls.setdefault(cid.group(1), {})
            if first.startswith("INVITE ") and m.group(4) == "sent":
                seen.setdefault("invite", t)
            elif first.startswith("SIP/2.0 180"):
                seen.setdefault("180", t)
            elif first.startswith("SIP/2.0 200") and "INVITE" in body.split("CSeq:", 1)[-1][:40]:
                seen.setdefault("200", t)
        ringing = [(c["180"] - c["invite"]) * 1000 for c in calls.values() if "invite" in c and "180" in c]
        answer = [(c["200"] - c["180"]) * 1000 for c in calls.values() if "180" in c and "200" in c]
        return ringing, answer


def median_p95(values):
    if not values:
        return None, None
    values = sorted(values)
    return statistics.median(values), values[min(len(values) - 1, int(len(values) * 0.95))]


# ---- callgrind --------------------------------------------------------------------

CALLGRIND = ["valgrind", "--tool=callgrind", "--instr-atstart=yes"]


def callgrind_wrapper(root):
    if not which("valgrind"):
        return None
    return CALLGRIND + [f"--callgrind-out-file={root.file('callgrind.%p')}"]


def callgrind_zero(pid):
    subprocess.run(["callgrind_control", "-z", str(pid)], capture_output=True, timeout=60)


def callgrind_dump(root, pid):
    """Dumps the counts since the last zero; gives (instructions, dump path)."""
    before = set(os.listdir(root.path))
    subprocess.run(["callgrind_control", "-d", str(pid)], capture_output=True, timeout=60)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        new = [n for n in set(os.listdir(root.path)) - before if n.startswith(f"callgrind.{pid}")]
        if new:
            path = root.file(sorted(new)[-1])
            time.sleep(0.5)
            with open(path) as f:
                for line in f:
                    if line.startswith(("summary:", "totals:")):
                        return int(line.split()[1]), path
        time.sleep(0.2)
    return None, None


def callgrind_top(path, count=15, inclusive=False, only=None):
    """The functions with the most instructions of a dump: of their own, or
    with what they call (`inclusive`); `only` keeps the rows whose text holds
    it (the gateway's own source files: "/src/"). The program's total and
    the frames around main are left out."""
    out = subprocess.run(["callgrind_annotate", "--threshold=100",
                          f"--inclusive={'yes' if inclusive else 'no'}", path],
                         capture_output=True, text=True, timeout=120).stdout
    rows = []
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*)", line)
        if not m or float(m.group(2)) >= 99.9 or "PROGRAM TOTALS" in line:
            continue
        if only and only not in m.group(3):
            continue
        where = re.sub(r" \[[^\]]*\]$", "", m.group(3))
        rows.append(f"{m.group(1):>14} {m.group(2):>6}%  {where}")
        if len(rows) >= count:
            break
    return rows


def make_root():
    return Root()


def remove_root(root, keep=False):
    if keep:
        print(f"(root kept: {root.path})")
    else:
        shutil.rmtree(root.path, ignore_errors=True)


def verdict(value, target, unit, fmt="{:,.0f}"):
    """'value unit (target ...: met)' or '... missed by N unit (x%)'."""
    if value is None:
        return "not measured"
    text = f"{fmt.format(value)} {unit} (target at most {fmt.format(target)} {unit}: "
    if value <= target:
        return text + "met)"
    over = value - target
    return text + f"missed by {fmt.format(over)} {unit}, {100 * over / target:.0f}% over)"
