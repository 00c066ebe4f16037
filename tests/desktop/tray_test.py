"""The desktop backend's tray icon, menu and balloons, seen by a panel and a notification server
on a private desktop, against what the headless backend records for the same inputs.

Usage: tray_test.py DRIVER TOOLS_DIR"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

from desktop_session import DesktopSession, Driver
from tray_states import STATE_TABLE, headless_menus, state_command

DRIVER = None
TOOLS_DIR = None

IDM_TRAY_ABOUT = 0x8001
IDM_TRAY_EXIT = 0x8002
ICONS = {133: "norvex-paired", 134: "norvex-zelto-mode", 135: "norvex-not-paired"}

def from_dbusmenu(children):
    """Menu items as a panel reads them over dbusmenu, in the same form."""
    out = []
    for child in children:
        props = child["props"]
        if not props.get("visible", True):
            continue
        if props.get("type") == "separator":
            out.append({"type": "separator"})
            continue
        submenu = props.get("children-display") == "submenu"
        entry = {"type": "submenu" if submenu else "command", "text": props.get("label", ""),
                 "enabled": props.get("enabled", True), "checked": props.get("toggle-state", 0) == 1}
        if submenu:
            entry["items"] = from_dbusmenu(child["children"])
        out.append(entry)
    return out


def find_item(children, label):
    for child in children:
        if child["props"].get("label") == label:
            return child["id"]
        found = find_item(child["children"], label)
        if found is not None:
            return found
    return None


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.session = DesktopSession(TOOLS_DIR, self.work.name).__enter__()
        # Also when the set-up below fails: no X server or bus outlives the test.
        self.addCleanup(self.session.__exit__, None, None, None)
        self.driver = None
        self.driver = Driver(DRIVER, self.session.env)
        # The icon's first appearance asks the program for its menu.
        self.driver.out.until(lambda line: line == "menu 0")
        self.watcher = self.session.watcher()
        items = self.session.wait_for(lambda: list(self.watcher.Items()))
        self.assertEqual(len(items), 1, "the icon registers with the panel")
        self.item = str(items[0])

    def tearDown(self):
        if self.driver is not None:
            self.driver.close()

    def read_item(self):
        return json.loads(self.watcher.Item(self.item))

    def item_when(self, accepts):
        """The item once the panel sees what `accepts` wants (the last one read, else)."""
        last = {}

        def probe():
            nonlocal last
            last = self.read_item()
            return accepts(last)

        self.session.wait_for(probe)
        return last

    def test_menu_icon_and_tooltip_follow_the_state_table_as_headless(self):
        expected = headless_menus(DRIVER, STATE_TABLE)
        for row, menu in zip(STATE_TABLE, expected):
            with self.subTest(state=row[0], pair_mode=row[1], web=row[2], show_exit=row[3]):
                self.driver.send(state_command(row))
                self.driver.out.until(lambda line: line == "menu 0")
                # The panel learns the menu, the picture and the title by separate signals: the
                # item is read once all three are the row's (a neighbouring row may share one).
                item = self.item_when(lambda it: from_dbusmenu(it["layout"]["children"]) == menu
                                      and it["IconName"] == ICONS[row[5]] and it["Title"] == row[6])
                self.assertEqual(from_dbusmenu(item["layout"]["children"]), menu)
                self.assertEqual(item["IconName"], ICONS[row[5]])
                self.assertEqual(item["Title"], row[6])
                self.assertEqual(item["Status"], "Active")
                self.assertTrue(os.path.isfile(os.path.join(item["IconThemePath"], item["IconName"] + ".svg")))

    def pick(self, row, label):
        """Sends the panel's click on `label` with the menu of `row` (a row that shows Exit, so that
        its menu is told from the one before by its last item)."""
        self.driver.send(state_command(row))

        def find(layout):
            if from_dbusmenu(layout["children"])[-1]["text"] != "Exit":
                return None
            return find_item(layout["children"], label)

        self.session.click(self.watcher, self.item, find)

    def next_command(self):
        """The next command the program carried out. Menus tracked only to refresh the panel's
        copy come between picks at any time, so the commands tell what was picked."""
        return self.driver.out.until(lambda line: line.startswith("command "))[-1]

    def test_a_pick_in_the_panel_reaches_the_program_as_its_command(self):
        self.pick(STATE_TABLE[0], "About Corvala Zelto")
        self.assertEqual(self.next_command(), "command %d" % IDM_TRAY_ABOUT)

    def test_a_pick_the_program_does_not_offer_chooses_nothing(self):
        # Before the web configuration came, "Launch Phone Web UI" is shown but cannot be chosen:
        # the next command is the About picked after it.
        self.pick(STATE_TABLE[3], "Launch Phone Web UI")
        self.pick(STATE_TABLE[3], "About Corvala Zelto")
        self.assertEqual(self.next_command(), "command %d" % IDM_TRAY_ABOUT)

    def test_a_panel_opening_the_menu_gets_it_as_the_program_now_builds_it(self):
        # The web configuration arrives without a change of the icon.
        row = STATE_TABLE[3]
        self.driver.send(state_command(row))
        self.item_when(lambda it: find_item(it["layout"]["children"], "Launch Phone Web UI") is not None)
        self.driver.send("inputs\t%d\t%d\t1\t%d\t%s" % (row[0], row[1], row[3], row[4]))
        item = self.item_when(lambda it: any(e.get("text") == "Launch Phone Web UI" and e.get("enabled")
                                             for e in from_dbusmenu(it["layout"]["children"])))
        self.assertIn({"type": "command", "text": "Launch Phone Web UI", "enabled": True, "checked": False},
                      from_dbusmenu(item["layout"]["children"]))

    def press(self, button):
        """Presses `button` of the driver's box through AT-SPI; the box's texts."""
        press = subprocess.run(["/usr/bin/python3", os.path.join(TOOLS_DIR, "atspi_press.py"),
                                os.path.basename(DRIVER), button], env=self.session.env, capture_output=True,
                               text=True, timeout=30)
        self.assertEqual(press.returncode, 0, press.stderr)
        return json.loads(press.stdout)

    def test_boxes_answer_what_the_user_pressed(self):
        question = "Do you want to really exit Corvala Zelto Application?"
        cases = (("box", "yesno", "Yes", 6), ("box", "yesno", "No", 7), ("box", "ok", "OK", 1),
                 # A box of another thread is shown by the main thread; that thread waits for it.
                 ("thread_box", "yesno", "Yes", 6), ("thread_box", "ok", "OK", 1))
        for command, buttons, press, result in cases:
            with self.subTest(command=command, buttons=buttons, press=press):
                self.driver.send("%s\t%s\tCorvala Zelto\t%s" % (command, buttons, question))
                texts = self.press(press)
                self.assertEqual(texts["title"], "Corvala Zelto")
                self.assertIn(question, texts["labels"])
                self.assertEqual(self.driver.out.until(lambda line: line.startswith("box "))[-1], "box %d" % result)

    def test_exit_picked_in_the_panel_asks_and_yes_ends_the_program(self):
        self.pick(STATE_TABLE[0], "Exit")
        self.assertEqual(self.next_command(), "command %d" % IDM_TRAY_EXIT)
        self.press("Yes")
        self.assertEqual(self.driver.out.until(lambda line: line == "bye")[-1], "bye")
        self.assertEqual(self.driver.process.wait(timeout=10), 0)
        self.driver.process.stdin.close()
        self.driver.process.stdout.close()
        self.driver = None

    def test_balloons_become_notifications_and_an_empty_one_closes_it(self):
        self.driver.send("balloon\tCorvala Zelto Vevivuzir\tInitiated\u2026\t133")
        seen = self.session.wait_for(lambda: self.session.notifications()["notified"])
        self.assertEqual(len(seen), 1)
        self.assertEqual(seen[0]["summary"], "Corvala Zelto Vevivuzir")
        self.assertEqual(seen[0]["body"], "Initiated\u2026")
        self.assertTrue(seen[0]["app_icon"].endswith("/norvex-paired.svg"))
        self.assertTrue(os.path.isfile(seen[0]["app_icon"]))
        self.assertEqual(seen[0]["timeout"], 10000)

        self.driver.send("balloon\tCorvala Zelto Vevivuzir\tPaired\t133")
        seen = self.session.wait_for(lambda: self.session.notifications()["notified"][1:])
        self.assertEqual(seen[0]["body"], "Paired")
        self.assertEqual(seen[0]["replaces_id"], self.session.notifications()["notified"][0]["id"],
                         "a new balloon replaces the shown one")

        self.driver.send(state_command(STATE_TABLE[3]))
        closed = self.session.wait_for(lambda: self.session.notifications()["closed"])
        self.assertEqual(closed, [self.session.notifications()["notified"][0]["id"]])


if __name__ == "__main__":
    DRIVER, TOOLS_DIR = sys.argv[1], sys.argv[2]
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    unittest.main(argv=sys.argv[:1])
