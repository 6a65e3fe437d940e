"""The README's demo with the line controller: scripts/demo --check starts
linesim, mgsim and linectl beside sip-agent, and with kamailio installed the
line goes to logged in once the account registers."""
import os
import subprocess

from conftest import BUILD_DIR, SOURCE_DIR, binary
from sipreg import have


def processes_under(root):
    """Processes whose environment names `root` as their GW_ROOT."""
    found = []
    mark = b"GW_ROOT=" + root.encode() + b"\0"
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if mark in f.read() + b"\0":
                    found.append(int(pid))
        except OSError:
            pass
    return found


def test_demo_check_runs_linectl_and_the_line_logs_in():
    for name in ("sip-agent", "linectl", "linesim"):
        binary(name)
    root = subprocess.check_output(["mktemp", "-d", "/tmp/gw.XXXXXX"], text=True).strip()
    try:
        env = dict(os.environ, GW_BUILD_DIR=BUILD_DIR, GW_DEMO_ROOT=root)
        run = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "demo"), "--check"],
                             env=env, capture_output=True, text=True, timeout=90)
        out = run.stdout + run.stderr
        assert run.returncode == 0, out
        assert "=== linectl: line 1 on /tmp/.ippui0" in out
        assert "linectl has stopped" not in out
        # sip-agent's first word reached linectl
        assert "linectl: channel 0: RSIP" in out
        if have("kamailio"):
            assert "linectl: channel 0: SVRD0" in out
            assert "store: STATUS_LINE0=LOGIN" in out
            assert "store: WD_TIMER=1000" in out
        # nothing the demo started is left running
        assert processes_under(root) == []
    finally:
        subprocess.run(["rm", "-rf", root])
