#!/usr/bin/python3
"""Start-up benchmark: the CPU time sip-agent spends from its start until its
first REGISTER leaves, with 20 accounts of four numbers each in the store
(the configuration load reads about 2,500 keys). The registrar is a silent
socket of ours, so nothing else runs meanwhile. CPU time is read from
/proc/PID/schedstat (nanoseconds on the CPU); the median of several runs is
printed.

    bench/startup.py [--build build/plain] [--accounts 20] [--numbers 4] [--runs 7]

Traffic stays on 127.0.0.0/8; each run is bounded (20 s) and ends what it started.
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "system"))

import callbench as cb  # noqa: E402
from conftest import Root, free_udp_port  # noqa: E402
from sipreg import agent_store  # noqa: E402

LIMIT_S = 20


def one_run(agent_bin, accounts, numbers):
    root = Root()
    host = cb.loopback()
    registrar = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    registrar.bind((host, free_udp_port(host)))
    registrar.settimeout(0.01)
    ui = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    ui.bind(root.file("/tmp/.ippui0"))
    agent = None
    try:
        accs = [(None, [(f"{1000 + a * 10 + k}",) * 2 for k in range(numbers)], 600)
                for a in range(accounts)]
        keys = agent_store("%s:%d" % registrar.getsockname(), free_udp_port("127.0.0.1"), accs)
        root.set_store(**keys)
        time.sleep(0.2)  # a store written just now would be read again at each lookup
        log = open(root.file("sip-agent.log"), "wb")
        agent = subprocess.Popen([agent_bin, "--syscfg", "--mul-svr"], env=root.env(),
                                 stdout=log, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + LIMIT_S
        while time.monotonic() < deadline:
            try:
                data = registrar.recv(65535)
            except socket.timeout:
                if agent.poll() is not None:
                    sys.exit("sip-agent ended during its start-up")
                continue
            if data.startswith(b"REGISTER "):
                return cb.cpu_ns(agent.pid) / 1e6
        sys.exit(f"no REGISTER within {LIMIT_S} s")
    finally:
        cb.end_agent(agent)
        registrar.close()
        ui.close()
        subprocess.run(["rm", "-rf", root.path])


def main():
    ap = argparse.ArgumentParser()
    cb.add_accounts_options(ap)
    ap.add_argument("--runs", type=int, default=7)
    args = ap.parse_args()
    agent_bin = cb.agent_in(args.build)
    runs = [one_run(agent_bin, args.accounts, args.numbers) for _ in range(args.runs)]
    print(f"accounts: {args.accounts}, numbers: {args.accounts * args.numbers}")
    print("start-up CPU until the first REGISTER [ms]: " + " ".join(f"{r:.1f}" for r in runs))
    print(f"median: {statistics.median(runs):.1f} ms")


if __name__ == "__main__":
    main()
