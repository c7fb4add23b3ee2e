"""Reconnect time of vorn-tunnel against the stand-in service: milliseconds from the node
dropping a tunnel's connection (and answering again at once) to the public address
serving through the tunnel again, and (with --network, inside a network namespace of
its own) from the default route coming back to serving again. One figure per tunnel
and row; prints one table."""

import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

API_KEY = "bench-key"
# A session that lasted this long starts the client's reconnect pause from its first
# range, as after any long-lived tunnel.
SETTLED_SECONDS = 31


class LocalApp:
    """A tiny HTTP answerer on loopback: every connection gets "hello", unless `accepted`
    is given: then each connection is handed to it and left alone."""

    def __init__(self, backlog=128, accepted=None):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = self.sock.getsockname()[1]
        self.accepted = accepted
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.accepted is not None:
                self.accepted(conn)
                continue
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    @staticmethod
    def answer(conn):
        try:
            conn.settimeout(5)
            conn.recv(4096)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello")
        except OSError:
            pass
        finally:
            conn.close()


class Standin:
    def __init__(self, binary):
        self.proc = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:0", "--api-key", API_KEY, "--exit-with-stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("listening "):
            raise SystemExit(f"stand-in did not start: {line!r}")
        self.url = line[len("listening "):]

    def control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"{self.url}/control/{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=20) as r:
            return json.loads(r.read() or b"null")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


class Tunnel:
    """One vorn-tunnel process; its log is read on a thread of its own."""

    def __init__(self, binary, service_url, local_port):
        env = {"VORN_ADDR": service_url, "VORN_API_KEY": API_KEY, "VORN_LOG_LEVEL": "info",
               "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.proc = subprocess.Popen([binary, "--protocol", "http", "--local", str(local_port)],
                                     env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.url = None
        self.ready = threading.Event()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.proc.stderr:
            m = re.search(r'msg="Forwarding (http://127\.0\.0\.1:\d+) -> ', line)
            if m and not self.url:
                self.url = m.group(1)
                self.ready.set()

    @property
    def port(self):
        return int(self.url.rsplit(":", 1)[1])

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def served(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            s.settimeout(2)
            answer = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            return answer.endswith(b"hello")
    except OSError:
        return False


def time_until_served(port, start, timeout=30.0, step=0.005):
    while time.monotonic() - start < timeout:
        if served(port):
            return (time.monotonic() - start) * 1000
        time.sleep(step)
    return None


def sh(command):
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


# A way out that the bench can take away and give back: a veth link with a default route.
ROUTE = "ip route add default via 10.78.0.1 dev vb0"


def make_way_out():
    sh("ip link set lo up")
    sh("ip link add vb0 type veth peer name vb1 && ip link set vb1 up && ip link set vb0 up"
       " && ip addr add 10.78.0.2/24 dev vb0")
    sh(ROUTE)


def network_back(standin, tunnels, ids):
    """The default route goes away and the session with it; times from the route's return."""
    figures = []
    for t in tunnels:
        sh("ip route del default")
        standin.control("POST", f"tunnels/{ids[t.port]}/drop")
        # The client notices and, with no way out, waits for one.
        deadline = time.monotonic() + 10
        while served(t.port) and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.3)
        t0 = time.monotonic()
        sh(ROUTE)
        ms = time_until_served(t.port, t0)
        if ms is None:
            raise SystemExit(f"{t.url} did not serve again within 30 s of the route")
        figures.append(ms)
    return figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True, help="vorn-tunnel")
    ap.add_argument("--standin", required=True, help="vorn-standin")
    ap.add_argument("--runs", type=int, default=10, help="tunnels, each dropped once")
    ap.add_argument("--network", action="store_true",
                    help="also the route row; run inside a fresh network namespace as root")
    args = ap.parse_args()
    if args.network:
        make_way_out()

    app = LocalApp()
    standin = Standin(args.standin)
    tunnels = []
    try:
        for _ in range(args.runs):
            tunnels.append(Tunnel(args.tool, standin.url, app.port))
        for t in tunnels:
            if not t.ready.wait(60):
                raise SystemExit("a tunnel did not come up within 60 s")
        started = time.monotonic()
        ids = {}
        for view in standin.control("GET", "state")["tunnels"]:
            ids[view["public_port"]] = view["tunnel_id"]
        time.sleep(max(0.0, SETTLED_SECONDS - (time.monotonic() - started)))

        drops = []
        for t in tunnels:
            t0 = time.monotonic()
            standin.control("POST", f"tunnels/{ids[t.port]}/drop")
            ms = time_until_served(t.port, t0)
            if ms is None:
                raise SystemExit(f"{t.url} did not serve again within 30 s")
            drops.append(ms)
        routes = network_back(standin, tunnels, ids) if args.network else []
    finally:
        for t in tunnels:
            t.close()
        standin.close()

    print(f"{'row':44} {'median ms':>10} {'min':>7} {'max':>7} {'runs':>5} {'goal ms':>8}")
    print("-" * 86)
    print(f"{'node drops, answers again -> forwarding':44} {statistics.median(drops):10.0f} "
          f"{min(drops):7.0f} {max(drops):7.0f} {len(drops):5d} {1100:8d}")
    if routes:
        print(f"{'network comes back -> forwarding':44} {statistics.median(routes):10.0f} "
              f"{min(routes):7.0f} {max(routes):7.0f} {len(routes):5d} {1100:8d}")
    else:
        print(f"{'network comes back -> forwarding':44} {'n/a':>10}   (root and unshare -n needed)")
    print("\nall drops (ms): " + ", ".join(f"{d:.0f}" for d in drops))
    if routes:
        print("all route returns (ms): " + ", ".join(f"{d:.0f}" for d in routes))
    return 0


if __name__ == "__main__":
    sys.exit(main())
