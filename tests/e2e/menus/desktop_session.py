"""A private desktop session for the application under Xvfb.

Two dbus-daemons stand in for the system and the session bus; python3-dbusmock
plays logind (with one session) and org.freedesktop.ScreenSaver; this module
plays the StatusNotifierWatcher and reads the status item's menu over dbusmenu;
python3-xlib watches the windows. Every wait is bounded.
"""

import os
import shutil
import subprocess
import sys
import threading
import time

from gi.repository import Gio, GLib
from Xlib import X, display as xdisplay

PYTHON = "/usr/bin/python3"
SESSION_ID = "c1"
LOGIN = "org.freedesktop.login1"
MANAGER_PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
SESSION_PATH = "/org/freedesktop/login1/session/" + SESSION_ID
MOCK = "org.freedesktop.DBus.Mock"
SCREEN_SAVER = "org.freedesktop.ScreenSaver"
WATCHER = "org.kde.StatusNotifierWatcher"
DBUSMENU = "com.canonical.dbusmenu"

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def wait_until(predicate, seconds, step=0.02):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def start_bus():
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    address = daemon.stdout.readline().strip()
    check(address, "dbus-daemon gave no address")
    return daemon, address


def connect(address):
    return Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)


def call(bus, name, path, interface, method, args=None, reply=None, timeout=5000):
    return bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, timeout, None)


def has_owner(bus, name):
    return call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                GLib.Variant("(s)", (name,)), "(b)").unpack()[0]


class Watcher:
    """The StatusNotifierWatcher on its own thread and main context."""

    def __init__(self, address):
        self.items = []  # (bus name, object path) of each registration
        self._ready = threading.Event()
        self._address = address
        self._loop = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        check(self._ready.wait(10), "the watcher did not start")

    def _run(self):
        context = GLib.MainContext()
        context.push_thread_default()
        self._loop = GLib.MainLoop(context)
        bus = connect(self._address)
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)

        def method(connection, sender, path, interface, name, params, invocation):
            if name == "RegisterStatusNotifierItem":
                service = params.unpack()[0]
                self.items.append((sender, service) if service.startswith("/") else (service, "/StatusNotifierItem"))
            invocation.return_value(None)

        def get_property(connection, sender, path, interface, name):
            if name == "RegisteredStatusNotifierItems":
                return GLib.Variant("as", [a + b for a, b in self.items])
            if name == "IsStatusNotifierHostRegistered":
                return GLib.Variant("b", True)
            return GLib.Variant("i", 0)

        bus.register_object("/StatusNotifierWatcher", node.interfaces[0], method, get_property, None)
        call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
             GLib.Variant("(su)", (WATCHER, 4)), "(u)")
        self._ready.set()
        self._loop.run()

    def stop(self):
        if self._loop:
            self._loop.get_context().invoke_full(GLib.PRIORITY_DEFAULT, self._loop.quit)


class Session:
    """The buses, the mocks, the watcher and a connection of the driver's own."""

    def __init__(self):
        self.processes = []
        system, self.system_address = start_bus()
        session, self.session_address = start_bus()
        self.processes += [system, session]
        self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.system_address,
                        DBUS_SESSION_BUS_ADDRESS=self.session_address, XDG_SESSION_ID=SESSION_ID)
        self.system = connect(self.system_address)
        self.session = connect(self.session_address)
        self._mock(["--template", "logind"], self.system, LOGIN)
        call(self.system, LOGIN, MANAGER_PATH, MOCK, "AddSession",
             GLib.Variant("(ssusb)", (SESSION_ID, "seat0", os.getuid(), "tester", True)), "(s)")
        self._mock([SCREEN_SAVER, "/org/freedesktop/ScreenSaver", SCREEN_SAVER], self.session, SCREEN_SAVER)
        self.watcher = Watcher(self.session_address)
        self.x = xdisplay.Display()
        self.x.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self._net_wm_name = self.x.intern_atom("_NET_WM_NAME")
        self._utf8 = self.x.intern_atom("UTF8_STRING")

    def _mock(self, args, bus, name):
        self.processes.append(subprocess.Popen([PYTHON, "-m", "dbusmock"] + args, env=self.env_for_mocks(),
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        check(wait_until(lambda: has_owner(bus, name), 15), name + " did not start")

    def env_for_mocks(self):
        return dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.system_address,
                    DBUS_SESSION_BUS_ADDRESS=self.session_address)

    def close(self):
        self.watcher.stop()
        for process in reversed(self.processes):
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()

    # ---- logind and the screen saver ----

    def emit(self, bus, name, path, interface, signal, signature, values):
        args = GLib.Variant("(sssav)", (interface, signal, signature,
                                         [GLib.Variant(signature[i], v) for i, v in enumerate(values)]))
        call(bus, name, path, MOCK, "EmitSignal", args)

    def prepare_for_sleep(self, sleeping):
        self.emit(self.system, LOGIN, MANAGER_PATH, MANAGER, "PrepareForSleep", "b", [sleeping])

    def lock(self, locked):
        call(self.system, LOGIN, SESSION_PATH, "org.freedesktop.login1.Session", "Lock" if locked else "Unlock")

    def inhibitors(self):
        return call(self.system, LOGIN, MANAGER_PATH, MANAGER, "ListInhibitors", None, "(a(ssssuu))").unpack()[0]

    def xset(self, *args):
        subprocess.run(["xset"] + list(args), check=True)

    # ---- the status item over dbusmenu ----

    def item(self, seconds=20):
        check(wait_until(lambda: self.watcher.items, seconds), "no status item registered")
        return self.watcher.items[-1]

    def item_property(self, name):
        bus_name, path = self.item()
        return call(self.session, bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)").unpack()[0]

    def menu(self):
        name, path = self.item()
        menu_path = call(self.session, name, path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)").unpack()[0]
        return name, menu_path

    def menu_entries(self):
        """(id, label or "-") of the menu's top entries."""
        name, path = self.menu()
        _, (root_id, _, children) = call(self.session, name, path, DBUSMENU, "GetLayout",
                                         GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
        entries = []
        for child in children:
            item_id, props, _ = child
            entries.append((item_id, "-" if props.get("type") == "separator" else props.get("label", "")))
        return entries

    def click(self, label):
        name, path = self.menu()
        ids = [i for i, text in self.menu_entries() if text == label]
        check(ids, "no menu entry " + label)
        call(self.session, name, path, DBUSMENU, "Event",
             GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("i", 0), int(time.time()) & 0xffffffff)))

    # ---- windows ----

    def _name(self, window):
        try:
            prop = window.get_full_property(self._net_wm_name, self._utf8)
            if prop:
                value = prop.value
                return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)
            return window.get_wm_name() or ""
        except Exception:  # the window went away meanwhile
            return ""

    def mapped(self, title):
        """Ids of the viewable top-level windows of that title."""
        found = []
        for window in self.x.screen().root.query_tree().children:
            try:
                if window.get_attributes().map_state == X.IsViewable and self._name(window) == title:
                    found.append(window.id)
            except Exception:
                pass
        return found

    def drain(self):
        while self.x.pending_events():
            self.x.next_event()

    def time_to_map(self, title, action, seconds):
        """Seconds from `action` until a window of that title maps, or None."""
        self.drain()
        start = time.monotonic()
        action()
        deadline = start + seconds
        while time.monotonic() < deadline:
            if not self.x.pending_events():
                time.sleep(0.0005)
                continue
            event = self.x.next_event()
            if event.type == X.MapNotify and self._name(event.window) == title:
                return time.monotonic() - start
        return None

    def wait_unmapped(self, title, seconds):
        return wait_until(lambda: not self.mapped(title), seconds)

    def key(self, window_id, keys):
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window_id)], check=True, timeout=10)
        subprocess.run(["xdotool", "key", "--clearmodifiers", keys], check=True, timeout=10)


def log(text):
    print(text, flush=True)
    sys.stdout.flush()


def tool_available(name):
    return shutil.which(name) is not None
