#!/usr/bin/python3
"""relaysim: a relay-server double for the system tests of sip-agent's relay
tunnel. It speaks what no packaged SOCKS server does: the own digest method
0xDB (with the payload scrambling it sets up), the UDP associate with a
channel id (command 4), the public port of bind-ext1, keep-alive answers on
the control connection and the UDP path, and the relay's error datagrams.

    relaysim.py --listen 127.0.0.5:1080 --record rec.jsonl --control ctl.sock \
        [--method auto|none|passwd|digest|refuse] [--user U --password P] \
        [--reply-code N] [--ext1-port N] [--channel-id HEX] \
        [--keepalive tcp|udp|silent] [--stall]

It records every step as one JSON object a line in the record file ("ev":
greeting, auth, request, udp_keepalive, tcp_keepalive, udp_out, udp_in,
closed). Datagrams from the client go to the peer their header names, from a
socket of the relay's own; what peers send back returns to the client framed
and scrambled as the relay does. The control socket takes one line per
connection and answers "ok": "keepalive tcp|udp|silent", "send_keepalive"
(a request datagram to the client), "send_error N", "send_raw HEX".
"""
import argparse
import hashlib
import json
import os
import select
import signal
import socket
import struct
import sys

KA_REQUEST = bytes([0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0])
KA_ANSWER = bytes([0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0])
METHODS = {"none": 0x00, "passwd": 0x02, "digest": 0xDB, "refuse": 0xFF}


class Association:
    """One client's control connection and its UDP relay state."""

    def __init__(self, conn, peer):
        self.conn = conn
        self.peer = peer
        self.stage = "greeting"
        self.inbuf = b""
        self.key = 0            # payload key byte (digest method only)
        self.cmd = 0
        self.channel = b"\x00\x00\x00\x01"
        self.client_udp = None  # learnt from the first datagram


class Relay:
    def __init__(self, args):
        self.args = args
        host, port = args.listen.rsplit(":", 1)
        self.host = host
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, int(port)))
        self.listener.listen(8)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((host, 0))
        self.far = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.far.bind((host, 0))
        if os.path.exists(args.control):
            os.unlink(args.control)
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.control.bind(args.control)
        self.control.listen(4)
        self.record_file = open(args.record, "a", buffering=1)
        self.assoc = None       # the association datagrams belong to
        self.conns = {}         # control connection -> Association
        self.keepalive = args.keepalive

    def record(self, **fields):
        self.record_file.write(json.dumps(fields) + "\n")

    # ---- the control exchange -------------------------------------------------

    def take(self, a, n):
        if len(a.inbuf) < n:
            return None
        out, a.inbuf = a.inbuf[:n], a.inbuf[n:]
        return out

    def pick_method(self, offered):
        if self.args.method != "auto":
            return METHODS[self.args.method]
        if 0xDB in offered:
            return 0xDB
        return 0x02 if 0x02 in offered else 0xFF

    def step(self, a):
        """Runs the exchange as far as the bytes received allow."""
        while True:
            if a.stage == "greeting":
                if len(a.inbuf) < 2 or len(a.inbuf) < 2 + a.inbuf[1]:
                    return
                msg = self.take(a, 2 + a.inbuf[1])
                self.record(ev="greeting", hex=msg.hex())
                if self.args.stall:
                    a.stage = "stalled"
                    return
                method = self.pick_method(list(msg[2:]))
                a.conn.sendall(bytes([5, method]))
                a.stage = {0x00: "request", 0x02: "passwd", 0xDB: "digest"}.get(method, "refused")
            elif a.stage == "passwd":
                b = a.inbuf
                if len(b) < 2 or len(b) < 3 + b[1] or len(b) < 3 + b[1] + b[2 + b[1]]:
                    return
                ulen = b[1]
                msg = self.take(a, 3 + ulen + b[2 + ulen])
                user = msg[2:2 + ulen].decode("latin-1")
                password = msg[3 + ulen:].decode("latin-1")
                ok = user == self.args.user and password == self.args.password
                self.record(ev="auth", method=2, hex=msg.hex(), user=user, ok=ok)
                a.conn.sendall(bytes([1, 0 if ok else 1]))
                a.stage = "request" if ok else "refused"
            elif a.stage == "digest":
                b = a.inbuf
                if len(b) < 2 or len(b) < 2 + b[1] + 20:
                    return
                ulen = b[1]
                msg = self.take(a, 2 + ulen + 20)
                user = msg[2:2 + ulen]
                key = msg[2 + ulen:6 + ulen]
                digest = msg[6 + ulen:]
                want = hashlib.md5(user + key + self.args.password.encode("latin-1")).digest()
                ok = user.decode("latin-1") == self.args.user and digest == want
                self.record(ev="auth", method=0xDB, hex=msg.hex(), user=user.decode("latin-1"),
                            key=key.hex(), ok=ok)
                a.conn.sendall(bytes([1, 0 if ok else 1]))
                a.key = key[3]
                a.stage = "request" if ok else "refused"
            elif a.stage == "request":
                msg = self.take(a, 10)
                if msg is None:
                    return
                a.cmd = msg[1]
                port = struct.unpack("!H", msg[8:10])[0]
                self.record(ev="request", cmd=a.cmd, hex=msg.hex(), port=port)
                code = self.args.reply_code
                reply = bytes([5, code, 0, 1]) + socket.inet_aton(self.host) + \
                    struct.pack("!H", self.udp.getsockname()[1])
                if code == 0:
                    if port == 0 and self.args.ext1_port:
                        reply += struct.pack("!H", self.args.ext1_port)
                    if a.cmd == 4:
                        a.channel = bytes.fromhex(self.args.channel_id)
                        reply += a.channel
                    self.assoc = a
                a.conn.sendall(reply)
                a.stage = "associated" if code == 0 else "refused"
            elif a.stage == "associated":
                msg = self.take(a, 10)
                if msg is None:
                    return
                if msg[0] == 0xDB and msg[1] == 0:
                    self.record(ev="tcp_keepalive", hex=msg.hex())
                    if self.keepalive == "tcp":
                        a.conn.sendall(KA_ANSWER)
                else:
                    self.record(ev="tcp_data", hex=msg.hex())
            else:
                a.inbuf = b""
                return

    def on_control_conn(self, conn):
        data = conn.recv(4096)
        if not data:
            self.drop(conn)
            return
        a = self.conns[conn]
        a.inbuf += data
        self.step(a)

    def drop(self, conn):
        a = self.conns.pop(conn, None)
        if a is not None:
            self.record(ev="closed", stage=a.stage)
            if self.assoc is a:
                self.assoc = None
        conn.close()

    # ---- datagrams --------------------------------------------------------------

    def scramble(self, a, payload):
        return bytes(c ^ a.key for c in payload) if a.key else payload

    def on_udp(self):
        data, src = self.udp.recvfrom(70000)
        a = self.assoc
        if a is None:
            self.record(ev="udp_stray", hex=data.hex())
            return
        a.client_udp = src
        if len(data) >= 10 and data[0] == 0xDB:
            self.record(ev="udp_keepalive", hex=data.hex())
            if data[1] == 0 and self.keepalive == "udp":
                self.udp.sendto(KA_ANSWER, src)
            return
        if len(data) < 10:
            self.record(ev="udp_short", hex=data.hex())
            return
        dest = (socket.inet_ntoa(data[4:8]), struct.unpack("!H", data[8:10])[0])
        payload = self.scramble(a, data[10:])
        self.record(ev="udp_out", hdr=data[:10].hex(), to=f"{dest[0]}:{dest[1]}",
                    wire=data[10:].hex(), text=payload.decode("latin-1"))
        self.far.sendto(payload, dest)

    def on_far(self):
        data, src = self.far.recvfrom(70000)
        a = self.assoc
        if a is None or a.client_udp is None:
            return
        head = b"\x00\x00\x00\x01" + socket.inet_aton(src[0]) + struct.pack("!H", src[1])
        self.record(ev="udp_in", frm=f"{src[0]}:{src[1]}", text=data.decode("latin-1"))
        self.udp.sendto(head + self.scramble(a, data), a.client_udp)

    # ---- steering -------------------------------------------------------------------

    def on_control(self):
        conn, _ = self.control.accept()
        with conn:
            conn.settimeout(2)
            line = b""
            while not line.endswith(b"\n"):
                chunk = conn.recv(256)
                if not chunk:
                    break
                line += chunk
            words = line.decode().split()
            answer = self.command(words)
            conn.sendall((answer + "\n").encode())

    def command(self, words):
        if not words:
            return "empty"
        a = self.assoc
        if words[0] == "keepalive" and len(words) == 2:
            self.keepalive = words[1]
            return "ok"
        if a is None or a.client_udp is None:
            return "no association"
        if words[0] == "send_keepalive":
            self.udp.sendto(KA_REQUEST, a.client_udp)
        elif words[0] == "send_error" and len(words) == 2:
            self.udp.sendto(bytes([0, int(words[1]), 0, 1, 0, 0, 0, 0, 0, 0]), a.client_udp)
        elif words[0] == "send_raw" and len(words) == 2:
            self.udp.sendto(bytes.fromhex(words[1]), a.client_udp)
        else:
            return "unknown"
        return "ok"

    def run(self):
        print(f"relaysim listening on {self.args.listen} udp {self.udp.getsockname()[1]}",
              flush=True)
        while True:
            socks = [self.listener, self.udp, self.far, self.control, *self.conns]
            ready, _, _ = select.select(socks, [], [])
            for s in ready:
                if s is self.listener:
                    conn, peer = self.listener.accept()
                    self.conns[conn] = Association(conn, peer)
                elif s is self.udp:
                    self.on_udp()
                elif s is self.far:
                    self.on_far()
                elif s is self.control:
                    self.on_control()
                elif s in self.conns:
                    try:
                        self.on_control_conn(s)
                    except OSError:
                        self.drop(s)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--listen", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--control", required=True)
    ap.add_argument("--method", default="auto", choices=["auto", *METHODS])
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--reply-code", type=int, default=0)
    ap.add_argument("--ext1-port", type=int, default=0)
    ap.add_argument("--channel-id", default="0000002a")
    ap.add_argument("--keepalive", default="tcp", choices=["tcp", "udp", "silent"])
    ap.add_argument("--stall", action="store_true")
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    Relay(args).run()


if __name__ == "__main__":
    main()
