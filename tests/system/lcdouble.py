"""A line-controller double for the system tests, standing in for linectl.

It binds the controller's end of a line's link, "/tmp/.ippui%d" under the
test's GW_ROOT, records every datagram it receives (raw, and as the word
without its terminating NUL), and sends words on cue to the line's own
socket "/tmp/.ippui_cli%d", each ended by a newline as linectl ends them.

    lc = LineController(gw_root.path, index=0)
    lc.wait_for("RSIP")           # the first word of the link
    lc.send("hd")                 # the handset is lifted
    lc.close()
"""
import os
import socket
import stat
import threading
import time


class LineController:
    def __init__(self, root, index=0, peer_path=None, own_path=None, reading=True):
        """With `reading` False the double reads nothing until `resume()`:
        a busy controller whose receive queue fills."""
        self.root = root
        self.index = index
        self.own_path = own_path or f"/tmp/.ippui{index}"
        self.peer_path = peer_path or f"/tmp/.ippui_cli{index}"
        self.raw = []            # every datagram as received
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        host = self.host(self.own_path)
        if os.path.lexists(host) and stat.S_ISSOCK(os.lstat(host).st_mode):
            os.unlink(host)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(host)
        self.sock.settimeout(0.1)
        self._reading = threading.Event()
        if reading:
            self._reading.set()
        self._running = True
        self._thread = threading.Thread(target=self._reader, daemon=True)
        self._thread.start()

    def host(self, path):
        """The host path of a path as the system names it."""
        return os.path.join(self.root, path.lstrip("/"))

    def _reader(self):
        while self._running:
            if not self._reading.wait(0.1):
                continue
            try:
                data = self.sock.recv(70000)
            except socket.timeout:
                continue
            except OSError:
                break
            with self._cond:
                self.raw.append(data)
                self._cond.notify_all()

    def resume(self):
        """Starts reading (see `reading`)."""
        self._reading.set()

    def words(self):
        """Every word received so far, decoded, without its terminating NUL."""
        with self._lock:
            raw = list(self.raw)
        out = []
        for data in raw:
            if data.endswith(b"\0"):
                data = data[:-1]
            out.append(data.decode("utf-8", "replace"))
        return out

    def wait_for(self, word, timeout=5.0, start=0):
        """Waits for a word equal to `word` (or starting with it when it ends
        with '*'); returns its index among the words."""
        deadline = time.monotonic() + timeout
        prefix = word.endswith("*")
        needle = word[:-1] if prefix else word
        while True:
            for i, w in enumerate(self.words()[start:], start):
                if (prefix and w.startswith(needle)) or w == needle:
                    return i
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{word!r} not received; words: {self.words()!r}")
            with self._cond:
                self._cond.wait(min(left, 0.1))

    def wait_count(self, count, timeout=5.0):
        """Waits until at least `count` datagrams arrived; returns the raw list."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.raw) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(min(left, 0.1))
            return list(self.raw)

    def send(self, word, newline=True):
        """Sends one word to the line, as linectl does (ended by a newline)."""
        data = word.encode() + (b"\n" if newline else b"")
        self.sock.sendto(data, self.host(self.peer_path))

    def close(self):
        self._running = False
        self._thread.join(timeout=2)
        self.sock.close()
        try:
            os.unlink(self.host(self.own_path))
        except OSError:
            pass
