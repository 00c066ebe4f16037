"""The tray icon in a real panel: xfce4-panel's status tray, with dunst as the notification
daemon, on a private desktop. The icon and the menu's items are clicked with the mouse as a user
clicks them; what the panel shows is read through the accessibility interface.

Usage: xfce_panel_test.py DRIVER NORVEX TOOLS_DIR"""
import os
import subprocess
import sys
import tempfile
import unittest

import norvex_desktop_test
from desktop_session import LEFT, RIGHT, DesktopSession, Driver, inside
from tray_states import STATE_TABLE, headless_menus, state_command

DRIVER = None
TOOLS_DIR = None

IDM_TRAY_ABOUT = 0x8001
IDM_TRAY_WEB_UI = 0x8004
NOT_PAIRED, PAIRED_NO_WEB, ZELTO_MODE = STATE_TABLE[0], STATE_TABLE[3], STATE_TABLE[6]
CAPTION = "Corvala Zelto Vevivuzir"
SCREEN_BOX = [0, 0] + list(norvex_desktop_test.SCREEN)


def as_menu(items):
    """The panel's menu items, read through AT-SPI, in the form the headless trace gives."""
    out = []
    for item in items:
        if item["role"] == "separator":
            out.append({"type": "separator"})
            continue
        entry = {"type": "submenu" if "items" in item else "command", "text": item["name"],
                 "enabled": item["enabled"], "checked": item["checked"]}
        if "items" in item:
            entry["items"] = as_menu(item["items"])
        out.append(entry)
    return out


def find(items, text):
    return next((item for item in items if item.get("name") == text), None)


class PanelTestCase(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.session = DesktopSession(TOOLS_DIR, self.work.name, real_panel=True)
        self.addCleanup(self.session.__exit__, None, None, None)
        self.session.__enter__()

    def open_menu(self):
        """Right-clicks the icon (the tray holds no other); the items of the menu that the panel
        then shows."""
        self.session.click_at(self.session.panel_tray(), RIGHT)
        event = self.session.menu_event()
        # On a busy machine the watcher may still be reporting changes it saw before this menu was
        # shown (the last menu's, or this one's as it is filled): the click's answer is the next
        # menu shown.
        while event is not None and event["event"] == "changed":
            event = self.session.menu_event()
        self.assertIsNotNone(event, "the panel shows no menu after a click on the icon; the windows: %s"
                             % self.session.windows())
        self.assertEqual(event["event"], "shown")
        return event["items"]

    def menu_when(self, items, accepts):
        """The open menu's items once `accepts` takes them (it changes while open)."""
        while not accepts(items):
            event = self.session.menu_event()
            self.assertIsNotNone(event, "the open menu never became what was wanted: %s" % as_menu(items))
            self.assertEqual(event["event"], "changed", "the menu closed")
            items = event["items"]
        return items

    def closed(self):
        """The open menu closes (changes before that are let pass)."""
        while True:
            event = self.session.menu_event()
            self.assertIsNotNone(event, "the menu stays open")
            if event["event"] == "hidden":
                return

    def click_item(self, text):
        """Clicks the open menu's item `text` where it is. A menu that grew while open is moved
        back onto the screen after its items are in place: until then, where they are read to be
        is not where they will be."""
        def placed():
            items = self.session.menu_now() or []
            on_screen = all(inside(item["extents"], SCREEN_BOX) for item in items if item["extents"][3] > 0)
            return find(items, text) if on_screen else None

        item = self.session.wait_for(placed)
        self.assertIsNotNone(item, "no item %r on the screen in the open menu: %s"
                             % (text, [(i["name"], i["extents"]) for i in self.session.menu_now() or []]))
        self.session.click_at(item["extents"], LEFT)

    def close_menu(self):
        self.session.key("Escape")
        self.closed()


class PanelTrayTest(PanelTestCase):
    """The tray with the program's own menu (tray_driver.cpp) in the real panel."""

    def setUp(self):
        super().setUp()
        self.driver = Driver(DRIVER, self.session.env)
        self.addCleanup(self.driver.close)
        # The icon's first appearance asks the program for its menu.
        self.driver.out.until(lambda line: line == "menu 0")
        self.session.panel_has_menu("About Corvala Zelto")

    def show_row(self, row, label=None):
        """Sets the row's icon and menu; with `label`, one of the items the row adds, also waits
        until the panel took the new menu in (a menu that grows while open is moved on the
        screen after a while)."""
        self.driver.send(state_command(row))
        self.driver.out.until(lambda line: line == "menu 0")
        if label is not None:
            self.session.panel_has_menu(label)

    def next_command(self):
        return self.driver.out.until(lambda line: line.startswith("command "))[-1]

    def test_the_menu_opens_at_the_first_click_as_the_state_table_has_it(self):
        rows = (NOT_PAIRED, PAIRED_NO_WEB, ZELTO_MODE)
        for row, menu in zip(rows, headless_menus(DRIVER, rows)):
            with self.subTest(state=row[0], pair_mode=row[1], web=row[2], show_exit=row[3]):
                self.show_row(row)
                # The panel learns a new menu by a signal; the open menu follows it.
                shown = self.menu_when(self.open_menu(), lambda items: as_menu(items) == menu)
                self.assertEqual(as_menu(shown), menu)
                self.close_menu()

    def test_a_pick_in_the_panel_reaches_the_program_as_its_command(self):
        self.show_row(NOT_PAIRED, "Pair with Phone")
        self.menu_when(self.open_menu(), lambda items: find(items, "Pair with Phone") is not None)
        self.click_item("About Corvala Zelto")
        self.assertEqual(self.next_command(), "command %d" % IDM_TRAY_ABOUT)
        self.closed()

    def test_a_change_while_the_menu_is_open_reaches_the_open_menu(self):
        row = PAIRED_NO_WEB
        self.show_row(row, "Unpair with Phone")

        def web_ui(enabled):
            return lambda items: (find(items, "Launch Phone Web UI") or {}).get("enabled") == enabled

        shown = self.menu_when(self.open_menu(), web_ui(False))
        # The web configuration has come when the icon is next set: the program's menu that
        # follows has the item enabled, and the open menu shows it so.
        self.show_row(row[:2] + (1,) + row[3:])
        self.menu_when(shown, web_ui(True))
        self.click_item("Launch Phone Web UI")
        self.assertEqual(self.next_command(), "command %d" % IDM_TRAY_WEB_UI)


class PanelNorvexTest(PanelTestCase):
    """The whole program in the real panel, its balloons shown by the real notification daemon."""

    def notifications_shown(self):
        counts = [subprocess.run(["dunstctl", "count", which], env=self.session.env, capture_output=True,
                                 text=True, timeout=30).stdout.strip() for which in ("displayed", "history")]
        return sum(int(count or 0) for count in counts)

    def test_about_picked_in_the_panel_opens_the_about_dialog(self):
        norvex = norvex_desktop_test.Norvex(self.session)
        self.addCleanup(norvex.stop)
        # "Initiated..." once the supervisor is set up.
        self.assertTrue(self.session.wait_for(self.notifications_shown), "no balloon reached the daemon")
        self.session.panel_has_menu("About Corvala Zelto")
        self.menu_when(self.open_menu(), lambda items: find(items, "Pair with Phone") is not None)
        self.click_item("About Corvala Zelto")
        run = subprocess.run(["/usr/bin/python3", os.path.join(TOOLS_DIR, "atspi_dialog.py"), "norvex",
                              "About " + CAPTION, "press:OK"], env=self.session.env, capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr + norvex.trace())
        self.assertIn("Corvala Zelto Vevivuzir Version 4.4.0.0", run.stdout)
        self.assertTrue(self.session.wait_for(lambda: '"code":"1"' in norvex.trace()), norvex.trace())
        self.assertEqual(norvex.stop(), 0)


if __name__ == "__main__":
    DRIVER, norvex_desktop_test.NORVEX, TOOLS_DIR = sys.argv[1], sys.argv[2], sys.argv[3]
    norvex_desktop_test.TOOLS_DIR = TOOLS_DIR
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    unittest.main(argv=sys.argv[:1])
