#!/usr/bin/python3
"""Registration benchmark: 20 accounts with four numbers each register with a
real registrar (kamailio on loopback, digest authentication). Prints the time
from the start of sip-agent until every number is registered, and the CPU
time and peak memory of sip-agent at that moment.

    bench/register.py [--build build/plain] [--accounts 20] [--numbers 4]

Traffic stays on 127.0.0.0/8; the run is bounded (60 s) and ends everything
it started.
"""
import argparse
import os
import random
import re
import socket
import subprocess
import sys
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "system"))

from conftest import Root, free_udp_port  # noqa: E402
from sipreg import PASSWORD, Kamailio, agent_store  # noqa: E402

LIMIT_S = 60


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime


def proc_peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("GW_BUILD_DIR",
                                                      os.path.join(TOP, "build", "plain")))
    ap.add_argument("--accounts", type=int, default=20)
    ap.add_argument("--numbers", type=int, default=4)
    args = ap.parse_args()
    agent_bin = os.path.join(args.build, "sip-agent")
    if not os.access(agent_bin, os.X_OK):
        sys.exit(f"sip-agent is not built in {args.build}")

    root = Root()
    host = f"127.0.{random.randint(0, 255)}.{random.randint(2, 254)}"
    reg = Kamailio(root, host, free_udp_port(host), min_expires=10)
    # The line controller's end of line 1, so the words have somewhere to go.
    ui = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    ui.bind(root.file("/tmp/.ippui0"))
    agent = None
    try:
        accounts = []
        wanted = set()
        for a in range(args.accounts):
            numbers = []
            for k in range(args.numbers):
                number = f"{1000 + a * 10 + k}"
                numbers.append((number, number))
                wanted.add(number)
            accounts.append((None, numbers, 600))
        keys = agent_store(f"{reg.host}:{reg.port}", free_udp_port("127.0.0.1"), accounts)
        root.set_store(**keys)
        log = open(root.file("sip-agent.log"), "wb")
        start = time.monotonic()
        agent = subprocess.Popen([agent_bin, "--syscfg", "--mul-svr"], env=root.env(),
                                 stdout=log, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, start_new_session=True)
        done = None
        registered = set()
        while time.monotonic() - start < LIMIT_S:
            registered = set(re.findall(r"REGISTERED (\d+) ", reg.text()))
            if wanted <= registered:
                done = time.monotonic() - start
                break
            if agent.poll() is not None:
                break
            time.sleep(0.02)
        if done is None:
            sys.exit(f"only {len(registered & wanted)} of {len(wanted)} numbers registered "
                     f"within {LIMIT_S} s")
        cpu = proc_cpu_seconds(agent.pid)
        peak = proc_peak_kib(agent.pid)
        challenges = len(reg.lines("CHALLENGE"))
        print(f"accounts: {args.accounts}, numbers: {len(wanted)}, challenges: {challenges}")
        print(f"time until every number is registered: {done * 1000:.0f} ms")
        print(f"sip-agent CPU time (user+system): {cpu * 1000:.0f} ms")
        print(f"sip-agent peak memory (VmHWM): {peak} KiB")
    finally:
        if agent and agent.poll() is None:
            agent.terminate()
            try:
                agent.wait(timeout=5)
            except subprocess.TimeoutExpired:
                agent.kill()
        reg.stop()
        ui.close()
        subprocess.run(["rm", "-rf", root.path])


if __name__ == "__main__":
    main()
