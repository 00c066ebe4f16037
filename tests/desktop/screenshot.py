"""Takes the README's picture of the desktop front end: an exit question on a private X server.

Usage: screenshot.py DRIVER TOOLS_DIR OUT.png"""
import os
import subprocess
import sys
import tempfile
import time

from desktop_session import DesktopSession, LineReader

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


def main(driver, tools_dir, out):
    with tempfile.TemporaryDirectory() as work, DesktopSession(tools_dir, work) as session:
        child = subprocess.Popen([driver], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=session.env)
        lines = LineReader(child.stdout)
        assert lines.next() == "ready"
        child.stdin.write("box\tyesno\tCorvala Zelto\tDo you want to really exit Corvala Zelto Application?\n")
        child.stdin.flush()
        time.sleep(SETTLE_S)
        subprocess.run(["/usr/bin/python3", "-c", GRAB, out], env=session.env, check=True)
        child.kill()
        child.wait()
        child.stdout.close()


if __name__ == "__main__":
    main(*sys.argv[1:4])
