"""Time from SIGTERM to the end of vorn-desktop, headless and with the window, in each
state of the exit test's "close while ..." table (tests/app/exit_states.py), with ten saved
tunnels: the median of five runs per state and mode. Prints one table.

A run that has not ended `--bound` seconds after SIGTERM is killed and counts as that
bound; runs that did not end with status 0 are counted beside the figure.
"""

import argparse
import os
import signal
import statistics
import shutil
import sys
import tempfile

# Runs from the source tree: no compiled copies left beside the helper.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "app"))
import exit_states as states  # noqa: E402


def measure(case, args, window):
    """Seconds per run, and how the runs that did not exit cleanly ended."""
    seconds, odd = [], []
    for _ in range(args.runs):
        work = tempfile.mkdtemp(prefix="vorn-exit-bench-")
        try:
            run = states.run_case(case, args.program, args.standin, work, window, args.tunnels,
                                  args.bound)
        except Exception as err:
            odd.append(f"not reached: {err}")
            continue
        finally:
            shutil.rmtree(work, ignore_errors=True)
        ended = run.exit
        if ended.status is None:
            seconds.append(args.bound)
            odd.append("hung")
        else:
            seconds.append(ended.seconds)
            if ended.status < 0:
                odd.append(signal.Signals(-ended.status).name)
            elif ended.status != 0:
                odd.append(f"status {ended.status}")
        print(f"  {case.name} {'window' if window else 'headless'}: "
              f"{seconds[-1] if seconds else float('nan'):.2f} s", file=sys.stderr, flush=True)
    return seconds, odd


def cell(seconds, odd, bound):
    if not seconds:
        return "n/a"
    median = statistics.median(seconds)
    text = f">{bound:.0f}" if median >= bound else f"{median:.2f}"
    if odd:
        counts = {}
        for what in odd:
            counts[what] = counts.get(what, 0) + 1
        text += " (" + ", ".join(f"{n}x {what}" for what, n in sorted(counts.items())) + ")"
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--tunnels", type=int, default=10)
    parser.add_argument("--bound", type=float, default=60.0)
    parser.add_argument("--case", action="append", choices=sorted(states.CASES_BY_NAME))
    parser.add_argument("--mode", choices=["both", "headless", "window"], default="both")
    args = parser.parse_args()

    cases = [states.CASES_BY_NAME[n] for n in args.case] if args.case else states.CASES
    modes = {"both": [False, True], "headless": [False], "window": [True]}[args.mode]
    if True in modes and not os.environ.get("DISPLAY"):
        sys.exit("the window needs a display: run under xvfb-run (bench/exit.sh does)")

    rows = []
    for case in cases:
        row = [case.name]
        for window in modes:
            # Every state is timed with the window too; one reached through the page only so.
            if window or case.headless:
                row.append(cell(*measure(case, args, window), args.bound))
            else:
                row.append("n/a")
        rows.append(row)

    header = ["state"] + [("window" if w else "headless") + " s" for w in modes]
    print(f"SIGTERM to exit, median of {args.runs} runs, {args.tunnels} tunnels")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main()
