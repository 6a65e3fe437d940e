"""A timeline of the whole gateway (gateway.py) that a person can follow:
each SIP request and answer the proxy passed, each word between sip-agent
and linectl, each PSTN event of linesim and each media step of mgsim, with
its time. A thread follows the logs and records as they grow.

    tl = Timeline(gw).start()
    t0 = time.time(); ...; print(tl.render(t0, time.time()))

Times: the proxy writes the wall time of each SIP message; linesim and
mgsim write their own clocks, which are placed on the wall clock by the
earliest moment a record was seen after it was written; linectl's words get
the moment they were seen (the log is written at the end of each loop turn).
"""
import json
import os
import re
import threading
import time

LINE_POLL_S = 0.002  # [s] linectl's log; the other sources every fifth turn

TONES = {0: None, 0x80000000: None, 1: "dial tone", 2: "ring-back tone", 3: "wrong-password tone",
         0x80000004: "not-registered tone", 0x80000006: "password tone",
         0x80808006: "password tone"}


class _Tail:
    """New complete lines of a file, from where the last read stopped."""

    def __init__(self, path_fn):
        self.path_fn = path_fn
        self.path = None
        self.pos = 0
        self.rest = b""

    def lines(self):
        path = self.path_fn()
        if path != self.path:
            self.path, self.pos, self.rest = path, 0, b""
        if not path or not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            f.seek(self.pos)
            data = f.read()
        self.pos += len(data)
        data = self.rest + data
        *whole, self.rest = data.split(b"\n")
        return [w.decode("utf-8", "replace") for w in whole]


class Timeline:
    def __init__(self, gw):
        self.gw = gw
        self.events = []          # (source, time or relative ms, kind, text)
        self.offsets = {}         # source -> min(seen wall time - own time)
        self._lock = threading.Lock()
        self._running = False
        self._thread = None
        self.names = {}
        self._tails = {
            "sip": _Tail(lambda: gw.proxy.logs[-1] if gw.proxy and gw.proxy.logs else None),
            "line": _Tail(lambda: gw.lc.log_path if gw.lc else None),
            "pstn": _Tail(lambda: gw.sim.rec_path if gw.sim else None),
            "media": _Tail(lambda: gw.mg.record_path if gw.mg else None),
        }

    def start(self):
        """Follows from now on: what the sources hold already is taken with
        its own times, and linectl's earlier words are left out."""
        self.name_peers()
        for line in self._tails["line"].lines():
            pass
        self.poll()
        self._running = True
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._running = False
        if self._thread:
            self._thread.join(timeout=2)

    def name_peers(self):
        gw = self.gw
        if gw.phone:
            self.names[f"{gw.phone.host}:{gw.phone.port}"] = f"phone {gw.phone.number}"
        if gw.agent_port:
            self.names[f"127.0.0.1:{gw.agent_port}"] = "gateway"

    def add_name(self, addr, name):
        self.names[addr] = name

    # ---- collecting --------------------------------------------------------------
    def _run(self):
        # linectl's words carry no time: their log is looked at more often,
        # so that the moment seen is within a few ms of the moment written
        turn = 0
        while self._running:
            self.poll(("line",) if turn % 5 else None)
            turn += 1
            time.sleep(LINE_POLL_S)

    def poll(self, sources=None):
        for source, tail in self._tails.items():
            if sources is None or source in sources:
                for line in tail.lines():
                    self._take(source, line, time.time())

    def _take(self, source, line, seen):
        if source == "sip":
            item = self._sip(line)
            if item:
                self._add("wall", item[0], "SIP", item[1])
        elif source == "line":
            item = self._word(line)
            if item:
                self._add("wall", seen, "LINE", item)
        else:
            try:
                rec = json.loads(line)
            except ValueError:
                return
            if "t" not in rec:
                return
            own = rec["t"] / 1000.0
            with self._lock:
                off = self.offsets.get(source)
                self.offsets[source] = seen - own if off is None else min(off, seen - own)
            text = self._pstn(rec) if source == "pstn" else self._media(rec)
            if text:
                self._add(source, own, "PSTN" if source == "pstn" else "MEDIA", text)

    def _add(self, clock, t, kind, text):
        with self._lock:
            self.events.append((clock, t, kind, text))

    def _who(self, addr):
        return self.names.get(addr, addr)

    def _sip(self, line):
        m = re.search(r"SIP t=(\d+\.\d+) (\S+) (\S+) from (\S*) to (\S*) src (\S+) cseq", line)
        if m:
            t, method, uri, _frm, to, src = m.groups()
            if method == "REGISTER":
                return float(t), f"{self._who(src)}: REGISTER {to}"
            return float(t), f"{self._who(src)}: {method} {uri.split(';')[0]}"
        m = re.search(r"SIP t=(\d+\.\d+) (\d{3}) (.*?) \((\w+)\) from (\S+) cseq", line)
        if m:
            t, status, reason, method, src = m.groups()
            return float(t), f"{self._who(src)}: {status} {reason} ({method})"
        return None

    @staticmethod
    def _word(line):
        m = re.search(r"channel \d+: (.*)$", line)
        if m:
            return f"sip-agent -> linectl: {m.group(1)}"
        m = re.search(r"channel id=\d+ login=\d+ text=(.*)$", line)
        if m:
            return f"linectl -> sip-agent: {m.group(1)}"
        return None

    @staticmethod
    def _pstn(rec):
        op = rec.get("op")
        line = rec.get("line", 0)
        if op == "hook" and rec.get("dev", "").startswith("vpdspctl"):
            return f"line {line + 1} seized (off-hook)" if rec["value"] == 1 else \
                f"line {line + 1} released (on-hook)"
        if op == "digit":
            return f"DTMF {rec['value']} dialled on the line"
        if op == "tone":
            name = TONES.get(rec["value"], f"tone {rec['value']:#x}")
            return f"{name} on the line" if name else None
        if op == "fsk":
            return "caller ID sent (FSK)"
        if op == "event" and rec.get("delivered"):
            code = rec.get("code")
            if code == "0xef":
                return "ring"
            if code == "0xea":
                return "the PSTN caller presses a key"
            if code == "0xe2":
                return "busy tone from the exchange"
        if op == "model":
            return None
        if op == "command":
            try:
                text = bytes.fromhex(rec.get("text", "")).decode()
            except ValueError:
                return None
            if text.startswith("reverse"):
                return "the far end answers: polarity reversed"
            if text.startswith("plug") and text.split()[2:3] == ["0"]:
                return "the far end hangs up: loop current gone"
            return None
        if op == "frame":
            return "prompt plays"
        return None

    @staticmethod
    def _media(rec):
        req = rec.get("req")
        if req == "open_channel":
            addr = (rec.get("ci") or {}).get("addr") or []
            return "channel opened" + (f", local RTP {addr[0]}" if addr and addr[0] else "")
        if req == "set_channel_info":
            fmt = (rec.get("ci") or {}).get("fmt")
            return f"channel set up: {fmt['name']}" if fmt else None
        if req == "set_channel_enable":
            return "channel enabled" if rec.get("mode") else "channel disabled"
        if req == "close_channel":
            return "channel closed"
        return None

    # ---- showing ---------------------------------------------------------------------
    def wall_events(self, since=0.0, until=None, lines=None):
        """Events on the wall clock, in order: (time, kind, text). `lines`
        (line number -> seized) is what the line's state was before `since`,
        and becomes what it is at `until`: a caller that shows the events a
        piece at a time keeps it from one piece to the next."""
        with self._lock:
            events = list(self.events)
            offsets = dict(self.offsets)
        out = []
        for clock, t, kind, text in events:
            if clock != "wall":
                if clock not in offsets:
                    continue
                t = t + offsets[clock]
            if t >= since and (until is None or t <= until):
                out.append((t, kind, text))
        out.sort(key=lambda e: e[0])
        return self._fold(out, {} if lines is None else lines)

    @staticmethod
    def _fold(events, seized):
        """Runs of the same ring, busy-tone, key or prompt event become one
        line; a seizure of a line already taken (or a release of one
        already free) is left out, and so are ring records after the
        seizure (the exchange stops ringing once the line is answered)."""
        out = []
        for t, kind, text in events:
            m = re.match(r"line (\d+) (seized|released)", text) if kind == "PSTN" else None
            if m:
                now = m.group(2) == "seized"
                if seized.get(m.group(1), False) == now:
                    continue
                seized[m.group(1)] = now
            if kind == "PSTN" and text == "ring" and any(seized.values()):
                continue
            if out and out[-1][1] == kind and out[-1][2].split(" (x")[0] == text and \
                    text in ("ring", "busy tone from the exchange", "prompt plays",
                             "the PSTN caller presses a key"):
                prev = out[-1]
                n = int(prev[2].split(" (x")[1].rstrip(")")) + 1 if " (x" in prev[2] else 2
                out[-1] = (prev[0], kind, f"{text} (x{n})")
                continue
            out.append((t, kind, text))
        return out

    def render(self, since, until=None, start=None, lines=None):
        """The events from `since` to `until`, one a line, with their time
        after `start` (by default `since`); with start="clock" the time of
        day. `lines` as for wall_events."""
        start = since if start is None else start
        rows = []
        for t, kind, text in self.wall_events(since, until, lines):
            if start == "clock":
                when = time.strftime("%H:%M:%S", time.localtime(t)) + f".{int(t * 1000) % 1000:03d}"
            else:
                when = f"{t - start:+8.3f} s"
            rows.append(f"  {when}  {kind:<5}  {text}")
        return "\n".join(rows)
