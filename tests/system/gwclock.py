"""The test clock: steps the monotonic clock, and with it the wall clock, of
every sip-agent, linectl and dnsprobe started under a test's root, so a test
of a long timer steps time instead of waiting for it.

The programs read the total step in milliseconds from "/tmp/gw_clock_step"
under GW_ROOT at the start of every loop turn; while that file exists they
wait at most 50 ms per turn, so a timer that a step makes due fires at once.
Make the clock before the programs start (the `clock` fixture does):

    def test_x(procs, gw_root, clock):
        lc = procs.start("linectl")
        clock.step(70)              # 70 s pass for every program of the root
        lc.wait_for("It is time to reboot!")
"""
import os
import time

STEP_FILE = "tmp/gw_clock_step"
SETTLE_S = 0.3  # [s] every program's loop has taken a step by then


class GwClock:
    def __init__(self, root):
        self.root = root
        self.step_ms = 0
        self._write()

    def _write(self):
        path = self.root.file(STEP_FILE)
        tmp = f"{path}.{os.getpid()}.tmp"
        with open(tmp, "w") as f:
            f.write(f"{self.step_ms}\n")
        os.replace(tmp, path)  # a reader never sees a half-written step

    def step(self, seconds, settle=SETTLE_S):
        """Moves the clocks `seconds` forward, then waits `settle` real
        seconds so that every loop has taken the step."""
        assert seconds >= 0, "the clock never goes back"
        self.step_ms += int(round(seconds * 1000))
        self._write()
        if settle:
            time.sleep(settle)
