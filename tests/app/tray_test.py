#!/usr/bin/python3
"""The status icon of the real program, under a virtual display, against the stand-in
service: a private session bus with a stand-in status-icon host (StatusNotifierWatcher)
and notification service, both a few lines of GIO here. The icon's menu is read and
clicked the way a panel does it, through the dbusmenu interface the library exports
(GetLayout, Event).

Cases (one program run each; --case picks some):
  tray         the item registers; its menu lists the tunnels with their states; menu
               clicks start and stop a tunnel, copy its address and open it in the
               browser; closing the window hides it and the tunnel still answers at its
               public address; a second launch shows the window; "Выйти" ends the
               program with status 0, its tunnels stored as the stop hook stores them
  host_gone    the watcher leaves the bus while the window is hidden: it shows again
  no_host      without a watcher on the bus closing the window ends the program
  hidden       --hidden with a host: no window, also after a second --hidden launch,
               until "Открыть Vorn"
  hidden_no_host  --hidden without a host: the window shows after all

Usage: tray_test.py --program PATH --standin PATH [--output DIR] [--case NAME]...
Runs under /usr/bin/python3 (Debian's, which has GObject introspection) and xvfb-run.
"""

import argparse
import ctypes
import http.client
import http.server
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402

sys.dont_write_bytecode = True
import exit_states as states  # noqa: E402
from exit_states import wait_until  # noqa: E402

# A hang detector only, as in the exit test.
END_SECONDS = 30
WINDOW_TITLE = "^Vorn Desktop$"
LOCAL_ANSWER = b"hello from the local app"

_WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>"""

_NOTIFICATIONS_XML = """<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>"""

_BUS_FLAGS = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
              | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)


class PrivateBus:
    """A session bus of the test's own. It starts no service on demand, so nothing of the
    machine's (a keyring, an accessibility bus) joins in."""

    def __init__(self, work):
        config = os.path.join(work, "bus.conf")
        with open(config, "w") as f:
            f.write(
                '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                f"<busconfig><type>session</type><listen>unix:path={work}/bus</listen>"
                "<auth>EXTERNAL</auth><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                "<allow own=\"*\"/></policy></busconfig>\n")
        self.proc = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = self.proc.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError("the private bus did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class Desktop:
    """On the private bus: the panel's side. With `watcher`, a StatusNotifierWatcher that
    has a host; always a notification service. Both record what they are sent. Served on a
    thread of its own; the test reads the item through a connection of its own."""

    def __init__(self, address, watcher):
        self.lock = threading.Lock()
        self.items = []  # (bus name, object path) of each registered item
        self.notices = []  # (summary, body)
        self.calls = []  # every call of the watcher, for a failure's report
        self.context = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.context, False)
        ready = threading.Event()
        self.failure = None
        threading.Thread(target=self._serve, args=(address, watcher, ready), daemon=True).start()
        if not ready.wait(states.REACH_SECONDS) or self.failure:
            raise RuntimeError(f"the stand-in desktop did not start: {self.failure}")
        self.client = Gio.DBusConnection.new_for_address_sync(address, _BUS_FLAGS, None, None)

    def _serve(self, address, watcher, ready):
        try:
            self.context.push_thread_default()
            self.conn = Gio.DBusConnection.new_for_address_sync(address, _BUS_FLAGS, None, None)
            if watcher:
                info = Gio.DBusNodeInfo.new_for_xml(_WATCHER_XML).interfaces[0]
                self.conn.register_object("/StatusNotifierWatcher", info, self._watcher_call,
                                          self._watcher_property, None)
                self._own("org.kde.StatusNotifierWatcher")
            info = Gio.DBusNodeInfo.new_for_xml(_NOTIFICATIONS_XML).interfaces[0]
            self.conn.register_object("/org/freedesktop/Notifications", info,
                                      self._notify_call, None, None)
            self._own("org.freedesktop.Notifications")
        except Exception as err:  # said by the constructor
            self.failure = err
        ready.set()
        self.loop.run()

    def _own(self, name):
        answer = self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "RequestName",
                                     GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                                     Gio.DBusCallFlags.NONE, 5000, None)
        if answer.unpack()[0] != 1:
            raise RuntimeError(f"{name} is taken")

    def _watcher_call(self, conn, sender, path, interface, method, params, invocation):
        with self.lock:
            self.calls.append(f"{method} {params.unpack()} from {sender}")
        if method == "RegisterStatusNotifierItem":
            item = params.unpack()[0]
            # An item names itself by object path (on the caller's bus name) or bus name.
            target = (sender, item) if item.startswith("/") else (item, "/StatusNotifierItem")
            with self.lock:
                self.items.append(target)
        invocation.return_value(None)

    def _watcher_property(self, conn, sender, path, interface, name):
        with self.lock:
            items = [f"{bus}{path}" for bus, path in self.items]
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}.get(name)

    def _notify_call(self, conn, sender, path, interface, method, params, invocation):
        args = params.unpack()
        with self.lock:
            self.notices.append((args[3], args[4]))
            count = len(self.notices)
        invocation.return_value(GLib.Variant("(u)", (count,)))

    def drop_watcher(self):
        self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "ReleaseName",
                            GLib.Variant("(s)", ("org.kde.StatusNotifierWatcher",)),
                            GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)

    def close(self):
        self.loop.quit()

    def report(self):
        """What the bus holds, for a failure's report: each client's name and whether it
        exports a status notifier item."""
        lines = [f"calls of the watcher: {self.calls}", f"notices: {self.notices}"]
        try:
            names = self.client.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "ListNames", None, None,
                                          Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        except GLib.Error as err:
            return lines + [f"the bus does not answer: {err.message}"]
        for name in names:
            if not name.startswith(":"):
                lines.append(f"name {name}")
                continue
            try:
                xml = self.client.call_sync(name, "/org/ayatana/NotificationItem",
                                            "org.freedesktop.DBus.Introspectable", "Introspect",
                                            None, None, Gio.DBusCallFlags.NONE, 2000,
                                            None).unpack()[0]
                nodes = [node.path for node in Gio.DBusNodeInfo.new_for_xml(xml).nodes]
                lines.append(f"client {name}: items {nodes}")
            except GLib.Error as err:
                lines.append(f"client {name}: {err.message}")
        return lines

    # The item, as a panel reads it.

    def item(self):
        return wait_until("the program's status icon registered with the watcher",
                          lambda: self.items[-1] if self.items else None)

    def properties(self):
        bus, path = self.item()
        answer = self.client.call_sync(bus, path, "org.freedesktop.DBus.Properties", "GetAll",
                                       GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)),
                                       None, Gio.DBusCallFlags.NONE, 5000, None)
        return answer.unpack()[0]

    def layout(self):
        """The menu: a list of (id, label, enabled, children) with children alike."""
        bus, _ = self.item()
        menu = self.properties()["Menu"]
        answer = self.client.call_sync(bus, menu, "com.canonical.dbusmenu", "GetLayout",
                                       GLib.Variant("(iias)", (0, -1, [])), None,
                                       Gio.DBusCallFlags.NONE, 5000, None)

        def entries(children):
            out = []
            for child in children:
                ident, props, grandchildren = child
                if props.get("type") == "separator" or props.get("visible") is False:
                    continue
                out.append((ident, props.get("label", ""), props.get("enabled", True),
                            entries(grandchildren)))
            return out

        return entries(answer.unpack()[1][2])

    def labels(self):
        return [label for _, label, _, _ in self.layout()]

    def click(self, *path):
        """Clicks the entry at `path`: the first label of each level that starts with the
        text given for it, once it is there and enabled. A menu made anew between the read
        and the click (its entries' ids change) is read again, as a panel does on the
        menu's LayoutUpdated."""

        def attempt():
            try:
                self._click(path)
                return True
            except LookupError:
                return False
            except GLib.Error as err:
                if "does not refer to a menu item" in err.message:
                    return False
                raise

        wait_until(f"the menu's entry {' / '.join(path)}, enabled", attempt, step=0.1)

    def _click(self, path):
        entries = self.layout()
        ident = None
        for text in path:
            found = [e for e in entries if e[1].startswith(text) and e[2]]
            if not found:
                raise LookupError(text)
            ident, _, _, entries = found[0]
        bus, _ = self.item()
        menu = self.properties()["Menu"]
        self.client.call_sync(bus, menu, "com.canonical.dbusmenu", "Event",
                              GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)),
                              None, Gio.DBusCallFlags.NONE, 5000, None)

    def menu_shows(self, *labels):
        wait_until(f"the menu showing {labels}",
                   lambda: all(label in self.labels() for label in labels))


class LocalWebApp:
    """The local web app behind the tunnels: answers every request."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(LOCAL_ANSWER)))
                self.end_headers()
                self.wfile.write(LOCAL_ANSWER)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def visible_windows():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", WINDOW_TITLE],
                         capture_output=True, text=True)
    return [int(w) for w in out.stdout.split()]


def close_window(window):
    """What a window manager does for the close button: WM_DELETE_WINDOW."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("no X display")
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def close_the_window():
    windows = wait_until("the window on screen", visible_windows)
    close_window(windows[0])


class World:
    """The service, the local app, a configuration home with a signed-in user and two
    saved tunnels ("demo site" stored as running, "second" as stopped), the private bus
    with the panel's side and, once started, the program."""

    TUNNELS = ["demo site", "second"]

    def __init__(self, args, work, watcher):
        self.args = args
        self.work = work
        self.standin = states.Standin(args.standin, os.path.join(work, "standin.log"))
        self.app = LocalWebApp()
        self.bus = PrivateBus(work)
        self.desktop = Desktop(self.bus.address, watcher)
        template = states.template_database(args.program, self.standin.base, work)
        self.home = os.path.join(work, "home")
        self.db = states.state_file(os.path.join(self.home, "config"))
        states.copy_database(template, self.db)
        states.seed(self.db, ("token", states.API_KEY), self.TUNNELS, self.app.port)
        with sqlite3.connect(self.db) as db:
            db.execute("UPDATE tunnel SET status = ? WHERE name = ?",
                       (states.STATUS_STOPPED, "second"))
        self.env = {"DBUS_SESSION_BUS_ADDRESS": self.bus.address}
        self.opened = os.path.join(work, "opened.txt")
        self._install_browser()
        self.program = None

    def _install_browser(self):
        """The user's default browser: writes down each address it is given."""
        browser = os.path.join(self.work, "browser.sh")
        with open(browser, "w") as f:
            f.write(f'#!/bin/sh\necho "$1" >> {self.opened}\n')
        os.chmod(browser, 0o755)
        applications = os.path.join(self.home, "data", "applications")
        os.makedirs(applications, exist_ok=True)
        with open(os.path.join(applications, "test-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test browser\n"
                    f"Exec={browser} %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        with open(os.path.join(self.home, "config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                    "x-scheme-handler/https=test-browser.desktop\n")

    def opened_addresses(self):
        try:
            with open(self.opened) as f:
                return f.read().split()
        except OSError:
            return []

    def start(self, *args):
        self.program = states.Program(self.args.program, self.home, self.standin.base, True,
                                      os.path.join(self.work, "program.log"), args=args,
                                      env=self.env)
        return self.program

    def launch_again(self, *args):
        """A second launch on the same configuration: it hands over and ends."""
        env = states.program_environment(self.home, self.standin.base, self.env)
        done = subprocess.run([self.args.program, *args], env=env, capture_output=True,
                              timeout=states.REACH_SECONDS)
        if done.returncode != 0:
            raise AssertionError(f"the second launch ended with {done.returncode}: "
                                 f"{done.stderr.decode(errors='replace')}")

    def connected(self):
        """Names of the tunnels connected and forwarding at the service, with their views."""
        return {t["name"]: t for t in self.standin.state()["tunnels"]
                if t["connected"] and t["forwarding"]}

    def stored(self):
        return states.stored(self.db)

    def ended(self):
        status = self.program.wait(END_SECONDS)
        if status is None:
            raise AssertionError(f"the program still runs {END_SECONDS} s after it was asked "
                                 "to end")
        return status

    def close(self):
        if self.program is not None:
            self.program.close()
        self.desktop.close()
        self.bus.close()
        self.app.close()
        self.standin.close()


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def fetch(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", "/", headers={"Host": "tray.test"})
        return conn.getresponse().read()
    finally:
        conn.close()


def clipboard_text():
    Gtk.init_check(None)
    return Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()


def case_tray(world):
    world.start()
    world.desktop.menu_shows("demo site — работает", "second — остановлен")
    props = world.desktop.properties()
    check(props["Title"] == "Vorn: работает 1 туннель", f"tooltip {props['Title']!r}")
    check(props["IconName"].endswith("-running"), f"icon {props['IconName']!r}")
    icon = os.path.join(props["IconThemePath"], props["IconName"] + ".png")
    check(os.path.isfile(icon), f"no icon image at {icon}")
    icons = props["IconThemePath"]
    labels = world.desktop.labels()
    check(labels[-2:] == ["Открыть Vorn", "Выйти"], f"the menu's last entries: {labels}")

    # The menu starts and stops a tunnel through the service.
    world.desktop.click("second —", "Запустить")
    wait_until("the second tunnel connected", lambda: "second" in world.connected())
    world.desktop.menu_shows("second — работает")
    check(world.desktop.properties()["Title"] == "Vorn: работают 2 туннеля", "the tooltip")
    world.desktop.click("second —", "Остановить")
    wait_until("the second tunnel gone from the service",
               lambda: "second" not in world.connected())
    world.desktop.menu_shows("second — остановлен")
    check(world.stored()[0]["second"] == states.STATUS_STOPPED, "second not stored as stopped")

    # The public address goes to the clipboard.
    demo = wait_until("the demo tunnel connected", lambda: world.connected().get("demo site"))
    world.desktop.click("demo site —", "Скопировать адрес")
    wait_until("the public address on the clipboard",
               lambda: clipboard_text() == demo["public_url"], step=0.2)
    world.desktop.click("demo site —", "Открыть в браузере")
    wait_until("the public address opened in the browser",
               lambda: world.opened_addresses() == [demo["public_url"]])

    # Closed, the window goes; the program and its tunnel stay.
    close_the_window()
    wait_until("the window hidden", lambda: not visible_windows())
    check(world.program.alive(), "the program ended with its window")
    check(fetch(demo["public_port"]) == LOCAL_ANSWER, "the public address does not answer")
    wait_until("the notice that the program goes on", lambda: world.desktop.notices)

    # A second launch brings the window back; closed again, it says nothing new.
    world.launch_again()
    wait_until("the window shown again", visible_windows)
    close_the_window()
    wait_until("the window hidden again", lambda: not visible_windows())
    check([n[0] for n in world.desktop.notices] == ["Vorn продолжает работать в фоне…"],
          f"notices: {world.desktop.notices}")

    # Quit from the menu: the program's own end.
    world.desktop.click("Выйти")
    status = world.ended()
    check(status == 0, f"exit status {status}")
    statuses, settings = world.stored()
    check(statuses == {"demo site": states.STATUS_STOPPED, "second": states.STATUS_STOPPED},
          f"stored statuses {statuses}")
    check("token" in settings, "the sign-in is gone")
    wait_until("no tunnel left at the service", lambda: not world.connected())
    check(not os.path.exists(icons), f"the icon's images left behind in {icons}")


def case_host_gone(world):
    world.start()
    world.desktop.menu_shows("demo site — работает")
    close_the_window()
    wait_until("the window hidden", lambda: not visible_windows())
    # The panel goes (a crash, an extension turned off): the window must come back.
    world.desktop.drop_watcher()
    wait_until("the window shown again", visible_windows)
    close_the_window()
    status = world.ended()
    check(status == 0, f"exit status {status}")


def case_no_host(world):
    world.start()
    wait_until("the window on screen", visible_windows)
    wait_until("the program knowing there is no host",
               lambda: "No status icon host shows" in world.program.log())
    # Running, so that the end has a tunnel to stop and store as stopped.
    wait_until("the demo tunnel connected", lambda: "demo site" in world.connected())
    close_the_window()
    status = world.ended()
    check(status == 0, f"exit status {status}")
    check(world.stored()[0]["demo site"] == states.STATUS_STOPPED, "demo site not stopped")


def case_hidden(world):
    world.start("--hidden")
    world.desktop.menu_shows("demo site — работает")
    wait_until("the demo tunnel connected", lambda: "demo site" in world.connected())
    check(not visible_windows(), "a window showed")
    # Another start at log-in finds it running and leaves it behind its icon.
    world.launch_again("--hidden")
    check(not visible_windows(), "a second start without a window showed the window")
    world.desktop.click("Открыть Vorn")
    wait_until("the window shown", visible_windows)
    os.kill(world.program.pid, signal.SIGTERM)
    check(world.ended() == 0, "exit status")


def case_hidden_no_host(world):
    world.start("--hidden")
    wait_until("the window shown without a host", visible_windows)
    os.kill(world.program.pid, signal.SIGTERM)
    check(world.ended() == 0, "exit status")


CASES = {
    "tray": (case_tray, True),
    "no_host": (case_no_host, False),
    "host_gone": (case_host_gone, True),
    "hidden": (case_hidden, True),
    "hidden_no_host": (case_hidden_no_host, False),
}


def run_one(name, args):
    test, watcher = CASES[name]
    work = tempfile.mkdtemp(prefix="vorn-tray-")
    world = None
    try:
        world = World(args, work, watcher)
        test(world)
        report = states.sanitizer_report(world.program.log())
        check(report is None, f"sanitizer report: {report}")
        print(f"PASS {name}", flush=True)
        return True
    except Exception:
        traceback.print_exc()
        if world is not None:
            for line in world.desktop.report():
                print(f"   {line}")
        if world is not None and world.program is not None:
            lines = world.program.log().splitlines()[-40:]
            print("   --- last lines of the program's output")
            for line in lines:
                print(f"   | {line}")
        print(f"FAIL {name}", flush=True)
        return False
    finally:
        if world is not None:
            world.close()
        if args.output:
            os.makedirs(args.output, exist_ok=True)
            for log in ("program.log", "standin.log"):
                if os.path.exists(os.path.join(work, log)):
                    shutil.copyfile(os.path.join(work, log),
                                    os.path.join(args.output, f"{name}.{log}"))
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--standin", required=True)
    parser.add_argument("--output", help="folder for each case's logs")
    parser.add_argument("--case", action="append", choices=sorted(CASES))
    args = parser.parse_args()
    names = args.case or list(CASES)
    failed = [name for name in names if not run_one(name, args)]
    print(f"{len(names) - len(failed)} passed, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
