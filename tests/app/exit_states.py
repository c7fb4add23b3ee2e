"""The states in which the program is closed: the stand-in service, a relay in front of it
that sees calls the service holds back, a throwaway configuration home with a signed-in
user and saved tunnels, the program itself, and the table of "close while ..." cases.

Shared by the exit test (tests/app/exit_test.py) and the exit benchmark (bench/exit.py):
each case brings the real program to one state and then sends it SIGTERM.
"""

import base64
import collections
import dataclasses
import hashlib
import http.client
import http.server
import json
import os
import re
import secrets
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

API_KEY = "exit-test-key"
# What a silent service holds a call back for: longer than any wait of the program's own.
HELD_MS = 60000
# Bringing the program to a state: a hang detector only (sanitizer builds start slowly).
REACH_SECONDS = 90
# Stored run states (table `tunnel`, column `status`).
STATUS_RUNNING = 1
STATUS_STOPPED = 2

_SANITIZER_REPORT = re.compile(
    r"ERROR: (AddressSanitizer|LeakSanitizer)|WARNING: ThreadSanitizer|"
    r"runtime error: |SUMMARY: UndefinedBehaviorSanitizer"
)
_here = os.path.dirname(os.path.abspath(__file__))
_suppressions = os.path.join(_here, "..", "session")


class Timeout(Exception):
    pass


def wait_until(what, check, seconds=REACH_SECONDS, step=0.05):
    """Polls `check` until it returns something true and returns that."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Timeout(f"not reached within {seconds} s: {what}")
        time.sleep(step)


def sanitizer_environment(env):
    """GLib is not built for the sanitizers: unless the caller chose otherwise, its own
    internals are suppressed as in the other suites."""
    env.setdefault("LSAN_OPTIONS",
                   f"suppressions={_suppressions}/lsan.supp:fast_unwind_on_malloc=0")
    env.setdefault(
        "TSAN_OPTIONS",
        f"halt_on_error=1 second_deadlock_stack=1 suppressions={_suppressions}/tsan.supp",
    )
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    return env


def sanitizer_report(text):
    found = _SANITIZER_REPORT.search(text)
    return found.group(0) if found else None


# --- the service ---------------------------------------------------------------------


class Standin:
    """The stand-in service with one user signed in by API key; it ends with this process."""

    def __init__(self, binary, log_path):
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(
            [binary, "--listen", "127.0.0.1:0", "--api-key", API_KEY, "--portal", "approve",
             "--exit-with-stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
        )
        ready, _, _ = select.select([self.proc.stdout], [], [], REACH_SECONDS)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("listening "):
            self.close()
            raise RuntimeError(f"the stand-in did not start: {line!r}")
        self.base = line.split(" ", 1)[1].strip()
        self.port = urllib.parse.urlsplit(self.base).port

    def control(self, method, route, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"{self.base}/control/{route}", data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.load(answer)

    def fail(self, path, **fields):
        """The next calls of `path` answer "service unavailable" (every call by default)."""
        body = {"path": path, "code": "ServiceUnavailable", "error": "held by the exit test",
                "times": -1}
        body.update(fields)
        return self.control("POST", "fail", body)

    def state(self):
        return self.control("GET", "state")

    def answered(self, path):
        return self.control("GET", f"requests?path={urllib.parse.quote(path)}")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class Relay:
    """The service address the program is given. It passes every call on to the stand-in
    and counts, per path, the calls that arrived and those answered: the stand-in records
    a call only once it has answered, so a call it holds back is seen here.

    `after_answer(path, n, action)` runs `action` once the n-th answer of `path` is back
    from the stand-in and before the program gets it, so a change of the service's
    behaviour lands exactly between two of the program's calls."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.cond = threading.Condition()
        self.arrived = collections.Counter()
        self.answered = collections.Counter()
        self.hooks = {}
        relay = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def relay_call(self):
                relay.forward(self)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = relay_call

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        # A call the service holds back must not hold up the end of a case.
        self.server.block_on_close = False
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def after_answer(self, path, n, action):
        self.hooks[(path, n)] = action

    def in_flight(self, path):
        with self.cond:
            return self.arrived[path] - self.answered[path]

    def forward(self, handler):
        path = urllib.parse.urlsplit(handler.path).path.strip("/")
        length = int(handler.headers.get("Content-Length") or 0)
        body = handler.rfile.read(length) if length else None
        hop = {"connection", "keep-alive", "transfer-encoding", "expect", "proxy-connection"}
        headers = {k: v for k, v in handler.headers.items() if k.lower() not in hop}
        with self.cond:
            self.arrived[path] += 1
        try:
            upstream = http.client.HTTPConnection("127.0.0.1", self.upstream_port)
            upstream.request(handler.command, handler.path, body=body, headers=headers)
            answer = upstream.getresponse()
            data = answer.read()
            upstream.close()
        except OSError:
            handler.close_connection = True
            return
        with self.cond:
            self.answered[path] += 1
            action = self.hooks.pop((path, self.answered[path]), None)
        if action:
            action()
        try:
            handler.send_response_only(answer.status, answer.reason)
            for key, value in answer.getheaders():
                if key.lower() not in hop and key.lower() != "content-length":
                    handler.send_header(key, value)
            handler.send_header("Content-Length", str(len(data)))
            handler.end_headers()
            if handler.command != "HEAD":
                handler.wfile.write(data)
        except OSError:
            handler.close_connection = True

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class LocalApp:
    """The local web app behind every tunnel: takes each connection and holds it open
    without a word, as a slow app would."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.lock = threading.Lock()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.held.append(conn)

    def accepted(self):
        with self.lock:
            return len(self.held)

    def close(self):
        self.sock.close()
        with self.lock:
            for conn in self.held:
                conn.close()


# --- the stored state ------------------------------------------------------------------


def state_file(config_home):
    return os.path.join(config_home, "vorn-desktop", "state.sql")


def copy_database(source, target):
    """A consistent copy, whatever journal the program left beside the file."""
    os.makedirs(os.path.dirname(target), mode=0o700, exist_ok=True)
    src = sqlite3.connect(f"file:{source}?mode=ro", uri=True)
    dst = sqlite3.connect(target)
    with dst:
        src.backup(dst)
    src.close()
    dst.close()


def tables_of(path):
    if not os.path.exists(path):
        return set()
    try:
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=1)
        try:
            rows = db.execute("SELECT name FROM sqlite_master WHERE type='table'")
            return {row[0] for row in rows}
        finally:
            db.close()
    except sqlite3.Error:
        return set()


def seed(path, sign_in, tunnels, local_port):
    """Signs the user in (`sign_in`: a setting name and value, as the program keeps them
    without a system keyring) and saves `tunnels` as running, so the start restores them."""
    now = int(time.time())
    db = sqlite3.connect(path)
    with db:
        db.execute(
            "INSERT OR REPLACE INTO desktop_config (name, value, created_at, updated_at) "
            "VALUES (?, ?, ?, ?)", (sign_in[0], sign_in[1], now, now))
        columns = {row[1] for row in db.execute("PRAGMA table_info(tunnel)")}
        for name in tunnels:
            record = {
                "team_id": 1001, "user_id": 1, "name": name, "protocol": "http",
                "protocol_handler": "", "local_addr": f"127.0.0.1:{local_port}",
                "port_or_alias": "", "subdomain": "", "domain": "", "location": "",
                "status": STATUS_RUNNING, "last_error": "", "usages_total": 1, "version": "",
                "icon": "", "last_used_at": now, "created_at": now, "updated_at": now,
            }
            record = {k: v for k, v in record.items() if k in columns}
            names = ", ".join(record)
            marks = ", ".join("?" for _ in record)
            db.execute(f"INSERT INTO tunnel ({names}) VALUES ({marks})", list(record.values()))
    db.close()


def stored(path):
    """What the program left: each tunnel's status by name, and the settings' names."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        statuses = dict(db.execute("SELECT name, status FROM tunnel"))
        settings = {row[0] for row in db.execute("SELECT name FROM desktop_config")}
    finally:
        db.close()
    return statuses, settings


def browser_session(standin):
    """Signs in through the portal as a browser would and returns the session as the
    program stores it, with no access token left: its first call has to refresh."""
    verifier = secrets.token_urlsafe(48)
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=")
    redirect = "http://127.0.0.1:9/callback"
    query = urllib.parse.urlencode({
        "client_type": "desktop", "client_version": "v0.5.0", "code_challenge": challenge.decode(),
        "code_challenge_method": "S256", "hostname": socket.gethostname(),
        "redirect_uri": redirect, "state": "exit-test", "decision": "approve",
    })

    class Stay(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args):
            return None

    opener = urllib.request.build_opener(Stay)
    try:
        opener.open(f"{standin.base}/client_login?{query}", timeout=30)
        raise RuntimeError("the portal did not redirect")
    except urllib.error.HTTPError as answer:
        if answer.code != 302:
            raise
        location = answer.headers["Location"]
    code = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)["code"][0]
    form = urllib.parse.urlencode({
        "grant_type": "authorization_code", "code": code, "code_verifier": verifier,
        "redirect_uri": redirect,
    }).encode()
    request = urllib.request.Request(f"{standin.base}/v1/internal/cli/login/token", data=form)
    request.add_header("Content-Type", "application/x-www-form-urlencoded")
    with urllib.request.urlopen(request, timeout=30) as answer:
        tokens = json.load(answer)
    zero = "0001-01-01T00:00:00Z"
    session = tokens.get("session") or {}
    return json.dumps({
        "access_token": "", "expiry": zero, "refresh_token": tokens["refresh_token"],
        "refresh_expiry": zero, "session_id": session.get("id", 0), "client_type": "desktop",
        "team_id": session.get("team_id", 0), "hostname": session.get("hostname", ""),
    }, separators=(",", ":"))


# --- the program -----------------------------------------------------------------------

def program_environment(home, service, extra=None):
    """The program's own configuration home and, unless `extra` gives one, no session bus
    (so no keyring: the sign-in is read from the state database)."""
    env = sanitizer_environment(dict(os.environ))
    env.update({
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "DBUS_SESSION_BUS_ADDRESS": f"unix:path={os.path.join(home, 'no-bus')}",
        "NO_AT_BRIDGE": "1",
        "VORN_ADDR": service,
        "VORN_LOG_LEVEL": "debug",
    })
    env.pop("DESKTOP_STARTUP_ID", None)
    env.update(extra or {})
    return env


def _spawn(args, env, log_path):
    """A process group of its own, which a harness killed by its time limit takes along."""
    if shutil.which("setpriv"):
        args = ["setpriv", "--pdeathsig", "KILL", "--"] + args
    with open(log_path, "wb") as log:
        return subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, start_new_session=True)


class _Watched:
    """What both ways of starting the program share: its threads, its stacks, the
    processes of its group and its output. `pid` is the program, `group` its process
    group, `others` processes of that group that are not its own."""

    pid = group = None
    others = ()
    log_path = None

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def threads(self):
        """Names of the program's threads, as the kernel lists them."""
        names = []
        try:
            for tid in sorted(os.listdir(f"/proc/{self.pid}/task"), key=int):
                try:
                    with open(f"/proc/{self.pid}/task/{tid}/comm") as f:
                        names.append(f.read().strip())
                except OSError:
                    pass
        except OSError:
            pass
        return names

    def backtraces(self):
        """Every thread's stack, for a program that does not end (when gdb is there)."""
        if not shutil.which("gdb"):
            return "(gdb is not installed)"
        try:
            out = subprocess.run(
                ["gdb", "-p", str(self.pid), "-batch", "-nx", "-ex", "set pagination off",
                 "-ex", "thread apply all bt 25"],
                capture_output=True, text=True, timeout=120,
            )
            return out.stdout + out.stderr
        except (OSError, subprocess.TimeoutExpired) as err:
            return f"(gdb failed: {err})"

    def group_members(self):
        """Processes of the program's group still there (WebKit's helpers, say)."""
        left = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) in self.others:
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[2]) == self.group and fields[0] != "Z":
                left.append(f"{entry} {stat[stat.index('(') + 1:stat.rindex(')')]}")
        return left


class Program(_Watched):
    """vorn-desktop (the window, or --headless) started by this process. Its log and
    standard error go to `log_path`; `args` are added to its command line and `env` to
    its environment."""

    def __init__(self, binary, home, service, window, log_path, args=(), env=None):
        self.log_path = log_path
        args = ([binary] if window else [binary, "--headless"]) + list(args)
        self.proc = _spawn(args, program_environment(home, service, env), log_path)
        self.pid = self.group = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def wait(self, seconds):
        """The exit status (negative: killed by that signal), or None if still running."""
        try:
            return self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        try:
            os.killpg(self.group, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()

    def close(self):
        if self.alive():
            self.kill()


class DrivenProgram(_Watched):
    """The window started by WebKit's WebDriver (WebKitWebDriver, --automation), for the
    states that need a call of the page. The driver starts it through a small script that
    writes down its pid and, once it has ended, its exit status: only a parent learns
    that. Output of the driver and the program goes to `log_path`."""

    def __init__(self, binary, home, service, log_path):
        self.log_path = log_path
        self.pid_file = os.path.join(home, "program.pid")
        self.status_file = os.path.join(home, "program.status")
        # Each link of driver, script and program ends with the one before it, so a
        # harness killed by its time limit leaves no window behind.
        dies_with_parent = "setpriv --pdeathsig KILL -- " if shutil.which("setpriv") else ""
        wrapper = os.path.join(home, "program.sh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    f"{dies_with_parent}{_quote(binary)} \"$@\" &\n"
                    f"echo $! > {_quote(self.pid_file)}\n"
                    "wait $!\n"
                    f"echo $? > {_quote(self.status_file)}.part\n"
                    f"mv {_quote(self.status_file)}.part {_quote(self.status_file)}\n")
        os.chmod(wrapper, 0o755)
        browser = {"binary": wrapper, "args": ["--automation"]}
        if dies_with_parent:
            browser = {"binary": shutil.which("setpriv"),
                       "args": ["--pdeathsig", "KILL", "--", wrapper, "--automation"]}
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        self.driver = _spawn(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"],
                             program_environment(home, service), log_path)
        self.group = self.driver.pid
        self.base = f"http://127.0.0.1:{port}"
        wait_until("WebKitWebDriver listening", self._ready)
        session = self._request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": browser}}})
        self.session = session["sessionId"]
        self.pid = int(wait_until("the program's pid", lambda: _read(self.pid_file)))
        self.others = {self.driver.pid}
        wait_until("the page's bridge", lambda: self.execute(
            "return typeof window.__vornBridgeToken === 'string'"))

    def _ready(self):
        try:
            return self._request("GET", "/status").get("ready")
        except OSError:
            return False

    def _request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(request, timeout=REACH_SECONDS) as answer:
            return json.load(answer)["value"]

    def execute(self, script, *args):
        """Runs `script` in the page's own world; a promise it returns is awaited."""
        return self._request("POST", f"/session/{self.session}/execute/sync",
                             {"script": script, "args": list(args)})

    def call(self, obj, method, *args):
        """A bound method called as the page calls it; returns its envelope."""
        return self.execute(
            "return window.webkit.messageHandlers.vorn.postMessage({token: "
            "window.__vornBridgeToken, object: arguments[0], method: arguments[1], "
            "args: arguments[2]})", obj, method, list(args))

    def status(self):
        text = _read(self.status_file)
        if text is None:
            return None
        code = int(text)
        return -(code - 128) if code > 128 else code

    def alive(self):
        return self.status() is None and os.path.exists(f"/proc/{self.pid}")

    def wait(self, seconds):
        deadline = time.monotonic() + seconds
        while (status := self.status()) is None:
            if time.monotonic() > deadline:
                return None
            time.sleep(0.01)
        return status

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.wait(REACH_SECONDS)

    def close(self):
        try:
            os.killpg(self.group, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.driver.wait()


def _quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip() or None
    except OSError:
        return None


@dataclasses.dataclass
class Exit:
    status: object = None  # the exit status; negative: killed by that signal; None: still running
    seconds: float = 0.0  # from SIGTERM to the end of the process
    threads: list = dataclasses.field(default_factory=list)  # just before SIGTERM
    left: list = dataclasses.field(default_factory=list)  # processes of its group still there
    backtraces: str = ""  # when it did not end in time


def terminate(program, bound, backtraces=False):
    """SIGTERM, then waits up to `bound` seconds (a hang detector) for the end; with
    `backtraces`, a program still running then has its threads' stacks taken first."""
    result = Exit(threads=program.threads())
    start = time.monotonic()
    os.kill(program.pid, signal.SIGTERM)
    result.status = program.wait(bound)
    result.seconds = time.monotonic() - start
    if result.status is None:
        if backtraces:
            result.backtraces = program.backtraces()
        program.kill()
        return result
    # Helpers of the window's web view end once the program has gone.
    deadline = time.monotonic() + bound
    while True:
        result.left = program.group_members()
        if not result.left or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    return result


# --- the cases -------------------------------------------------------------------------


class World:
    """One run of one case: the service, the relay, the local app, the configuration home
    and, once started, the program."""

    def __init__(self, standin_binary, work, tunnels):
        self.work = work
        self.tunnels = [f"exit-{i + 1}" for i in range(tunnels)]
        self.standin = Standin(standin_binary, os.path.join(work, "standin.log"))
        self.relay = Relay(self.standin.port)
        self.app = LocalApp()
        self.visitors = []
        self.program = None

    def close(self):
        if self.program is not None:
            self.program.close()
        for conn in self.visitors:
            conn.close()
        self.app.close()
        self.relay.close()
        self.standin.close()

    # States of the service and the program, as the cases wait for them.

    def calls_in_flight(self, path, n):
        wait_until(f"{n} call(s) of {path} held back by the service",
                   lambda: self.relay.in_flight(path) >= n)

    def running(self):
        """Every tunnel connected to its node and forwarding; their views by name."""

        def check():
            views = {t["name"]: t for t in self.standin.state()["tunnels"]
                     if t["connected"] and t["forwarding"]}
            return views if all(name in views for name in self.tunnels) else None

        return wait_until("every tunnel connected and forwarding", check, step=0.1)


def _fail_user_read(world):
    world.standin.fail("v1/internal/cli", delay_ms=HELD_MS)


def _reach_restore_user_read(world):
    world.calls_in_flight("v1/internal/cli", 1)


def _prepare_tunnels_user_read(world):
    # The restore's own read of the user goes through; the service falls silent before
    # the program has its answer, so every tunnel's read of the user is held back.
    world.relay.after_answer("v1/internal/cli", 1, lambda: _fail_user_read(world))


def _reach_tunnels_user_read(world):
    world.calls_in_flight("v1/internal/cli", len(world.tunnels))


def _prepare_connect_held(world):
    world.standin.fail("v1/connect", delay_ms=HELD_MS)


def _reach_connect_held(world):
    world.calls_in_flight("v1/connect", len(world.tunnels))


def _prepare_connect_refused(world):
    world.standin.fail("v1/connect")


def _refusals_and_log(world, what, pattern, refusals):
    """Every tunnel's connect refused `refusals` times, and `pattern` logged once per
    tunnel (the log does not say which)."""

    def check():
        names = collections.Counter(
            (r.get("body") or {}).get("name") for r in world.standin.answered("v1/connect"))
        logged = len(re.findall(pattern, world.program.log()))
        return all(names[n] >= refusals for n in world.tunnels) and logged >= len(world.tunnels)

    wait_until(what, check, step=0.1)


def _reach_retrying(world):
    # Past the API client's own attempts: each tunnel client pauses before connecting again.
    _refusals_and_log(world, "every tunnel client pausing before it connects again",
                      r"Connection lost, reconnecting", 2)


def _reach_run_retrying(world):
    # A tunnel client that did not connect in time is given up and a new run follows a
    # pause of the runner's own (after half a minute of refusals).
    _refusals_and_log(world, "every runner pausing before its next run",
                      r"Tunnel error: .*retrying", 2)


def _reach_visitors(world, per_tunnel=3):
    views = world.running()
    for name in world.tunnels:
        for _ in range(per_tunnel):
            conn = socket.create_connection(("127.0.0.1", views[name]["public_port"]), timeout=10)
            conn.sendall(b"GET / HTTP/1.1\r\nHost: exit.test\r\n\r\n")
            world.visitors.append(conn)
    want = per_tunnel * len(world.tunnels)
    wait_until(f"{want} visitors through to the local app", lambda: world.app.accepted() >= want)


def _reach_node_silent(world):
    world.running()
    node = world.standin.state()["nodes"][0]["id"]
    world.standin.control("POST", f"nodes/{node}/silence", {"silent": True})
    # Counted on arrival: a keepalive counted after the node fell silent is held.
    before = {t["name"]: t["keepalives"] for t in world.running().values()}

    def check():
        now = {t["name"]: t["keepalives"] for t in world.standin.state()["tunnels"]
               if t["connected"]}
        return all(now.get(name, 0) > before[name] for name in world.tunnels)

    wait_until("a keepalive of every tunnel held by the silent node", check, step=0.1)


def _refuse_user_read(world):
    world.standin.fail("v1/internal/cli")


def _reach_restore_retry(world):
    # The first attempt and one retry refused: the retry runs and pauses between attempts.
    wait_until("the restore refused twice and retrying",
               lambda: len(world.standin.answered("v1/internal/cli")) >= 2, step=0.1)


def _prepare_refresh_held(world):
    world.standin.fail("v1/internal/cli/login/token", delay_ms=HELD_MS)


def _reach_refresh_held(world):
    world.calls_in_flight("v1/internal/cli/login/token", 1)


def _reach_sign_in_waiting(world):
    world.running()
    answer = world.program.call("BindingsVorn", "Login")
    if not answer.get("success"):
        raise RuntimeError(f"the sign-in did not start: {answer}")
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(answer["data"]["url"]).query)
    callback = urllib.parse.urlsplit(query["redirect_uri"][0])

    def listening():
        try:
            socket.create_connection((callback.hostname, callback.port), timeout=5).close()
            return True
        except OSError:
            return False

    wait_until("the sign-in's loopback callback listening for the browser", listening)


@dataclasses.dataclass
class Case:
    name: str
    title: str  # "close while ..."
    reach: object  # waits until the program is in the state
    prepare: object = None  # the service's behaviour, set before the program starts
    # The restore never started the tunnels: they must stay saved as running, so that
    # the next start brings them back. Otherwise every runner is stopped and stored so.
    kept: bool = False
    session: bool = False  # a browser sign-in instead of an API key
    headless: bool = True  # run with --headless
    window: bool = False  # run with the window
    driven: bool = False  # the window started by WebDriver, for calls of the page


CASES = [
    Case("restore_user_read_held", "the restore's read of the user is held by a silent service",
         _reach_restore_user_read, prepare=_fail_user_read, kept=True, window=True),
    Case("tunnels_user_read_held", "every tunnel's read of the user is held by a silent service",
         _reach_tunnels_user_read, prepare=_prepare_tunnels_user_read, window=True),
    Case("connect_held", "every tunnel's connect call is held by a silent service",
         _reach_connect_held, prepare=_prepare_connect_held),
    Case("retrying", "every tunnel client retries connect calls refused with 503",
         _reach_retrying, prepare=_prepare_connect_refused),
    Case("run_retrying", "every runner pauses before a new run, its client having never connected",
         _reach_run_retrying, prepare=_prepare_connect_refused),
    Case("visitors", "tunnels run with visitor connections open", _reach_visitors,
         window=True),
    Case("node_silent", "the node holds keepalives", _reach_node_silent),
    Case("restore_retry", "the restore retries a service that refuses with 503",
         _reach_restore_retry, prepare=_refuse_user_read, kept=True),
    Case("sign_in_waiting", "a browser sign-in waits for the browser, tunnels running",
         _reach_sign_in_waiting, headless=False, window=True, driven=True),
    Case("refresh_held", "a browser session's token refresh is held by a silent service",
         _reach_refresh_held, prepare=_prepare_refresh_held, kept=True, session=True,
         window=True),
]
CASES_BY_NAME = {case.name: case for case in CASES}


@dataclasses.dataclass
class Run:
    case: Case
    window: bool
    exit: Exit
    statuses: dict  # tunnel name -> stored status after the end
    settings: set  # names of the stored settings after the end
    sign_in: str  # the setting that holds the sign-in
    log: str  # the program's output
    tunnels: list  # names of the saved tunnels


def template_database(program_binary, service, work):
    """A state database as the program makes it: run once without a sign-in."""
    home = os.path.join(work, "template")
    os.makedirs(home)
    path = state_file(os.path.join(home, "config"))
    program = Program(program_binary, home, service, False, os.path.join(work, "template.log"))
    try:
        wait_until("the program's state database",
                   lambda: {"tunnel", "desktop_config"} <= tables_of(path) or not program.alive())
    finally:
        if program.alive():
            terminate(program, REACH_SECONDS)
    if not {"tunnel", "desktop_config"} <= tables_of(path):
        raise RuntimeError(f"the program made no state database:\n{program.log()}")
    return path


def run_case(case, program_binary, standin_binary, work, window, tunnels, bound,
             backtraces=False):
    """Brings the program to the state of `case`, sends SIGTERM and reports the end."""
    world = World(standin_binary, work, tunnels)
    try:
        template = template_database(program_binary, world.relay.base, work)
        home = os.path.join(work, "home")
        path = state_file(os.path.join(home, "config"))
        copy_database(template, path)
        if case.session:
            sign_in = ("session", browser_session(world.standin))
        else:
            sign_in = ("token", API_KEY)
        seed(path, sign_in, world.tunnels, world.app.port)
        if case.prepare:
            case.prepare(world)
        log = os.path.join(work, "program.log")
        if case.driven:
            world.program = DrivenProgram(program_binary, home, world.relay.base, log)
        else:
            world.program = Program(program_binary, home, world.relay.base, window, log)
        case.reach(world)
        if not world.program.alive():
            raise RuntimeError(f"the program ended before the signal:\n{world.program.log()}")
        ended = terminate(world.program, bound, backtraces)
        statuses, settings = stored(path)
        return Run(case, window, ended, statuses, settings, sign_in[0], world.program.log(),
                   world.tunnels)
    finally:
        world.close()
