"""The whole norvex program on a private desktop: its tray menu worked through a panel, its boxes
and dialogs through the accessibility interface, as a user would.

Usage: norvex_desktop_test.py NORVEX TOOLS_DIR"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from desktop_session import DesktopSession

NORVEX = None
TOOLS_DIR = None

CAPTION = "Corvala Zelto Vevivuzir"
LOG_NAME = "AppData/Local/corvala/Corvala Zelto Vevivuzir/corvala_Zelto_log.txt"
REG_HEADER = "Windows Registry Editor Version 5.00\n\n[%s\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n"
BUS_NODE = "InterfaceClass={D35F7840-6A0C-11D2-B841-00C04FAD5171}\nHardwareID=root\\usbipenum\n"
CODE = "ABCD2345"
SCREEN = (1024, 768)  # the private X server's, desktop_session.py
# A dialog of 250 x 85 dialog units is about three times as wide as high, whatever the font.
WIDTH_PER_HEIGHT = (2.0, 4.0)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Norvex:
    """One run of the program in a machine folder of its own, in a network namespace with only
    loopback, on the session's display and bus."""

    def __init__(self, session, machine_lines=""):
        self.session = session
        work = session.workdir
        self.root = os.path.join(work, "machine")
        self.home = os.path.join(work, "home")
        write(os.path.join(self.root, "run/corvala/devices/ROOT_SYSTEM_0001/node"), BUS_NODE)
        write(os.path.join(self.root, "etc/corvala/machine.reg"), REG_HEADER % "HKEY_LOCAL_MACHINE" + machine_lines + "\n")
        write(self.user_reg, REG_HEADER % "HKEY_CURRENT_USER" + "\n")
        env = dict(session.env)
        env.update(ZELTO_ROOT=self.root, HOME=self.home, LOCALAPPDATA=os.path.join(self.home, "AppData/Local"),
                   ZELTO_TIME_SCALE="", ZELTO_FAULTS="")
        self.process = subprocess.Popen(
            ["/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", 'ip link set lo up && exec "$0" "$@"', NORVEX],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not self.session.wait_for(lambda: "SESSION SEQUENCE 1" in self.log()):
            raise AssertionError("norvex did not start:\n" + self.log())

    @property
    def user_reg(self):
        return os.path.join(self.home, ".config/corvala/user.reg")

    def log(self):
        return read(os.path.join(self.home, LOG_NAME))

    def trace(self):
        return read(self.session.env["ZELTO_UI_TRACE"])

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=30)


class NorvexDesktopTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.session = DesktopSession(TOOLS_DIR, self.work.name).__enter__()
        self.addCleanup(self.session.__exit__, None, None, None)
        self.watcher = self.session.watcher()

    def start(self, machine_lines=""):
        self.norvex = Norvex(self.session, machine_lines)
        self.addCleanup(self.norvex.stop)
        items = self.session.wait_for(lambda: list(self.watcher.Items()))
        self.assertEqual(len(items), 1, "the icon registers with the panel")
        self.item = str(items[0])

    def test_a_setting_asks_for_no_desktop_front_end(self):
        self.norvex = Norvex(self.session, '"UI_HEADLESS"=dword:00000001\n')
        self.addCleanup(self.norvex.stop)
        self.assertTrue(self.trace_has('"event":"tray_add"'), self.norvex.trace())
        self.assertIn('{"event":"ui_backend","name":"headless","reason":"asked for by the settings"}',
                      self.norvex.trace())
        self.assertEqual(list(self.watcher.Items()), [], "no icon reaches the panel")
        self.assertEqual(self.norvex.stop(), 0)

    def choose(self, label):
        """Clicks `label` in the tray menu as the panel shows it."""
        self.session.click(self.watcher, self.item, lambda layout: self._find(layout, label))

    def _find(self, node, label):
        for child in node["children"]:
            if child["props"].get("label") == label and child["props"].get("enabled", True):
                return child["id"]
            found = self._find(child, label)
            if found is not None:
                return found
        return None

    def dialog(self, title, *steps):
        """The dialog's controls before and after each step, read through AT-SPI."""
        run = subprocess.run(["/usr/bin/python3", os.path.join(TOOLS_DIR, "atspi_dialog.py"), "norvex", title]
                             + list(steps), env=self.session.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr + self.norvex.trace())
        return [json.loads(line) for line in run.stdout.splitlines()]

    def assert_placed(self, extents, near_tray):
        """Near the tray: at three quarters of the free space in each direction, toward the bottom
        right corner; centred otherwise."""
        x, y, width, height = extents
        self.assertTrue(WIDTH_PER_HEIGHT[0] <= width / height <= WIDTH_PER_HEIGHT[1], extents)
        free_x, free_y = SCREEN[0] - width, SCREEN[1] - height
        if near_tray:
            self.assertEqual((x, y), (free_x - free_x // 4, free_y - free_y // 4))
        else:
            self.assertLessEqual(abs(x - free_x // 2), 1, extents)
            self.assertLessEqual(abs(y - free_y // 2), 1, extents)

    def trace_has(self, text):
        return self.session.wait_for(lambda: text in self.norvex.trace())

    def test_pairing_code_typed_and_paired_is_stored_and_never_logged(self):
        self.start()
        self.choose("Pair with Phone")
        seen = self.dialog(CAPTION, "type:0=ABCD", "check:Auto Mode", "check:Auto Mode",
                           "type:0=" + CODE + "XYZ", "press:Pair")
        opened, short, automatic, manual, full, _ = seen
        self.assertEqual(opened["labels"], ["Enter the Pairing Code", "To obtain the pairing code, Select "
                                            "'Settings > Features > Zelto PC Pairing' on your phone."])
        self.assertEqual(opened["texts"], [{"text": "", "enabled": True}])
        self.assert_placed(opened["extents"], near_tray=True)
        self.assertEqual(opened["checks"], [{"name": "Auto Mode", "enabled": True, "checked": False}])
        self.assertEqual(opened["buttons"], [{"name": "Pair", "enabled": False}, {"name": "Cancel", "enabled": True}])
        # Pair is enabled exactly when the field holds eight characters, or Auto Mode is checked.
        self.assertEqual(short["buttons"][0], {"name": "Pair", "enabled": False})
        self.assertEqual(automatic["texts"], [{"text": "ABCD", "enabled": False}])
        self.assertEqual(automatic["buttons"][0], {"name": "Pair", "enabled": True})
        self.assertEqual(manual["texts"], [{"text": "ABCD", "enabled": True}])
        self.assertEqual(manual["buttons"][0], {"name": "Pair", "enabled": False})
        self.assertEqual(full["texts"], [{"text": CODE, "enabled": True}], "the field takes eight at most")
        self.assertEqual(full["buttons"][0], {"name": "Pair", "enabled": True})

        self.assertTrue(self.trace_has('"event":"dialog_close"'), self.norvex.trace())
        self.assertIn('"code":"1"', self.norvex.trace())
        user = read(self.norvex.user_reg)
        self.assertIn('"Paircode"="%s"' % CODE, user)
        self.assertIn('"PairMode"="Manual"', user)
        self.assertEqual(self.norvex.stop(), 0)
        self.assertNotIn(CODE, self.norvex.log(), "the code is never logged")
        self.assertNotIn(CODE, self.norvex.trace(), "nor traced")

    def test_ip_pairing_dialog_shows_the_last_address_and_pair_is_always_enabled(self):
        self.start('"IP_PAIRING_EN"=dword:00000001\n')
        self.choose("Pair with Phone")
        opened, typed, refused, _ = self.dialog(CAPTION, "type:0=192", "type:3=x", "press:Cancel")
        self.assertEqual(opened["labels"][0], "Enter the IP Address of the Tavix Phone")
        self.assertEqual([t["text"] for t in opened["texts"]], ["0", "0", "0", "0"])
        self.assert_placed(opened["extents"], near_tray=True)
        self.assertEqual(opened["buttons"], [{"name": "Pair", "enabled": True}, {"name": "Cancel", "enabled": True}])
        self.assertEqual([t["text"] for t in typed["texts"]], ["192", "0", "0", "0"])
        self.assertEqual([t["text"] for t in refused["texts"]], ["192", "0", "0", "0"], "only digits are taken")
        self.assertTrue(self.trace_has('"code":"2"'), self.norvex.trace())

        # A cancelled address is not kept.
        self.choose("Pair with Phone")
        reopened, _, _, _, _ = self.dialog(CAPTION, "type:0=192", "type:2=2", "type:3=7", "press:Pair")
        self.assertEqual([t["text"] for t in reopened["texts"]], ["0", "0", "0", "0"])
        self.assertTrue(self.session.wait_for(lambda: "Entered ipAddress" in self.norvex.log()), self.norvex.log())
        self.assertIn("(192.0.2.7)", self.norvex.log())
        self.choose("Pair with Phone")
        again, _ = self.dialog(CAPTION, "press:Cancel")
        self.assertEqual([t["text"] for t in again["texts"]], ["192", "0", "2", "7"], "the last address comes back")

    def test_about_dialog_shows_its_texts_and_ok_ends_it(self):
        self.start()
        self.choose("About Corvala Zelto")
        opened, _ = self.dialog("About " + CAPTION, "press:OK")
        self.assertEqual(opened["labels"], ["Corvala Zelto Vevivuzir Version 4.4.0.0",
                                            "Nervo Version Supported: 5.8.0 and above"])
        self.assertEqual(opened["buttons"], [{"name": "OK", "enabled": True}])
        self.assert_placed(opened["extents"], near_tray=False)
        self.assertTrue(self.trace_has('"code":"1"'), self.norvex.trace())

    def test_exit_from_the_panel_answered_yes_ends_the_program(self):
        self.start()
        self.choose("Exit")
        press = subprocess.run(["/usr/bin/python3", os.path.join(TOOLS_DIR, "atspi_press.py"), "norvex", "Yes"],
                               env=self.session.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(press.returncode, 0, press.stderr)
        self.assertIn("Do you want to really exit Corvala Zelto Application?", json.loads(press.stdout)["labels"])
        self.assertEqual(self.norvex.process.wait(timeout=30), 0)
        log = self.norvex.log()
        self.assertIn("Exit (Y)", log)
        self.assertIn("Cleared thread handles and events", log, "the supervisor ends the ordinary way")


if __name__ == "__main__":
    NORVEX, TOOLS_DIR = sys.argv[1], sys.argv[2]
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    unittest.main(argv=sys.argv[:1])
