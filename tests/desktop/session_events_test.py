"""The desktop session's events from logind (python-dbusmock's logind template on a private system
bus) reach the program's event window as the Windows messages the control channel's lock, unlock,
suspend, resume and end-of-session commands post, and the delay inhibitor is held around them.

Usage: session_events_test.py DRIVER TOOLS_DIR"""
import os
import subprocess
import sys
import tempfile
import unittest

import dbus

from desktop_session import DesktopSession, Driver, LineReader

DRIVER = None
TOOLS_DIR = None

WM_QUERYENDSESSION, WM_ENDSESSION = 0x11, 0x16
WM_POWERBROADCAST, WM_WTSSESSION_CHANGE = 0x218, 0x2B1
SESSION_ID = "c1"
MANAGER = "org.freedesktop.login1.Manager"
SESSION = "org.freedesktop.login1.Session"
MOCK = "org.freedesktop.DBus.Mock"


class SessionEventsTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.addCleanup(self.work.cleanup)
        self.session = DesktopSession(TOOLS_DIR, self.work.name).__enter__()
        self.addCleanup(self.session.__exit__, None, None, None)
        system = self.session._start(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stderr=subprocess.DEVNULL)
        env = self.session.env
        env["DBUS_SYSTEM_BUS_ADDRESS"] = LineReader(system.stdout).next()
        self.session._start(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"])
        self.system = dbus.bus.BusConnection(env["DBUS_SYSTEM_BUS_ADDRESS"])
        self.addCleanup(self.system.close)
        self.logind = self.session.wait_for(self.find_logind)
        self.session_path = self.logind.AddSession(SESSION_ID, "seat0", dbus.UInt32(os.getuid()), "user", True,
                                                   dbus_interface=MOCK)
        env["XDG_SESSION_ID"] = SESSION_ID
        self.driver = None
        self.driver = Driver(DRIVER, env)
        self.addCleanup(self.driver.close)
        self.assertTrue(self.session.wait_for(lambda: self.inhibitors() == [("sleep:shutdown", "delay")]),
                        "the program holds a delay inhibitor from its start")

    def find_logind(self):
        try:
            logind = self.system.get_object("org.freedesktop.login1", "/org/freedesktop/login1")
            logind.ListSessions(dbus_interface=MANAGER)
            return logind
        except dbus.DBusException:
            return None

    def inhibitors(self):
        return [(str(what), str(mode)) for what, who, why, mode, uid, pid in
                self.logind.ListInhibitors(dbus_interface=MANAGER) if who == "Norvex"]

    def emit(self, path, interface, name, signature, args):
        self.system.get_object("org.freedesktop.login1", path).EmitSignal(interface, name, signature, args,
                                                                          dbus_interface=MOCK)

    def expect_messages(self, *messages):
        for message, wparam in messages:
            self.assertEqual(self.driver.out.until(lambda line: line.startswith("message "))[-1],
                             "message %d %d" % (message, wparam))

    def test_sleep_and_resume_are_power_messages_and_the_inhibitor_waits_for_the_suspend(self):
        self.driver.send("hold")
        self.emit("/org/freedesktop/login1", MANAGER, "PrepareForSleep", "b", [True])
        self.expect_messages((WM_POWERBROADCAST, 4))
        self.assertEqual(self.inhibitors(), [("sleep:shutdown", "delay")], "held while the suspend is handled")
        self.driver.send("go")
        self.assertTrue(self.session.wait_for(lambda: self.inhibitors() == []),
                        "let go once the window procedure handled the suspend")
        self.emit("/org/freedesktop/login1", MANAGER, "PrepareForSleep", "b", [False])
        self.expect_messages((WM_POWERBROADCAST, 18))
        self.assertTrue(self.session.wait_for(lambda: self.inhibitors() == [("sleep:shutdown", "delay")]),
                        "taken again on resume")

    def test_lock_and_unlock_of_the_session_are_session_change_messages(self):
        self.emit(self.session_path, SESSION, "Lock", "", [])
        self.emit(self.session_path, SESSION, "Unlock", "", [])
        self.expect_messages((WM_WTSSESSION_CHANGE, 7), (WM_WTSSESSION_CHANGE, 8))

    def test_another_sessions_lock_is_not_ours(self):
        other = self.logind.AddSession("c2", "seat0", dbus.UInt32(os.getuid()), "user", False, dbus_interface=MOCK)
        self.emit(other, SESSION, "Lock", "", [])
        self.emit(self.session_path, SESSION, "Unlock", "", [])
        self.expect_messages((WM_WTSSESSION_CHANGE, 8))

    def test_shutdown_and_log_off_end_the_session(self):
        cases = (
            ("/org/freedesktop/login1", MANAGER, "PrepareForShutdown", "b", [True]),
            ("/org/freedesktop/login1", MANAGER, "SessionRemoved", "so", [SESSION_ID, self.session_path]),
        )
        for path, interface, name, signature, args in cases:
            with self.subTest(signal=name):
                self.emit(path, interface, name, signature, args)
                self.expect_messages((WM_QUERYENDSESSION, 0), (WM_ENDSESSION, 1))
        self.assertEqual(self.inhibitors(), [], "let go once the end of the session was handled")

    def test_the_program_stops_the_watcher_at_once_and_it_lets_the_inhibitor_go(self):
        self.driver.send("stop_session_events")
        self.assertEqual(self.driver.out.until(lambda line: line.startswith("session_events_stopped "))[-1],
                         "session_events_stopped 1", "the watcher left its wait within the teardown's bound")
        self.assertTrue(self.session.wait_for(lambda: self.inhibitors() == []),
                        "let go by the watcher as it ended, while the program still runs")
        # Nothing watches any more: a lock reaches nobody before the answer to a second stop.
        self.emit(self.session_path, SESSION, "Lock", "", [])
        self.driver.send("stop_session_events")
        lines = self.driver.out.until(lambda line: line.startswith("session_events_stopped "))
        self.assertEqual(lines[-1], "session_events_stopped 1")
        self.assertEqual([line for line in lines if line.startswith("message ")], [])


if __name__ == "__main__":
    DRIVER, TOOLS_DIR = sys.argv[1], sys.argv[2]
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    unittest.main(argv=sys.argv[:1])
