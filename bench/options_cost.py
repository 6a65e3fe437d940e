#!/usr/bin/python3
"""Cost of an OPTIONS: sipp sends OPTIONS to sip-agent's number on loopback
and takes the 200. Prints, against the targets, the instructions of
sip-agent per OPTIONS answered under callgrind (its start-up and idle loop
subtracted, with the functions where they go), its CPU time per OPTIONS,
and its memory before and after 10,000 OPTIONS (resident and peak), then
again after a second 10,000: memory the first round left that the second
reuses is kept by the allocator, memory that grows again is held.

    bench/options_cost.py [--build build/plain] [--count 10000] [--rate 200]
                          [--rounds 2] [--grind-count 2000] [--no-callgrind] [--keep]

Run by hand; traffic stays on 127.0.0.0/8; everything it starts is ended.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import callbench as cb  # noqa: E402

TARGET_INSTR = 67_000
REFERENCE = "a widely used open-source SIP user agent: 202,000 instructions, memory +44 MB over 10,000"


def start(build, keep, grind):
    root = cb.make_root()
    starter = cb.Starter(root, build)
    cb.start_mgsim(starter, root, 1)
    lines = cb.AnsweringLines(root, 1)
    port = cb.free_udp_port("127.0.0.1")
    wrapper = cb.callgrind_wrapper(root) if grind else ()
    agent = starter.start("sip-agent", cb.agent_p2p_args(port), wrapper=wrapper or ())
    cb.wait_for_log(agent, "ndev:", timeout=60)
    time.sleep(1.0)

    def stop():
        lines.close()
        starter.stop()
        cb.remove_root(root, keep)
    return root, agent, port, stop


def options(root, port, count, rate, name):
    run = cb.SippRun(root, "options.xml", cb.loopback(), f"127.0.0.1:{port}", "100", count, rate,
                     name=name)
    run.wait(timeout=count / rate * 3 + 60)
    return run.counts()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--rate", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--grind-count", type=int, default=2000)
    ap.add_argument("--no-callgrind", action="store_true")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    build = cb.build_dir(args.build)
    print(f"OPTIONS cost of sip-agent ({build}); reference: {REFERENCE}")

    root, agent, port, stop = start(build, args.keep, False)
    try:
        pid = agent.p.pid
        rss0, hwm0 = cb.status_kib(pid, "VmRSS"), cb.status_kib(pid, "VmHWM")
        # a later round that grows again holds what an earlier one left (a
        # leak); one that stays where the first ended reuses memory the
        # allocator kept
        for n in range(1, args.rounds + 1):
            cpu0 = cb.cpu_ns(pid)
            ok, failed = options(root, port, args.count, args.rate, f"options{n}")
            cpu = (cb.cpu_ns(pid) - cpu0) / 1e6 / max(ok, 1)
            time.sleep(1)
            rss1, hwm1 = cb.status_kib(pid, "VmRSS"), cb.status_kib(pid, "VmHWM")
            print(f"  round {n}: {ok} OPTIONS answered, {failed} not")
            print(f"  CPU per OPTIONS: {cpu:.3f} ms")
            print(f"  memory before: resident {rss0} KiB, peak {hwm0} KiB; after {ok}: resident "
                  f"{rss1} KiB, peak {hwm1} KiB; growth {rss1 - rss0} KiB (target: none)"
                  + ("" if rss1 <= rss0 else f": missed by {rss1 - rss0} KiB"))
            # an answered request's server transaction waits 64 x T1 (32 s)
            # before it ends: what is still held then was not given back
            time.sleep(40)
            rss2 = cb.status_kib(pid, "VmRSS")
            print(f"  40 s later (every transaction ended): resident {rss2} KiB, "
                  f"{rss2 - rss0:+d} KiB since before")
    finally:
        stop()

    if args.no_callgrind:
        return
    if not cb.which("valgrind"):
        print("  instructions per OPTIONS: valgrind is not installed")
        return
    root, agent, port, stop = start(build, args.keep, True)
    try:
        pid = agent.p.pid
        rate = 100
        duration = args.grind_count / rate
        cb.callgrind_zero(pid)
        time.sleep(duration)
        idle, _ = cb.callgrind_dump(root, pid)
        cb.callgrind_zero(pid)
        t0 = time.monotonic()
        ok, failed = options(root, port, args.grind_count, rate, "grind")
        busy, dump = cb.callgrind_dump(root, pid)
        elapsed = time.monotonic() - t0
        if busy is None or idle is None or ok == 0:
            print(f"  instructions per OPTIONS: no callgrind dump ({ok} answered)")
            return
        per = (busy - idle / duration * elapsed) / ok
        print(f"  instructions per OPTIONS ({ok} under callgrind, the idle loop subtracted): "
              f"{cb.verdict(per, TARGET_INSTR, 'instructions')}")
        print("  where they go: the gateway's functions with what they call:")
        for row in cb.callgrind_top(dump, inclusive=True, only="/src/"):
            print("    " + row)
        print("  and the functions with the most instructions of their own:")
        for row in cb.callgrind_top(dump):
            print("    " + row)
    finally:
        stop()


if __name__ == "__main__":
    main()
