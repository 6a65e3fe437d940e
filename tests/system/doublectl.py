"""The control socket and the record file that our doubles (tools/mgsim,
tools/relaysim) share: one line in, "ok" back; one JSON record a line."""
import json
import os
import socket
import time


def control(path, line, who):
    """Sends one control line to the double `who` and asserts it said "ok"."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(path)
        s.sendall(line.encode() + b"\n")
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(256)
            if not chunk:
                break
            answer += chunk
    answer = answer.decode().strip()
    assert answer == "ok", f"{who} {line!r}: {answer}"


def read_records(path):
    """Every record written so far ([] before the file exists)."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def wait_record(records, pred, timeout=10.0, count=1):
    """The records (from `records()`) that match `pred`, once there are
    `count` of them; fails after `timeout` seconds showing the last ones."""
    deadline = time.monotonic() + timeout
    while True:
        found = [r for r in records() if pred(r)]
        if len(found) >= count:
            return found
        if time.monotonic() > deadline:
            raise AssertionError("no record matched; have:\n" +
                                 "\n".join(json.dumps(r) for r in records()[-30:]))
        time.sleep(0.05)
