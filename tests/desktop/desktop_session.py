"""A private desktop for a test: an X server (Xvfb), a session bus, and the stand-ins of a panel
(StatusNotifierWatcher) and a notification server on it. Nothing reaches the user's own display
or bus."""
import json
import os
import queue
import subprocess
import threading
import time

import dbus

WAIT_S = 60.0
POLL_S = 0.05


class LineReader:
    """The lines of a child's output, taken with a time limit."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next(self, timeout=WAIT_S):
        line = self.lines.get(timeout=timeout)
        if line is None:
            raise EOFError("the process ended")
        return line

    def until(self, wanted, timeout=WAIT_S):
        """Lines up to and including the first that `wanted` accepts."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            line = self.next(max(0.0, deadline - time.monotonic()))
            seen.append(line)
            if wanted(line):
                return seen


class DesktopSession:
    def __init__(self, tools_dir, workdir):
        self.tools_dir = tools_dir
        self.workdir = workdir
        self.children = []
        self.env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "ZELTO_UI", "ZELTO_UI_CONTROL"):
            self.env.pop(name, None)

    def __enter__(self):
        xvfb = self._start(["Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"])
        self.env["DISPLAY"] = ":" + LineReader(xvfb.stdout).next()
        bus = self._start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stderr=subprocess.DEVNULL)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = LineReader(bus.stdout).next()
        for script, ready in (("sni_watcher.py", "watching"), ("notification_server.py", "serving")):
            child = self._start(["/usr/bin/python3", os.path.join(self.tools_dir, script)])
            assert LineReader(child.stdout).next() == ready
        self.env["ZELTO_ROOT"] = self.workdir
        self.env["ZELTO_UI_TRACE"] = os.path.join(self.workdir, "ui.trace")
        self.bus = dbus.bus.BusConnection(self.env["DBUS_SESSION_BUS_ADDRESS"])
        return self

    def __exit__(self, *exc):
        self.bus.close()
        for child in reversed(self.children):
            child.terminate()
            child.wait()
            child.stdout.close()

    def _start(self, argv, **kwargs):
        child = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, env=self.env, **kwargs)
        self.children.append(child)
        return child

    def watcher(self):
        return dbus.Interface(self.bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                              "org.norvex.Test")

    def notifications(self):
        server = self.bus.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
        return json.loads(dbus.Interface(server, "org.norvex.Test").Seen())

    def click(self, watcher, item, find):
        """Clicks, as the panel does, the menu item that `find` picks from the item's layout (its
        id, or None while not there). The program rebuilds its menu at any time, so an id read
        may be gone when clicked: then the layout is read again."""
        deadline = time.monotonic() + WAIT_S
        while True:
            menu_id = find(json.loads(watcher.Item(item))["layout"])
            if menu_id is not None:
                try:
                    watcher.Click(item, menu_id)
                    return
                except dbus.exceptions.DBusException as e:
                    if "does not refer to a menu item" not in str(e) or time.monotonic() > deadline:
                        raise
            elif time.monotonic() > deadline:
                raise AssertionError("no such menu item")
            time.sleep(POLL_S)

    def wait_for(self, probe, timeout=WAIT_S):
        """Polls `probe` until it returns something true; that value."""
        deadline = time.monotonic() + timeout
        while True:
            value = probe()
            if value or time.monotonic() > deadline:
                return value
            time.sleep(POLL_S)


class Driver:
    """tests/desktop/tray_driver.cpp, driven line by line."""

    def __init__(self, path, env):
        self.process = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.out = LineReader(self.process.stdout)
        assert self.out.next() == "ready"

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def close(self):
        self.send("quit")
        self.out.until(lambda line: line == "bye")
        self.process.stdin.close()
        assert self.process.wait(timeout=10) == 0
        self.process.stdout.close()
