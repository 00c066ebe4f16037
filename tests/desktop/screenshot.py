"""Takes the README's pictures of the desktop front end on a private X server: the tray menu as a
panel shows it (drawn from what the program exports over dbusmenu), the exit question and the
pairing-code dialog.

Usage: screenshot.py DRIVER TOOLS_DIR MENU.png BOX.png DIALOG.png"""
import os
import subprocess
import sys
import tempfile
import time

from desktop_session import DesktopSession, Driver

SETTLE_S = 1.5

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


def grab(session, out):
    time.sleep(SETTLE_S)
    subprocess.run(["/usr/bin/python3", "-c", GRAB, out], env=session.env, check=True)


def main(driver_path, tools_dir, menu_png, box_png, dialog_png):
    with tempfile.TemporaryDirectory() as work, DesktopSession(tools_dir, work) as session:
        driver = Driver(driver_path, session.env)
        # Paired in Zelto mode, manual pairing, the web configuration received: every item shows.
        driver.send("state\t9\t2\t1\t1\t192.0.2.9\t134\tCorvala Zelto Vevivuzir - Zelto Mode")
        watcher = session.watcher()
        session.wait_for(lambda: list(watcher.Items()))
        session.wait_for(lambda: "Zelto Status" in watcher.Item(watcher.Items()[0]))
        view = subprocess.Popen(["/usr/bin/python3", os.path.join(tools_dir, "panel_menu_view.py")], env=session.env)
        grab(session, menu_png)
        view.kill()
        view.wait()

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
