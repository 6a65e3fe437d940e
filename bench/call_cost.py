#!/usr/bin/python3
"""Signalling cost of a call: sipp calls sip-agent on loopback (INVITE, 100,
180, 200, ACK, BYE, 200), the line answering at once through a
line-controller double, and again through the real linectl on linesim (a
multi-port SIP gateway, which answers a VoIP call as soon as it takes the
line). Prints, against the targets:

- CPU time of sip-agent per call at 10 and at 100 calls a second (and of
  linectl, on linesim);
- instructions of sip-agent per call under callgrind, its start-up and its
  idle loop subtracted, with the functions where they go;
- peak memory (VmHWM) of sip-agent over 500 calls;
- post-dial delay: INVITE to 180, and 180 to 200 (the line's answer).

    bench/call_cost.py [--build build/plain] [--lines 4] [--calls 300]
                       [--fast-calls 2000] [--grind-calls 200]
                       [--parts rates,peak,callgrind,linectl] [--keep]

Run by hand; traffic stays on 127.0.0.0/8; everything it starts is ended.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import callbench as cb  # noqa: E402

TARGET_INSTR = 165_000          # per call
TARGET_CPU_MS = 0.24            # per call at 10 calls a second
TARGET_PEAK_KIB = 3 * 1024      # over 500 calls
REFERENCE = "a widely used open-source SIP user agent: 495,000 instructions, 0.72 ms, 11 MB"


class Bench:
    def __init__(self, build, lines, keep):
        self.build = build
        self.lines = lines
        self.keep = keep
        self.root = cb.make_root()
        self.starter = cb.Starter(self.root, build)
        self.host = cb.loopback()
        self.doubles = None
        self.agent = None
        self.lc = None
        self.port = None

    # ---- set-ups ---------------------------------------------------------------
    def with_doubles(self, wrapper=()):
        cb.start_mgsim(self.starter, self.root, self.lines)
        self.doubles = cb.AnsweringLines(self.root, self.lines)
        self.start_agent(wrapper)
        return self

    def with_linectl(self):
        from linesim import LineSim, install_aux_programs
        from gateway import line_keys
        store = line_keys(self.lines)
        store.update({"RETRANSMIT_T1": "500"})
        self.root.set_store(**store)
        install_aux_programs(self.root)
        cb.start_mgsim(self.starter, self.root, self.lines)
        LineSim.start(self.starter, self.root, lines=self.lines)
        self.lc = self.starter.start("linectl")
        cb.wait_for_log(self.lc, f"!!! FXO create: {self.lines - 1}!!!!")
        self.start_agent(())
        # the line test that the first registration word starts: 1 s, then 3 s seized
        time.sleep(5)
        return self

    def start_agent(self, wrapper):
        self.port = cb.free_udp_port("127.0.0.1")
        self.agent = self.starter.start("sip-agent", cb.agent_p2p_args(self.port), wrapper=wrapper)
        cb.wait_for_log(self.agent, "ndev:", timeout=60 if wrapper else 20)
        time.sleep(0.5)

    def stop(self):
        if self.doubles:
            self.doubles.close()
        self.starter.stop()
        cb.remove_root(self.root, self.keep)

    # ---- runs ------------------------------------------------------------------
    def calls(self, count, rate, name, hold_ms=0, trace=False):
        run = cb.SippRun(self.root, "call.xml", self.host, f"127.0.0.1:{self.port}", "100",
                         count, rate, limit=max(2, self.lines - 1), fill={"HOLD_MS": hold_ms},
                         name=name, trace=trace)
        run.wait(timeout=count / rate * 3 + 60)
        ok, failed = run.counts()
        return run, ok, failed

    def cpu_per_call(self, count, rate, name):
        """CPU [ms] per call of sip-agent (and linectl), with the run's figures."""
        a0 = cb.cpu_ns(self.agent.p.pid)
        l0 = cb.cpu_ns(self.lc.p.pid) if self.lc else 0
        # the message trace (for the post-dial delay) costs sipp, not the agent
        run, ok, failed = self.calls(count, rate, name, trace=True)
        a = (cb.cpu_ns(self.agent.p.pid) - a0) / 1e6 / max(ok, 1)
        lc = (cb.cpu_ns(self.lc.p.pid) - l0) / 1e6 / max(ok, 1) if self.lc else None
        ringing, answer = run.post_dial_delays()
        return {"ok": ok, "failed": failed, "agent_ms": a, "linectl_ms": lc,
                "pdd": {"1": ringing, "2": answer}, "elapsed": run.elapsed}


def show_run(title, r, target=None):
    print(f"  {title}: {r['ok']} calls answered, {r['failed']} failed, {r['elapsed']:.1f} s")
    if target is not None:
        print(f"    sip-agent CPU per call: {cb.verdict(r['agent_ms'], target, 'ms', '{:.3f}')}")
    else:
        print(f"    sip-agent CPU per call: {r['agent_ms']:.3f} ms")
    if r["linectl_ms"] is not None:
        print(f"    linectl CPU per call: {r['linectl_ms']:.3f} ms")
    for rtd, label in (("1", "INVITE to 180"), ("2", "180 to 200 (the line's answer)")):
        med, p95 = cb.median_p95(r["pdd"].get(rtd, []))
        if med is not None:
            print(f"    post-dial delay, {label}: median {med:.2f} ms, 95th percentile {p95:.2f} ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--lines", type=int, default=4)
    ap.add_argument("--calls", type=int, default=300, help="calls of the 10 calls/s run")
    ap.add_argument("--fast-calls", type=int, default=2000, help="calls of the 100 calls/s run")
    ap.add_argument("--grind-calls", type=int, default=200)
    ap.add_argument("--parts", default="rates,peak,callgrind,linectl",
                    help="which parts to run, of rates, peak, callgrind, linectl")
    ap.add_argument("--keep", action="store_true", help="keep the roots (logs, dumps)")
    args = ap.parse_args()
    build = cb.build_dir(args.build)
    print(f"call cost of sip-agent ({build}); reference: {REFERENCE}")

    parts = set(args.parts.split(","))
    print("line-controller double answering at once:")
    if "rates" in parts:
        b = Bench(build, args.lines, args.keep).with_doubles()
        try:
            show_run("10 calls/s", b.cpu_per_call(args.calls, 10, "slow"), TARGET_CPU_MS)
            show_run("100 calls/s", b.cpu_per_call(args.fast_calls, 100, "fast"))
        finally:
            b.stop()

    if "peak" in parts:
        b = Bench(build, args.lines, args.keep).with_doubles()
        try:
            start_peak = cb.status_kib(b.agent.p.pid, "VmHWM")
            _, ok, failed = b.calls(500, 100, "peak")
            peak = cb.status_kib(b.agent.p.pid, "VmHWM")
            print(f"  peak memory over 500 calls ({ok} answered, {failed} failed; "
                  f"{start_peak} KiB after start-up): {cb.verdict(peak, TARGET_PEAK_KIB, 'KiB')}")
        finally:
            b.stop()

    if "callgrind" in parts:
        b = Bench(build, args.lines, args.keep)
        wrapper = cb.callgrind_wrapper(b.root)
        if wrapper is None:
            print("  instructions per call: valgrind is not installed")
            b.stop()
        else:
            b.with_doubles(wrapper=wrapper)
            try:
                pid = b.agent.p.pid
                time.sleep(2)
                duration = args.grind_calls / 10
                cb.callgrind_zero(pid)
                time.sleep(duration)
                idle, _ = cb.callgrind_dump(b.root, pid)
                cb.callgrind_zero(pid)
                t0 = time.monotonic()
                _, ok, failed = b.calls(args.grind_calls, 10, "grind")
                busy, dump = cb.callgrind_dump(b.root, pid)
                elapsed = time.monotonic() - t0
                if busy is None or idle is None or ok == 0:
                    print(f"  instructions per call: no callgrind dump ({ok} calls answered)")
                else:
                    idle_run = idle / duration * elapsed
                    per_call = (busy - idle_run) / ok
                    print(f"  instructions per call ({ok} calls under callgrind, {failed} failed; the "
                          f"idle loop, {idle / duration:,.0f} instructions a second, subtracted): "
                          f"{cb.verdict(per_call, TARGET_INSTR, 'instructions')}")
                    print(f"  where they go ({busy:,} instructions for {ok} calls), the "
                          "gateway's functions with what they call:")
                    for row in cb.callgrind_top(dump, inclusive=True, only="/src/"):
                        print("    " + row)
                    print("  and the functions with the most instructions of their own:")
                    for row in cb.callgrind_top(dump):
                        print("    " + row)
            finally:
                b.stop()

    if "linectl" in parts:
        print("the real linectl on linesim answering (a multi-port SIP gateway):")
        b = Bench(build, args.lines, args.keep).with_linectl()
        try:
            show_run("10 calls/s", b.cpu_per_call(args.calls, 10, "linectl"), TARGET_CPU_MS)
        finally:
            b.stop()


if __name__ == "__main__":
    main()
