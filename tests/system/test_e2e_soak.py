"""A short soak of the whole gateway: 200 calls each way (GW_SOAK_CALLS)
through four lines, then the programs must hold no more descriptors and
mgsim no more sessions than after the first calls, both programs end
cleanly on SIGTERM, and the sanitizers (in the sanitizer build) report
nothing for them: no leak, no error."""
import os

import pytest

from gateway import Gateway, Phone
from sipreg import have
from soak import (PstnCalls, answering_phone, held, sanitizer_reports, settle, voip_calls,
                  wait_lines_idle)

pytestmark = pytest.mark.skipif(not (have("kamailio") and have("sipp")),
                                reason="kamailio or sipp is not installed")

LINES = 4
CALLS = int(os.environ.get("GW_SOAK_CALLS", "200"))
WARM_UP = 8


def line_store():
    store = {}
    for i in range(1, LINES + 1):
        store.update({f"O_L{i}_VOIP_ANSWER_T": "0", f"L{i}_FW_NUM_TO_VOIP": "200",
                      f"L{i}_FW_NUM_TO_PSTN": "1"})
    return store


def run_voip(gw, caller, count):
    calls = voip_calls(gw, caller, "100", count, rate=20, limit=LINES - 1, hold_ms=100)
    rc = calls.wait(timeout=30 + count)
    ok, failed = calls.counts()
    assert rc == 0 and ok == count, (rc, ok, failed, calls.errors()[-3000:])


def run_pstn(gw, count):
    phone = answering_phone(gw, gw.phone, count, hold_ms=100)
    callers = PstnCalls(gw, range(LINES), count).start()
    assert callers.join(timeout=30 + 2 * count), "PSTN callers still at work"
    rc = phone.wait(timeout=15)
    ok, failed = phone.counts()
    assert callers.failed == [] and callers.ok == count, callers.failed[:10]
    assert rc == 0 and ok == count, (rc, ok, failed, phone.errors()[-3000:])


def test_soak_calls_each_way_hold_nothing_after(procs, gw_root):
    gw = Gateway(procs, gw_root, lines=LINES, store=line_store()).start()
    caller = Phone(gw_root, gw.host, gw.proxy, number="201")
    caller.register()

    run_voip(gw, caller, WARM_UP)
    run_pstn(gw, WARM_UP)
    assert wait_lines_idle(gw)
    before = settle(gw, held(gw), [])

    run_voip(gw, caller, CALLS)
    assert wait_lines_idle(gw)
    run_pstn(gw, CALLS)
    assert wait_lines_idle(gw)

    keys = ["agent_fds", "linectl_fds", "mg_sessions"]
    after = settle(gw, before, keys)
    grown = {k: (before[k], after[k]) for k in keys if after[k] > before[k]}
    assert grown == {}, f"grown over {CALLS} calls each way: {grown}"
    gw.alive()

    # both programs end on SIGTERM; the leak check runs at their exit
    pids = [gw.agent.p.pid, gw.lc.p.pid]
    for p in (gw.agent, gw.lc):
        p.stop()
        assert p.p.returncode == 0, (p.args[0], p.p.returncode, p.text()[-3000:])
    reports = sanitizer_reports(pids)
    texts = [open(r, errors="replace").read()[:4000] for r in reports]
    assert reports == [], "\n".join(texts)
