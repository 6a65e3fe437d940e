"""Driver of tools/linesim for the system tests.

    sim = LineSim.start(procs, gw_root, lines=4, absent=[2])
    sim.ring(0); sim.key(0, 5, stamp=100)
    sim.wait_record(lambda r: r.get("op") == "hook" and r["value"] == 1)

The simulator records every request, write and event with its time (ms since
it started) as JSON lines in $GW_ROOT/tmp/linesim.jsonl; `records()` reads them.
"""
import errno
import json
import os
import socket
import time


class LineSim:
    def __init__(self, proc, root):
        self.proc = proc
        self.root = root
        self.ctl_path = root.file("tmp/linesim.ctl")
        self.rec_path = root.file("tmp/linesim.jsonl")
        self._sock = None
        self._buf = b""

    @classmethod
    def start(cls, procs, root, lines=8, absent=(), gpio=True, four_o_two=False):
        args = ["--lines", str(lines)]
        if absent:
            args += ["--absent", ",".join(str(a) for a in absent)]
        if not gpio:
            args.append("--no-gpio")
        if four_o_two:
            args.append("--4o2dsp")
        sim = cls(procs.start("linesim", args), root)
        sim.proc.wait_for("linesim ready", timeout=10)
        return sim

    # ---- control ----------------------------------------------------------
    def cmd(self, text):
        """Sends one command; gives the answer after "ok", raises on "err"."""
        if self._sock is None:
            self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._sock.settimeout(5)
            self._sock.connect(self.ctl_path)
        self._sock.sendall(text.encode() + b"\n")
        while b"\n" not in self._buf:
            chunk = self._sock.recv(4096)
            if not chunk:
                raise AssertionError("linesim closed its control socket")
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        line = line.decode()
        if not line.startswith("ok"):
            raise AssertionError(f"linesim refused {text!r}: {line}")
        return line[2:].strip()

    def ring(self, line, indication=1, count=1, every_ms=100):
        """Ring records: the first now, the others `every_ms` apart."""
        return int(self.cmd(f"ring {line} {indication} {count} {every_ms}"))

    def ring_cadence(self, line, on_ms, off_ms, cycles, every_ms=50):
        """`cycles` rings of `on_ms` (ring records `every_ms` apart), each
        followed by `off_ms` of silence; gives the records queued."""
        return int(self.cmd(f"ringcadence {line} {on_ms} {off_ms} {cycles} {every_ms}"))

    def cancel(self, line):
        """Drops the line's ring records not sent yet."""
        return int(self.cmd(f"cancel {line}"))

    def key(self, line, code, stamp=0):
        return int(self.cmd(f"key {line} {code} {stamp}"))

    def busy(self, line, *words):
        return int(self.cmd(f"busy {line} " + " ".join(str(w) for w in words)))

    def keys(self, line, digits, every_ms=100, stamp=0):
        """One key record per character, `every_ms` apart, stamps up by 40."""
        return int(self.cmd(f"keys {line} {digits} {every_ms} {stamp}"))

    def busy_tone(self, line, on, off, words, every_ms=0):
        """`words` busy-sample records of a cadence of `on` samples at 1 and
        `off` at 0, 16 samples a record (bit 0 the newest)."""
        return int(self.cmd(f"busytone {line} {on} {off} {words} {every_ms}"))

    def cid(self, line, flag, data=b"", length=None):
        extra = f" {length}" if length is not None else ""
        return int(self.cmd(f"cid {line} {flag} {data.hex() or '00'}{extra}" if data or length is not None
                            else f"cid {line} {flag}"))

    def cid_message(self, line, message: bytes, chunk=120):
        """Sends a caller-ID message as chunk records: flag 0 while more
        follow, 1 on the last."""
        parts = [message[i:i + chunk] for i in range(0, len(message), chunk)] or [b""]
        for i, part in enumerate(parts):
            self.cid(line, 1 if i == len(parts) - 1 else 0, part, length=len(part))

    def dtmf_done(self, line):
        return int(self.cmd(f"dtmf_done {line}"))

    def event(self, line, record: bytes):
        return int(self.cmd(f"event {line} {record.hex()}"))

    def fail(self, dev, op="ioctl", req="any", err="ETIMEDOUT", count=1):
        req = req if isinstance(req, str) else hex(req)
        self.cmd(f"fail {dev} {op} {req} {err} {count}")

    def silent(self, dev, req="any", count=1):
        req = req if isinstance(req, str) else hex(req)
        self.cmd(f"silent {dev} {req} {count}")

    def read_fail(self, line, err="EIO", count=1):
        return int(self.cmd(f"readfail {line} {err} {count}"))

    def plug(self, line, plugged=True, hold_ms=0):
        """Connects or disconnects the PSTN line (loop current while seized);
        with `hold_ms` the earlier state comes back that long after."""
        self.cmd(f"plug {line} {1 if plugged else 0} {hold_ms}")

    def reverse(self, line, hold_ms=0):
        """Reverses the line's polarity; with `hold_ms` it turns back after."""
        self.cmd(f"reverse {line} {hold_ms}")

    def polarity(self, line, reversed_=False, hold_ms=0):
        self.cmd(f"polarity {line} {1 if reversed_ else 0} {hold_ms}")

    def fsk(self, line, fmt, date=None, number=None, name=None, params=(), length=None, bad_sum=False,
            chunk=120, every_ms=20, flag=1):
        """An FSK caller-ID message built by linesim ("sdmf" or "mdmf") sent
        as chunk records of at most `chunk` bytes, `every_ms` apart: flag 0
        while more follow, `flag` on the last. MDMF parameters go in the
        order date, number, name, then `params` ((type, bytes) pairs);
        `length` overrides the length byte. Gives the number of chunks."""
        args = [f"fsk {line} {fmt}"]
        for key, value in (("date", date), ("number", number), ("name", name)):
            if value is not None:
                args.append(f"{key}={value}")
        args += [f"param={t}:{v.hex()}" for t, v in params]
        if length is not None:
            args.append(f"len={length}")
        if bad_sum:
            args.append("sum=bad")
        args.append(f"chunk={chunk} every={every_ms} flag={flag}")
        return int(self.cmd(" ".join(args)))

    def gone(self, dev):
        self.cmd(f"gone {dev}")

    def dtmf_auto(self, on=True):
        """Whether a generated digit is followed by its finished event."""
        self.cmd(f"dtmf_auto {1 if on else 0}")

    def state(self, line):
        return json.loads(self.cmd(f"state {line}"))

    def wait_hook(self, line, value, timeout=2.0):
        """Whether the line's hook reaches `value` within `timeout` seconds.
        linectl writes its words and log lines out before it waits on a device
        request, so either can come before the hook request they go with."""
        deadline = time.monotonic() + timeout
        while True:
            if self.state(line)["hook"] == value:
                return True
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)

    # ---- records ----------------------------------------------------------
    def records(self, **match):
        """Every record so far whose fields equal the given ones."""
        out = []
        if not os.path.exists(self.rec_path):
            return out
        with open(self.rec_path) as f:
            for text in f:
                try:
                    r = json.loads(text)
                except ValueError:
                    continue
                if all(r.get(k) == v for k, v in match.items()):
                    out.append(r)
        return out

    def wait_record(self, pred=None, timeout=10.0, **match):
        """Waits for a record with the given fields (and `pred`); gives it."""
        deadline = time.monotonic() + timeout
        while True:
            for r in self.records(**match):
                if pred is None or pred(r):
                    return r
            if time.monotonic() > deadline:
                raise AssertionError(f"no linesim record {match} within {timeout}s")
            time.sleep(0.05)


class DevClient:
    """A device opened the way linectl's host device layer opens it (the
    packets of platform/lc_dev_wire.h), for tests that talk to linesim
    without linectl."""

    HDR = 20

    def __init__(self, root, dev):
        import struct
        self._struct = struct
        path = root.file(f"dev/{dev}")
        self.req = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.req.settimeout(3)
        self.req.connect(path)
        self.req.send(b"O" + bytes(self.HDR - 1))
        ans = self.req.recv(1024)
        kind, result, err, session = ans[0:1], *struct.unpack("<iiI", ans[4:16])
        if result < 0:
            self.req.close()
            raise OSError(err, f"open {dev} refused")
        self.evt = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.evt.settimeout(3)
        self.evt.connect(path)
        self.evt.send(b"A\x01\x00\x00" + struct.pack("<I", session) + bytes(self.HDR - 8))
        if self.evt.recv(1024)[:1] != b"a":
            raise OSError(errno.EIO, f"attach to {dev} not answered")
        self.seq = 0

    def ioctl(self, req, arg=None):
        """Gives (result, errno, argument written back)."""
        s = self._struct
        self.seq += 1
        data = arg or b""
        pkt = (b"I\x00\x00\x00" + s.pack("<IIH", req, self.seq, len(data)) + bytes([1 if arg is not None else 0])
               + bytes(self.HDR - 15) + data)
        self.req.send(pkt)
        ans = self.req.recv(1024)
        seq, result, err, n = s.unpack("<IiiH", ans[4:18])
        assert seq == self.seq
        return result, err, ans[self.HDR:self.HDR + n]

    def event(self, timeout=3.0):
        """The next packet of the event connection: ("E", record) or ("X", errno)."""
        self.evt.settimeout(timeout)
        pkt = self.evt.recv(1024)
        if pkt[:1] == b"X":
            return "X", self._struct.unpack("<i", pkt[4:8])[0]
        return "E", pkt[1:]

    def close(self):
        self.req.close()
        self.evt.close()


AUX_PROGRAMS = ("/sbin/reboot", "/usr/bin/set_gain", "/usr/bin/reset_gain", "/usr/bin/reload_dsp")


def install_aux_programs(root, programs=AUX_PROGRAMS):
    """Puts recording scripts for linectl's auxiliary programs under the
    root: each appends its name and arguments to tmp/aux.log."""
    log = root.file("tmp/aux.log")
    for prog in programs:
        path = root.file(prog)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(f'#!/bin/sh\necho "$(basename "$0") $*" >> "{log}"\n')
        os.chmod(path, 0o755)


def aux_calls(root):
    """The calls recorded so far, one "name arg..." text each."""
    try:
        with open(root.file("tmp/aux.log")) as f:
            return [line.rstrip("\n") for line in f]
    except FileNotFoundError:
        return []


def cid_checksum(body: bytes) -> bytes:
    """The byte that makes the sum of a caller-ID message 0 modulo 256."""
    return bytes([(-sum(body)) & 0xFF])


def sdmf(date8: str, number: str) -> bytes:
    """A single-data-message caller ID: 0x04, length, date digits, number."""
    body = date8.encode() + number.encode()
    msg = bytes([0x04, len(body)]) + body
    return msg + cid_checksum(msg)


def mdmf(params) -> bytes:
    """A multiple-data-message caller ID from (type, bytes) parameters
    (1 date and time, 2 number, 7 name)."""
    body = b"".join(bytes([t, len(v)]) + v for t, v in params)
    msg = bytes([0x80, len(body)]) + body
    return msg + cid_checksum(msg)
