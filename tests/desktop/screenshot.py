"""Takes the README's pictures of the desktop front end on a private X server: the tray menu open
in a real panel (xfce4-panel's status tray, clicked as a user does), the exit question and the
pairing-code dialog.

Usage: screenshot.py DRIVER TOOLS_DIR MENU.png BOX.png DIALOG.png"""
import os
import subprocess
import sys
import tempfile
import time

from desktop_session import DesktopSession, Driver

SETTLE_S = 1.5
SCREEN_HEIGHT = 768  # the private X server's, desktop_session.py

# The screen's windows, cut to the area they cover, as PNG (run with the private DISPLAY).
GRAB = """
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
Gdk.init([])
root = Gdk.get_default_root_window()
screen = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
data, stride, channels = screen.get_pixels(), screen.get_rowstride(), screen.get_n_channels()
rows, left, right = [], screen.get_width(), 0
for y in range(screen.get_height()):
    row = data[y * stride:y * stride + screen.get_width() * channels]
    if row.strip(b"\\0"):
        rows.append(y)
        left = min(left, (len(row) - len(row.lstrip(b"\\0"))) // channels)
        right = max(right, (len(row.rstrip(b"\\0")) + channels - 1) // channels)
screen.new_subpixbuf(left, rows[0], right - left, rows[-1] + 1 - rows[0]).savev(sys.argv[1], "png", [], [])
"""


# A part of the screen as PNG: x, y, width, height after the file's name.
GRAB_AREA = """
import sys
import gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
Gdk.init([])
x, y, width, height = (int(v) for v in sys.argv[2:6])
Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, width, height).savev(sys.argv[1], "png", [], [])
"""
MARGIN = 8  # pixels of the panel around the menu and the icon


def grab(session, out):
    time.sleep(SETTLE_S)
    subprocess.run(["/usr/bin/python3", "-c", GRAB, out], env=session.env, check=True)


def real_panel_menu(driver_path, tools_dir, menu_png):
    """The tray menu open in the real panel, with the icon it belongs to."""
    with tempfile.TemporaryDirectory() as work, DesktopSession(tools_dir, work, real_panel=True) as session:
        driver = Driver(driver_path, session.env)
        # Paired in Zelto mode, manual pairing, the web configuration received: every item shows.
        driver.send("state\t9\t2\t1\t1\t192.0.2.9\t134\tCorvala Zelto Vevivuzir - Zelto Mode")
        session.panel_has_menu("Zelto Mode")
        tray = session.panel_tray()
        session.click_at(tray, 3)
        items = None
        while not items or len(items) < 6:
            event = session.menu_event()
            assert event is not None and event["event"] in ("shown", "changed"), event
            items = event["items"]
        boxes = [item["extents"] for item in session.menu_now() if item["extents"][3] > 0] + [tray]
        left = max(0, min(b[0] for b in boxes) - MARGIN)
        top = max(0, min(b[1] for b in boxes) - MARGIN)
        right = max(b[0] + b[2] for b in boxes) + MARGIN
        bottom = min(SCREEN_HEIGHT, max(b[1] + b[3] for b in boxes) + MARGIN)
        time.sleep(SETTLE_S)
        subprocess.run(["/usr/bin/python3", "-c", GRAB_AREA, menu_png, str(left), str(top), str(right - left),
                        str(bottom - top)], env=session.env, check=True)
        driver.process.kill()
        driver.process.wait()
        driver.process.stdin.close()
        driver.process.stdout.close()


def main(driver_path, tools_dir, menu_png, box_png, dialog_png):
    real_panel_menu(driver_path, tools_dir, menu_png)
    with tempfile.TemporaryDirectory() as work, DesktopSession(tools_dir, work) as session:
        driver = Driver(driver_path, session.env)
        driver.send("box\tyesno\tCorvala Zelto\tDo you want to really exit Corvala Zelto Application?")
        grab(session, box_png)
        press = subprocess.run(["/usr/bin/python3", os.path.join(tools_dir, "atspi_press.py"),
                                os.path.basename(driver_path), "No"], env=session.env, capture_output=True)
        assert press.returncode == 0, press.stderr
        driver.out.until(lambda line: line.startswith("box "))

        driver.send("dialog\tpaircode")
        grab(session, dialog_png)
        driver.process.kill()
        driver.process.wait()
        driver.process.stdin.close()
        driver.process.stdout.close()


if __name__ == "__main__":
    main(*sys.argv[1:6])
