#!/usr/bin/env python3
"""Closing the program in every state it can be in: for each "close while ..." case of
exit_states.py the real program (headless, or the window with --window) is brought to the
state against the stand-in service and sent SIGTERM. It must end with status 0, having
run its stop hook (tunnels it ran are stored as stopped; tunnels the restore had not yet
started stay saved as running, to come back at the next start; the sign-in stays), with
nothing of its own left running and no sanitizer report.

The time from SIGTERM to the end is printed for each case. The only bound on it is a hang
detector: four times the two seconds a close may take, and below the shortest wait of
the program's own that a close must not sit out (one attempt of a service call and the
stop hook's wait for a runner, 10 s each; the restore's read of the user, 30 s), since
to the user such a close hangs.

Usage: exit_test.py --program PATH --standin PATH [--output DIR] [--window]
                    [--case NAME]... [--tunnels N]
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile
import traceback

# Runs from the source tree: no compiled copies left beside the helper.
sys.dont_write_bytecode = True
import exit_states as states  # noqa: E402

HANG_SECONDS = 8


def problems(run):
    """What is wrong with how the program ended, one line each."""
    ended = run.exit
    found = []
    if ended.status is None:
        found.append(f"still running {HANG_SECONDS} s after SIGTERM (killed)")
    elif ended.status < 0:
        found.append(f"killed by {signal.Signals(-ended.status).name} instead of exiting")
    elif ended.status != 0:
        found.append(f"exit status {ended.status}")
    report = states.sanitizer_report(run.log)
    if report:
        found.append(f"sanitizer report: {report}")
    if "did not stop in time" in run.log:
        found.append("the stop hook gave up waiting for a tunnel (\"did not stop in time\")")
    want = states.STATUS_RUNNING if run.case.kept else states.STATUS_STOPPED
    wrong = {name: run.statuses.get(name) for name in run.tunnels if run.statuses.get(name) != want}
    if wrong:
        found.append(f"stored tunnel status {wrong}, want {want} for each")
    if run.sign_in not in run.settings:
        found.append(f"the stored sign-in (setting \"{run.sign_in}\") is gone")
    if ended.left:
        found.append(f"processes left behind: {ended.left}")
    return found


def run_one(case, args, output):
    mode = "window" if args.window else "headless"
    label = f"{case.name} ({mode})"
    print(f"== {label}: close while {case.title}", flush=True)
    work = tempfile.mkdtemp(prefix="vorn-exit-")
    try:
        try:
            run = states.run_case(case, args.program, args.standin, work, args.window,
                                  args.tunnels, HANG_SECONDS, backtraces=True)
        except Exception as err:  # the state was never reached: say where it stopped
            traceback.print_exc()
            _keep_logs(work, output, f"{case.name}-{mode}")
            _print_tail(os.path.join(work, "program.log"))
            print(f"FAIL {label}: the state was not reached: {err}", flush=True)
            return False
        ended = run.exit
        took = f"{ended.seconds:.2f} s" if ended.status is not None else f"> {HANG_SECONDS} s"
        print(f"   {len(ended.threads)} threads just before SIGTERM: {_summary(ended.threads)}")
        print(f"   SIGTERM to exit: {took}, status {ended.status}")
        if ended.backtraces:
            with open(os.path.join(work, "backtraces.txt"), "w") as f:
                f.write(ended.backtraces)
        found = problems(run)
        _keep_logs(work, output, f"{case.name}-{mode}")
        for line in found:
            print(f"   {line}")
        if found:
            _print_tail(os.path.join(work, "program.log"))
            if ended.backtraces and output:
                print(f"   backtraces of every thread: {output}/{case.name}-{mode}.backtraces.txt")
        print(f"{'FAIL' if found else 'PASS'} {label}: {took}", flush=True)
        return not found
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _summary(names):
    counts = {}
    for name in names:
        counts[name] = counts.get(name, 0) + 1
    return ", ".join(f"{n} x{c}" if c > 1 else n for n, c in sorted(counts.items()))


def _keep_logs(work, output, prefix):
    if not output:
        return
    os.makedirs(output, exist_ok=True)
    for name in ("program.log", "standin.log", "backtraces.txt"):
        source = os.path.join(work, name)
        target = os.path.join(output, f"{prefix}.{name}")
        if os.path.exists(source):
            shutil.copyfile(source, target)
        elif os.path.exists(target):
            os.remove(target)  # an earlier run's, which would mislead


def _print_tail(path, lines=40):
    try:
        with open(path, errors="replace") as f:
            tail = f.readlines()[-lines:]
    except OSError:
        return
    print(f"   --- last {len(tail)} lines of the program's output")
    for line in tail:
        print(f"   | {line.rstrip()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--output", help="folder for the logs of each case")
    parser.add_argument("--window", action="store_true", help="the window (needs a display)")
    parser.add_argument("--case", action="append", choices=sorted(states.CASES_BY_NAME))
    parser.add_argument("--tunnels", type=int, default=3)
    args = parser.parse_args()

    def runs(case):
        return case.window if args.window else case.headless

    if args.case:
        cases = [states.CASES_BY_NAME[name] for name in args.case]
        for case in cases:
            if not runs(case):
                how = "with" if args.window else "without"
                parser.error(f"{case.name} does not run {how} the window")
    else:
        cases = [case for case in states.CASES if runs(case)]
    results = [(case.name, run_one(case, args, args.output)) for case in cases]
    failed = [name for name, ok in results if not ok]
    print(f"{len(results) - len(failed)} of {len(results)} cases passed"
          + (f"; failed: {', '.join(failed)}" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
