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
import re
import socket
import subprocess
import sys
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "system"))

import callbench as cb  # noqa: E402
from conftest import Root, free_udp_port  # noqa: E402
from sipreg import PASSWORD, Kamailio, agent_store  # noqa: E402
from soak import proc_cpu_seconds  # noqa: E402

LIMIT_S = 60


def main():
    ap = argparse.ArgumentParser()
    cb.add_accounts_options(ap)
    args = ap.parse_args()
    agent_bin = cb.agent_in(args.build)

    root = Root()
    host = cb.loopback()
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
        peak = cb.status_kib(agent.pid, "VmHWM")
        challenges = len(reg.lines("CHALLENGE"))
        print(f"accounts: {args.accounts}, numbers: {len(wanted)}, challenges: {challenges}")
        print(f"time until every number is registered: {done * 1000:.0f} ms")
        print(f"sip-agent CPU time (user+system): {cpu * 1000:.0f} ms")
        print(f"sip-agent peak memory (VmHWM): {peak} KiB")
    finally:
        cb.end_agent(agent)
        reg.stop()
        ui.close()
        subprocess.run(["rm", "-rf", root.path])


if __name__ == "__main__":
    main()
