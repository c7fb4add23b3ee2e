"""Memory of vorn-tunnel per idle forwarded connection: a tunnel against the stand-in
service carries N visitor connections that send nothing; the figure is the growth of
the client's resident memory divided by N. Its path carries more than the forwarding
tool of bench.py: the local dial and the session's bookkeeping."""

import argparse
import os
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import rss_kib  # noqa: E402
from reconnect import LocalApp, Standin, Tunnel  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True, help="vorn-tunnel")
    ap.add_argument("--standin", required=True, help="vorn-standin")
    ap.add_argument("--idle", type=int, default=1000, help="idle connections")
    args = ap.parse_args()
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))

    # The local application keeps every connection open without a word.
    accepted = []
    app = LocalApp(backlog=4096, accepted=accepted.append)
    standin = Standin(args.standin)
    tunnel = Tunnel(args.tool, standin.url, app.port)
    visitors = []
    try:
        if not tunnel.ready.wait(60):
            raise SystemExit("the tunnel did not come up within 60 s")
        time.sleep(2)
        before = rss_kib(tunnel.proc.pid)
        for _ in range(args.idle):
            visitors.append(socket.create_connection(("127.0.0.1", tunnel.port)))
        deadline = time.monotonic() + 60
        while len(accepted) < args.idle and time.monotonic() < deadline:
            time.sleep(0.05)
        if len(accepted) < args.idle:
            raise SystemExit(f"only {len(accepted)} of {args.idle} reached the local app")
        time.sleep(2)
        after = rss_kib(tunnel.proc.pid)
    finally:
        for v in visitors:
            v.close()
        tunnel.close()
        standin.close()
    print(f"{'load':<24}{'unit':<10}{'vorn-tunnel':>12}")
    print("-" * 46)
    print(f"{f'{args.idle} idle conns':<24}{'KiB/conn':<10}{(after - before) / args.idle:>12.2f}")


if __name__ == "__main__":
    main()
