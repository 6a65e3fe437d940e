"""Starting and steering tools/mgsim from a system test, and a small client
of the media-gateway protocol written apart from the product's own.

    sim = MgSim.start(procs, gw_root, ["unix:/tmp/mg0"], formats="ulaw,g729a")
    sim.control("refuse 5 busy")
    sim.wait_record(lambda r: r.get("req") == "open_channel")
"""
import os
import socket
import struct

import doublectl


class MgSim:
    def __init__(self, proc, root, listen, record_path, control_path):
        self.proc = proc
        self.root = root
        self.listen = listen
        self.record_path = record_path
        self.control_path = control_path

    @classmethod
    def start(cls, procs, gw_root, listen, formats=None, name=None, extra=()):
        n = len(os.listdir(gw_root.path))
        record_path = gw_root.file(f"mgsim{n}.jsonl")
        control_path = gw_root.file(f"mgsim{n}.ctl")
        args = []
        for addr in listen:
            args += ["--listen", addr]
        args += ["--record", record_path, "--control", control_path]
        if formats:
            args += ["--formats", formats]
        if name:
            args += ["--name", name]
        args += list(extra)
        proc = procs.start("mgsim", args)
        for addr in listen:
            proc.wait_for(f"listening on {addr}")
        return cls(proc, gw_root, listen, record_path, control_path)

    def control(self, line):
        doublectl.control(self.control_path, line, "mgsim")

    def records(self):
        return doublectl.read_records(self.record_path)

    def requests(self, req=None):
        return [r for r in self.records()
                if "code" in r and (req is None or r["req"] == req)]

    def wait_record(self, pred, timeout=10.0, count=1):
        return doublectl.wait_record(self.records, pred, timeout, count)


# ---- a protocol client for tests -------------------------------------------

def unix_path(gw_root, path):
    return gw_root.file(path)


def connect(gw_root, addr):
    if addr.startswith("tcp:"):
        host, _, port = addr[4:].partition(":")
        s = socket.create_connection((host, int(port or 6221)), timeout=5)
    else:
        path = addr[5:] if addr.startswith("unix:") else addr
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(unix_path(gw_root, path))
    return s


def send_packet(s, payload):
    s.sendall(struct.pack("<H", len(payload)) + payload)


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise EOFError("closed")
        out += chunk
    return out


def recv_packet(s):
    (n,) = struct.unpack("<H", recv_exact(s, 2))
    return recv_exact(s, n)


def exchange(s, payload):
    send_packet(s, payload)
    return recv_packet(s)


def sin(addr):
    if addr is None:
        return b"\0" * 6
    host, port = addr
    return socket.inet_aton(host) + struct.pack(">H", port)


def fmt(name, pt=0, rate=0, clock=8000, fb=0, fs=0, fpp=0, dur=0):
    return (name.encode().ljust(32, b"\0")[:32] + bytes([pt]) + struct.pack("<I", rate) +
            b"\0" + struct.pack("<IHHHH", clock, fb, fs, fpp, dur) + b"\0")


def channel(cid=1, mode=3, addrs=(None, None, None, None), fmt_bytes=b"", word1=1):
    return (struct.pack("<IIB", cid, word1, mode) + b"".join(sin(a) for a in addrs) + fmt_bytes)


def read_sin(b):
    if b == b"\0" * 6:
        return None
    return (socket.inet_ntoa(b[:4]), struct.unpack(">H", b[4:6])[0])


def read_channel(b):
    cid, word1, mode = struct.unpack("<IIB", b[:9])
    addrs = [read_sin(b[9 + 6 * i:15 + 6 * i]) for i in range(4)]
    f = None
    if len(b) >= 84:
        f = b[33:65].split(b"\0")[0].decode()
    return {"id": cid, "word1": word1, "mode": mode, "addr": addrs, "fmt": f}


def read_gateway(b):
    name = b[:32].split(b"\0")[0].decode()
    ndev = b[34]
    pos = 35
    devs = []
    for _ in range(ndev):
        kind = b[pos]
        dname = b[pos + 1:pos + 33].split(b"\0")[0].decode()
        nfmt = b[pos + 33]
        fmts = []
        for i in range(nfmt):
            f = b[pos + 34 + 51 * i:pos + 85 + 51 * i]
            fmts.append(f[:32].split(b"\0")[0].decode())
        devs.append({"kind": kind, "name": dname, "formats": fmts})
        pos += 34 + 51 * nfmt
    return {"name": name, "devices": devs}
