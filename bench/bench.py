"""Forwarding benchmark: our client, OpenSSH `ssh -N -R` and an x/crypto/ssh client
against one OpenSSH sshd on loopback, in the same run. Prints one table."""

import argparse
import json
import os
import re
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile
import time

USER = "vorn-ssh-test"
STATE = "/var/lib/vorn-ssh-test"
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=15.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def password():
    os.makedirs(STATE, mode=0o700, exist_ok=True)
    path = os.path.join(STATE, "password")
    if not os.path.exists(path):
        with open(os.open(path, os.O_CREAT | os.O_WRONLY, 0o600), "w") as f:
            f.write(secrets.token_hex(18))
    pw = open(path).read().strip()
    if subprocess.run(["id", "-u", USER], capture_output=True).returncode != 0:
        subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                        "--shell", "/usr/sbin/nologin", USER], check=True)
    subprocess.run(["chpasswd"], input=f"{USER}:{pw}\n", text=True, check=True)
    return pw


def process_tree(pid):
    pids = [pid]
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                for child in f.read().split():
                    pids += process_tree(int(child))
    except OSError:
        pass
    return pids


def cpu_seconds(pid):
    total = 0
    for p in process_tree(pid):
        try:
            fields = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / TICKS


def rss_kib(pid):
    total = 0
    for p in process_tree(pid):
        try:
            for line in open(f"/proc/{p}/status"):
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


class Env:
    def __init__(self, args):
        self.args = args
        self.dir = tempfile.mkdtemp(prefix="vorn-bench-")
        self.procs = []
        self.pw = password()
        key = os.path.join(self.dir, "host_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", key], check=True)
        self.keyfile = key + ".pub"
        self.port = free_port()
        with open(os.path.join(self.dir, "known_hosts"), "w") as f:
            f.write(f"[127.0.0.1]:{self.port} " + open(self.keyfile).read())
        cfg = os.path.join(self.dir, "sshd_config")
        with open(cfg, "w") as f:
            f.write(f"""Port {self.port}
ListenAddress 127.0.0.1
HostKey {key}
PidFile {self.dir}/sshd.pid
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
UsePAM no
AllowUsers {USER}
AllowTcpForwarding yes
GatewayPorts no
StrictModes no
LogLevel ERROR
MaxStartups 100
""")
        os.makedirs("/run/sshd", exist_ok=True)
        self.start(["/usr/sbin/sshd", "-D", "-e", "-f", cfg])
        if not wait_port(self.port):
            sys.exit("sshd did not start")
        self.iperf_port = free_port()
        self.start(["iperf3", "-s", "-p", str(self.iperf_port)])
        self.http_port = free_port()
        self.start([args.gohelper, "http", f"127.0.0.1:{self.http_port}"])
        wait_port(self.iperf_port)
        wait_port(self.http_port)

    def start(self, cmd, env=None):
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def client(self, kind, cipher, target):
        rport = free_port()
        env = dict(os.environ, SSH_PASSWORD=self.pw, SSHPASS=self.pw)
        local = f"127.0.0.1:{target}"
        if kind == "vorn":
            cmd = [self.args.tool, "--host", "127.0.0.1", "--port", str(self.port), "--user", USER,
                   "--host-keys", self.keyfile, "--cipher", cipher, "--remote-port", str(rport),
                   "--local", local]
        elif kind == "openssh":
            cmd = ["sshpass", "-e", "ssh", "-N", "-p", str(self.port),
                   "-o", "StrictHostKeyChecking=yes",
                   "-o", f"UserKnownHostsFile={self.dir}/known_hosts",
                   "-o", f"Ciphers={cipher}", "-o", "ExitOnForwardFailure=yes",
                   "-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password",
                   "-R", f"127.0.0.1:{rport}:{local}", f"{USER}@127.0.0.1"]
        else:
            cmd = [self.args.gohelper, "client", f"127.0.0.1:{self.port}", USER, self.keyfile, cipher,
                   str(rport), local]
        p = self.start(cmd, env)
        if not wait_port(rport):
            sys.exit(f"{kind} client did not forward")
        time.sleep(0.3)
        return p, rport

    def stop(self, p):
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                self.stop(p)
        shutil.rmtree(self.dir, ignore_errors=True)


def iperf(env, kind, cipher, streams, seconds):
    p, rport = env.client(kind, cipher, env.iperf_port)
    cpu0 = cpu_seconds(p.pid)
    out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(rport), "-t", str(seconds),
                          "-P", str(streams), "-J"], capture_output=True, text=True)
    cpu = cpu_seconds(p.pid) - cpu0
    env.stop(p)
    data = json.loads(out.stdout)
    if "error" in data:
        return None, None
    recv = data["end"]["sum_received"]
    gbytes = recv["bytes"] / 1e9
    return recv["bits_per_second"] / 1e9, cpu / gbytes if gbytes else None


def wrk(env, kind, keepalive, seconds):
    p, rport = env.client(kind, "aes128-gcm@openssh.com", env.http_port)
    cmd = ["wrk", "-t2", "-c32", f"-d{seconds}s"]
    if not keepalive:
        cmd += ["-H", "Connection: close"]
    out = subprocess.run(cmd + [f"http://127.0.0.1:{rport}/"], capture_output=True, text=True).stdout
    env.stop(p)
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return float(m.group(1)) if m else None


def idle(env, kind, count):
    p, rport = env.client(kind, "aes128-gcm@openssh.com", env.http_port)
    before = rss_kib(p.pid)
    socks = []
    for _ in range(count):
        socks.append(socket.create_connection(("127.0.0.1", rport)))
    time.sleep(2.0)
    after = rss_kib(p.pid)
    for s in socks:
        s.close()
    env.stop(p)
    return (after - before) / count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--gohelper", required=True)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--loads", default="iperf3,wrk,idle",
                    help="which loads to run, comma-separated (iperf3, wrk, idle)")
    args = ap.parse_args()
    loads = set(args.loads.split(","))
    import resource
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
    env = Env(args)
    kinds = ["vorn", "openssh", "go"]
    rows = []
    try:
        ciphers = ["aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"]
        for cipher in ciphers if "iperf3" in loads else []:
            short = cipher.split("@")[0]
            for streams in (1, 8):
                tp, cpu = {}, {}
                for k in kinds:
                    tp[k], cpu[k] = iperf(env, k, cipher, streams, args.seconds)
                rows.append((f"iperf3 {short} x{streams}", "Gbit/s", tp, True))
                rows.append((f"CPU {short} x{streams}", "s/GB", cpu, False))
        for keepalive in (True, False) if "wrk" in loads else []:
            rps = {k: wrk(env, k, keepalive, args.seconds) for k in kinds}
            rows.append((f"wrk {'keep-alive' if keepalive else 'close'}", "req/s", rps, True))
        if "idle" in loads:
            rss = {k: idle(env, k, args.idle) for k in kinds}
            rows.append((f"{args.idle} idle conns", "KiB/conn", rss, False))
    finally:
        env.close()

    def fmt(v):
        return "-" if v is None else (f"{v:.2f}" if v < 100 else f"{v:.0f}")

    def ratio(a, b):
        return "-" if not a or not b else f"{a / b:.2f}"

    head = f"{'load':<24}{'unit':<10}{'vorn':>10}{'openssh':>10}{'go':>10}{'vorn/ossh':>11}{'vorn/go':>9}"
    print(head)
    print("-" * len(head))
    for name, unit, v, _ in rows:
        print(f"{name:<24}{unit:<10}{fmt(v['vorn']):>10}{fmt(v['openssh']):>10}{fmt(v['go']):>10}"
              f"{ratio(v['vorn'], v['openssh']):>11}{ratio(v['vorn'], v['go']):>9}")


if __name__ == "__main__":
    main()
