"""A private desktop for a test: an X server (Xvfb), a session bus, and on it either the stand-ins
of a panel (StatusNotifierWatcher) and a notification server, or a real panel (xfce4-panel with
only its status tray, along the bottom of the screen) and a real notification daemon (dunst).
Nothing reaches the user's own display, bus or settings."""
import json
import os
import queue
import re
import subprocess
import threading
import time

import dbus

WAIT_S = 60.0
POLL_S = 0.05

# The real panel's settings (its xfconf channel): one panel along the bottom holding only the
# status tray, which is also the desktop's StatusNotifierWatcher.
PANEL_CHANNEL = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=8;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="icon-size" type="uint" value="24"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""
PANEL_CHANNEL_PATH = "xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml"
# The panel's window, and the tray's: its plugin runs in a process of its own.
PANEL_APP = "xfce4-panel"
TRAY_APP = "wrapper-2.0"
TINY = 10  # pixels: windows that programs keep for themselves, never shown
# A window in `xwininfo -tree`: its name, size, place in its parent and place on the screen.
WINDOW_LINE = re.compile(r'0x[0-9a-f]+ "([^"]*)": \(.*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)')
WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"
LEFT, RIGHT = 1, 3  # mouse buttons


def inside(box, outer):
    x, y, width, height = box
    ox, oy, owidth, oheight = outer
    return ox <= x and oy <= y and x + width <= ox + owidth and y + height <= oy + oheight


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
    def __init__(self, tools_dir, workdir, real_panel=False):
        self.tools_dir = tools_dir
        self.workdir = workdir
        self.real_panel = real_panel
        self.children = []
        self.env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "ZELTO_UI", "ZELTO_UI_CONTROL",
                     "NO_AT_BRIDGE", "SESSION_MANAGER"):
            self.env.pop(name, None)

    def __enter__(self):
        xvfb = self._start(["Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"])
        self.env["DISPLAY"] = ":" + LineReader(xvfb.stdout).next()
        if self.real_panel:
            # Before the bus starts: the programs it starts on demand (the panel's settings
            # daemon) read and write their settings there.
            for name in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"):
                self.env[name] = os.path.join(self.workdir, "desktop", name.lower())
            channel = os.path.join(self.env["XDG_CONFIG_HOME"], PANEL_CHANNEL_PATH)
            os.makedirs(os.path.dirname(channel))
            with open(channel, "w") as f:
                f.write(PANEL_CHANNEL)
        bus = self._start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stderr=subprocess.DEVNULL)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = LineReader(bus.stdout).next()
        self.bus = dbus.bus.BusConnection(self.env["DBUS_SESSION_BUS_ADDRESS"])
        if self.real_panel:
            self._start_real_desktop()
        else:
            for script, ready in (("sni_watcher.py", "watching"), ("notification_server.py", "serving")):
                child = self._start(["/usr/bin/python3", os.path.join(self.tools_dir, script)])
                assert LineReader(child.stdout).next() == ready
        self.env["ZELTO_ROOT"] = self.workdir
        self.env["ZELTO_UI_TRACE"] = os.path.join(self.workdir, "ui.trace")
        return self

    def _start_real_desktop(self):
        # The menus' watcher first: the tray's process learns at its start who listens.
        self.menu_watch = self._start(["/usr/bin/python3", os.path.join(self.tools_dir, "atspi_menus.py")],
                                      stdin=subprocess.PIPE)
        self.menus = LineReader(self.menu_watch.stdout)
        assert self.menus.next() == "watching"
        # What the programs answer on the bus: when the panel has a program's menu.
        monitor = self._start(["dbus-monitor", "--session", "type='method_return'"], stderr=subprocess.DEVNULL)
        self.replies = LineReader(monitor.stdout)
        log = open(os.path.join(self.workdir, "desktop", "desktop.log"), "w")
        # No window manager runs here; the panel would wait for one.
        self._start(["xfce4-panel", "--disable-wm-check"], stdout=log, stderr=log)
        self._start(["dunst"], stdout=log, stderr=log)
        log.close()
        for name in (WATCHER, NOTIFICATIONS):
            if not self.wait_for(lambda: self.bus.name_has_owner(name)):
                raise AssertionError("%s did not appear on the bus" % name)

    def __exit__(self, *exc):
        if hasattr(self, "bus"):
            self.bus.close()
        for child in reversed(self.children):
            child.terminate()
            child.wait()
            for stream in (child.stdin, child.stdout):
                if stream is not None:
                    stream.close()

    def _start(self, argv, stdout=subprocess.PIPE, **kwargs):
        child = subprocess.Popen(argv, stdout=stdout, text=True, env=self.env, **kwargs)
        self.children.append(child)
        return child

    def windows(self):
        """Every window of the X server: (name, [x, y, width, height] on the screen)."""
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env, capture_output=True, text=True,
                              timeout=WAIT_S, check=True).stdout
        return [(name, [int(x), int(y), int(width), int(height)])
                for name, width, height, x, y in WINDOW_LINE.findall(tree)]

    def panel_tray(self):
        """The extents of the real panel's tray once it shows an icon. The tray is a window of
        its own, embedded in the panel's; an empty tray is one pixel wide."""
        def tray():
            windows = self.windows()
            panels = [box for name, box in windows if name == PANEL_APP and box[2] > TINY]
            trays = [box for name, box in windows if name == TRAY_APP and box[2] > 1
                     and any(inside(box, panel) for panel in panels)]
            return trays[0] if trays else None

        found = self.wait_for(tray)
        if found is None:
            raise AssertionError("the panel shows no icon")
        return found

    def panel_has_menu(self, label):
        """Waits until the real panel got a menu holding `label` and took it in: the menu's
        layout went to it, and then a call of its own went through its main loop, which took in
        the layout before. A click on the icon before that shows the panel's own menu."""
        self.replies.until(lambda line: ('"%s"' % label) in line)
        watcher = self.bus.get_object(WATCHER, "/StatusNotifierWatcher")
        watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=dbus.PROPERTIES_IFACE)

    def menu_event(self, timeout=WAIT_S):
        """The next menu event of the real panel's tray (atspi_panel.py menus), None after `timeout`."""
        try:
            return json.loads(self.menus.next(timeout))
        except queue.Empty:
            return None

    def menu_now(self):
        """The items of the open menu as they are now (positions included), None when none is open."""
        self.menu_watch.stdin.write("read\n")
        self.menu_watch.stdin.flush()
        while True:
            event = self.menu_event()
            if event is None:
                raise AssertionError("the menus' watcher does not answer")
            if event["event"] == "now":
                return event["items"]

    def click_at(self, extents, button):
        """Moves the mouse to the middle of `extents` and clicks `button`, as a user does."""
        x, y, width, height = extents
        subprocess.run(["xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", str(button)],
                       env=self.env, check=True, timeout=WAIT_S)

    def key(self, name):
        subprocess.run(["xdotool", "key", name], env=self.env, check=True, timeout=WAIT_S)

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
