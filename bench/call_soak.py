#!/usr/bin/python3
"""Soak of the whole gateway: 10,000 calls (--calls), both directions at
once, through both programs: kamailio as registrar and proxy, sip-agent,
linectl on linesim's four lines, mgsim, two sipp phones. Lines 1 and 2 (the
gateway's number 100) take the VoIP calls of phone 201 out on the PSTN;
lines 3 and 4 (number 101) carry the PSTN calls to phone 200. At the start
(after a warm-up) and at the end it prints what sip-agent and linectl hold:
resident and peak memory, open descriptors, timers (read with gdb), and
mgsim's open sessions; the target is no growth.

    bench/call_soak.py [--build build/plain] [--calls 10000] [--rate 5] [--keep]

Run by hand; traffic stays on 127.0.0.0/8; everything it starts is ended.
"""
import argparse
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import callbench as cb  # noqa: E402

from gateway import Gateway, Phone  # noqa: E402
from soak import PstnCalls, answering_phone, held, settle, timers, voip_calls, wait_lines_idle  # noqa: E402

VOIP_LINES = (0, 1)
PSTN_LINES = (2, 3)


def store():
    keys = {}
    for i in VOIP_LINES:
        keys[f"L{i + 1}_FW_NUM_TO_PSTN"] = "1"
    for i in PSTN_LINES:
        keys.update({f"O_L{i + 1}_VOIP_ANSWER_T": "0", f"L{i + 1}_FW_NUM_TO_VOIP": "200"})
    return keys


def snapshot(gw):
    out = held(gw)
    out.update(timers(gw))
    return out


def mixed(gw, caller, voip_count, pstn_count, rate):
    """Both directions at once; gives (VoIP ok, failed, PSTN ok, failed,
    PSTN failed at the phone). A VoIP call fails when the calling phone's
    sipp counts it failed; a PSTN call when its line was not taken or not
    released, or when the answering phone's sipp counts it failed (a call
    the gateway ended before the phone hung up, say): a call the line
    completed can still have failed at the phone."""
    # sipp's own time limit: the PSTN calls go one at a time a line (about
    # a second each), the VoIP calls one at a time on their two lines
    limit = int(max(pstn_count / len(PSTN_LINES) * 3, voip_count / rate * 3)) + 600
    phone = answering_phone(gw, gw.phone, pstn_count, hold_ms=200, timeout=limit)
    # one call at a time on two lines: a line is free again before the next call comes
    calls = voip_calls(gw, caller, "100", voip_count, rate=rate, limit=len(VOIP_LINES) - 1,
                       hold_ms=200, timeout=limit)
    pstn = PstnCalls(gw, PSTN_LINES, pstn_count).start()
    pstn.join(timeout=pstn_count * 5 + 60)
    calls.wait(timeout=limit + 60)
    phone.wait(timeout=30)
    v_ok, v_failed = calls.counts()
    phone_ok, phone_failed = phone.counts()
    # sipp can count a dropped call twice (the aborted call, then the
    # gateway's answer to the phone's late BYE as a call of its own): the
    # failed figure may be above the calls lost, never below
    p_ok = min(pstn.ok, phone_ok)
    return v_ok, v_failed, p_ok, len(pstn.failed) + phone_failed, phone_failed


def phone_errors(runs, count=5):
    """The first sipp errors of each bulk run, for a soak with failed calls."""
    for run in runs:
        if not hasattr(run, "err_path"):
            continue
        # sipp writes its entries one after the other, each from its date on
        entries = re.split(r"(?=\d{4}-\d\d-\d\d\t)", run.errors())
        aborted = [e.splitlines()[0] for e in entries if "Aborting" in e]
        for entry in aborted[:count]:
            print(f"  {os.path.basename(run.err_path)}: {entry.strip()[:200]}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--calls", type=int, default=10000)
    ap.add_argument("--rate", type=float, default=5, help="VoIP calls a second")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    build = cb.build_dir(args.build)
    os.environ["GW_BUILD_DIR"] = build
    root = cb.make_root()
    starter = cb.Starter(root, build)
    gw = Gateway(starter, root, lines=4, store=store(),
                 groups=[(VOIP_LINES, "100"), (PSTN_LINES, "101")])
    try:
        gw.start()
        caller = Phone(root, gw.host, gw.proxy, number="201")
        caller.register()
        warm = mixed(gw, caller, 20, 20, args.rate)
        wait_lines_idle(gw)
        before = settle(gw, snapshot(gw), [])
        before.update(timers(gw))
        print(f"warm-up: {warm[0]} + {warm[2]} calls (VoIP, PSTN), {warm[1]} + {warm[3]} failed "
              f"({warm[4]} of them at the answering phone)")
        t0 = time.monotonic()
        half = args.calls // 2
        v_ok, v_failed, p_ok, p_failed, p_phone = mixed(gw, caller, args.calls - half, half,
                                                         args.rate)
        wait_lines_idle(gw)
        after = settle(gw, before, ["agent_fds", "linectl_fds", "mg_sessions"])
        after.update(timers(gw))
        print(f"soak: {v_ok} VoIP calls out on the PSTN ({v_failed} failed), {p_ok} PSTN calls to "
              f"the phone ({p_failed} failed, {p_phone} of them at the phone) in "
              f"{time.monotonic() - t0:.0f} s")
        if v_failed or p_failed:
            phone_errors(caller.runs + gw.phone.runs)
        print(f"{'':24}{'start':>12}{'end':>12}{'growth':>10}")
        for key in ("agent_VmRSS", "agent_VmHWM", "agent_fds", "agent_timers", "linectl_VmRSS",
                    "linectl_VmHWM", "linectl_fds", "linectl_timers", "mg_sessions"):
            a, b = before.get(key), after.get(key)
            grow = "" if a is None or b is None else f"{b - a:+d}"
            unit = " KiB" if "Vm" in key else ""
            print(f"{key + unit:24}{a if a is not None else '-':>12}{b if b is not None else '-':>12}"
                  f"{grow:>10}")
        grown = [k for k in ("agent_fds", "linectl_fds", "mg_sessions", "agent_timers",
                             "linectl_timers", "agent_VmRSS")
                 if before.get(k) is not None and after.get(k) is not None and after[k] > before[k]]
        print("target (no growth of memory, descriptors, sessions or timers): " +
              ("met" if not grown else "missed: " + ", ".join(grown) + " grew"))
        failed = v_failed + p_failed + warm[1] + warm[3]
        print("target (every call completed at the line and at both phones): " +
              ("met" if not failed else f"missed: {failed} failed"))
    finally:
        gw.stop()
        starter.stop()
        cb.remove_root(root, args.keep)


if __name__ == "__main__":
    main()
