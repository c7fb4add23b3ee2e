"""CPU per GB of a plain TCP relay (relay/relay.c) under the iperf3 loads of bench.py:
what the kernel's socket work alone costs on this machine, before any encryption.
Compare it with the CPU rows of bench.py."""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import TICKS, free_port, wait_port  # noqa: E402


def cpu_with_children(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return sum(int(f) for f in fields[11:15]) / TICKS  # own and reaped children's


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay", required=True)
    ap.add_argument("--seconds", type=int, default=5)
    args = ap.parse_args()
    target, port = free_port(), free_port()
    procs = [subprocess.Popen(["iperf3", "-s", "-p", str(target)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL),
             subprocess.Popen([args.relay, str(port), str(target)])]
    try:
        wait_port(target)
        wait_port(port)
        print(f"{'load':<24}{'Gbit/s':>8}{'s/GB':>8}")
        print("-" * 40)
        for streams in (1, 8):
            before = cpu_with_children(procs[1].pid)
            out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t",
                                  str(args.seconds), "-P", str(streams), "-J"],
                                 capture_output=True, text=True)
            time.sleep(1)  # the relay's children have exited and been reaped
            cpu = cpu_with_children(procs[1].pid) - before
            recv = json.loads(out.stdout)["end"]["sum_received"]
            print(f"{f'plain relay x{streams}':<24}{recv['bits_per_second'] / 1e9:>8.2f}"
                  f"{cpu / (recv['bytes'] / 1e9):>8.2f}")
    finally:
        for p in procs:
            p.kill()


if __name__ == "__main__":
    main()
