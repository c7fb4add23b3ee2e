"""Faults a tunnel meets, each against vorn-tunnel and the stand-in service: the node
killed during a transfer, a silent node, a node restarted, 1000 concurrent forwarded
connections, and ten tunnels at once. For each: what happened, how long it took, and
the tunnel process's open descriptors and threads before and after. Prints one table."""

import argparse
import os
import resource
import selectors
import socket
import sys
import time

from reconnect import LocalApp, Standin, Tunnel, served

BIG = 256 * 1024 * 1024


class App(LocalApp):
    """The local application: "hello" to every request, a long download for /big."""

    def __init__(self):
        super().__init__(backlog=4096)

    @staticmethod
    def answer(conn):
        try:
            conn.settimeout(60)
            request = conn.recv(4096)
            if request.startswith(b"GET /big "):
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % BIG)
                chunk = b"\0" * 65536
                for _ in range(BIG // len(chunk)):
                    conn.sendall(chunk)
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello")
        except OSError:
            pass
        finally:
            conn.close()


def counts(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    return fds, threads


def settled_counts(pid, seconds=1.5):
    """Counts once short-lived helpers (lookups, ended sessions) are gone."""
    time.sleep(seconds)
    return counts(pid)


def wait_served(port, start, timeout=60.0):
    while time.monotonic() - start < timeout:
        if served(port):
            return (time.monotonic() - start) * 1000
        time.sleep(0.01)
    return None


def tunnel_view(standin, port):
    for view in standin.control("GET", "state")["tunnels"]:
        if view["public_port"] == port:
            return view
    return None


def killed_during_transfer(standin, tunnel):
    s = socket.create_connection(("127.0.0.1", tunnel.port), timeout=10)
    s.sendall(b"GET /big HTTP/1.1\r\nHost: x\r\n\r\n")
    got = 0
    while got < 8 * 1024 * 1024:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got += len(chunk)
    t0 = time.monotonic()
    standin.control("POST", f"tunnels/{tunnel_view(standin, tunnel.port)['tunnel_id']}/drop")
    s.settimeout(10)
    ended = False
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                ended = True
                break
            got += len(chunk)
    except OSError:
        ended = True
    s.close()
    ms = wait_served(tunnel.port, t0)
    return f"download cut at {got / 2**20:.0f} MiB of {BIG / 2**20:.0f} ({'ended' if ended else 'hung'})", ms


def silent_node(standin, tunnel):
    before = tunnel_view(standin, tunnel.port)["connects"]
    t0 = time.monotonic()
    standin.control("POST", "nodes/1/silence", {"silent": True})
    ms = None
    while time.monotonic() - t0 < 60:
        view = tunnel_view(standin, tunnel.port)
        if view["connects"] > before and view["forwarding"] and served(tunnel.port):
            ms = (time.monotonic() - t0) * 1000
            break
        time.sleep(0.05)
    standin.control("POST", "nodes/1/silence", {"silent": False})
    return "keepalives held; new session on the node", ms


def node_restarted(standin, tunnel, down_seconds=3.0):
    standin.control("POST", "nodes/1/down")
    time.sleep(down_seconds)
    t0 = time.monotonic()
    standin.control("POST", "nodes/1/up")
    ms = wait_served(tunnel.port, t0)
    return f"down {down_seconds:.0f} s, timed from up", ms


def concurrent_visitors(tunnel, n=1000):
    t0 = time.monotonic()
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", tunnel.port), timeout=10)
        socks.append(s)
    for s in socks:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, bytearray())
    ok = 0
    open_left = n
    deadline = time.monotonic() + 60
    while open_left and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            try:
                chunk = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if chunk:
                key.data.extend(chunk)
                continue
            if key.data.endswith(b"hello"):
                ok += 1
            sel.unregister(key.fileobj)
            key.fileobj.close()
            open_left -= 1
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    return f"{ok} of {n} served", (time.monotonic() - t0) * 1000


def ten_tunnels(args, standin, app, n=10):
    t0 = time.monotonic()
    tunnels = [Tunnel(args.tool, standin.url, app.port) for _ in range(n)]
    try:
        up = sum(1 for t in tunnels if t.ready.wait(60))
        ms = (time.monotonic() - t0) * 1000
        serving = sum(1 for t in tunnels if t.url and served(t.port))
        per = [counts(t.proc.pid) for t in tunnels if t.url]
    finally:
        for t in tunnels:
            t.close()
    fds = max(p[0] for p in per) if per else 0
    threads = max(p[1] for p in per) if per else 0
    return f"{up} up, {serving} serving; each at most {fds} fds, {threads} threads", ms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True, help="vorn-tunnel")
    ap.add_argument("--standin", required=True, help="vorn-standin")
    ap.add_argument("--visitors", type=int, default=1000)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # children inherit it

    app = App()
    standin = Standin(args.standin)
    rows = []
    tunnel = Tunnel(args.tool, standin.url, app.port)
    try:
        if not tunnel.ready.wait(60):
            raise SystemExit("the tunnel did not come up")
        pid = tunnel.proc.pid
        faults = [
            ("node killed during a transfer", lambda: killed_during_transfer(standin, tunnel)),
            ("silent node", lambda: silent_node(standin, tunnel)),
            ("node restarted", lambda: node_restarted(standin, tunnel)),
            (f"{args.visitors} concurrent forwarded conns",
             lambda: concurrent_visitors(tunnel, args.visitors)),
        ]
        for name, run in faults:
            before = settled_counts(pid)
            what, ms = run()
            after = settled_counts(pid)
            rows.append((name, what, ms, before, after))
        name = "10 tunnels at once"
        what, ms = ten_tunnels(args, standin, app)
        rows.append((name, what, ms, None, None))
    finally:
        tunnel.close()
        standin.close()

    print(f"{'fault':34} {'ms':>8}  {'fds':>9}  {'threads':>9}  outcome")
    print("-" * 110)
    for name, what, ms, before, after in rows:
        t = f"{ms:8.0f}" if ms is not None else "  failed"
        fd = f"{before[0]:>4}>{after[0]:<4}" if before else f"{'':9}"
        th = f"{before[1]:>4}>{after[1]:<4}" if before else f"{'':9}"
        print(f"{name:34} {t}  {fd}  {th}  {what}")
    print("\nms: node faults from the fault (restart: from the node answering again) to the "
          "tunnel serving again; visitors: all answered; tunnels: all forwarding.")
    print("fds, threads: the tunnel process before > after the fault, settled for 1.5 s.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
