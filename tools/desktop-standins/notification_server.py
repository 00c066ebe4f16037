#!/usr/bin/python3
"""A desktop notification server for tests (org.freedesktop.Notifications) on the session bus that
DBUS_SESSION_BUS_ADDRESS names. It keeps every notification it is given and every close asked for;
on the test's interface org.norvex.Test at /org/freedesktop/Notifications:
  Seen() -> s    JSON: {"notified": [{id, app_name, replaces_id, app_icon, summary, body, timeout}],
                        "closed": [id, ...]}
Prints "serving" on standard output once it owns its name.
"""
import json

import dbus
import dbus.service

from standin_bus import serve

NOTIFICATIONS = "org.freedesktop.Notifications"
TEST = "org.norvex.Test"
CLOSED_BY_CALL = 3


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.notified = []
        self.closed = []
        self.next_id = 1

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        ident = int(replaces_id) or self.next_id
        if ident == self.next_id:
            self.next_id += 1
        self.notified.append({"id": ident, "app_name": str(app_name), "replaces_id": int(replaces_id),
                              "app_icon": str(app_icon), "summary": str(summary), "body": str(body),
                              "timeout": int(timeout)})
        return ident

    @dbus.service.method(NOTIFICATIONS, in_signature="u", out_signature="")
    def CloseNotification(self, ident):
        self.closed.append(int(ident))
        self.NotificationClosed(ident, CLOSED_BY_CALL)

    @dbus.service.signal(NOTIFICATIONS, signature="uu")
    def NotificationClosed(self, ident, reason):
        pass

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("norvex-test", "norvex", "1", "1.2")

    @dbus.service.method(TEST, in_signature="", out_signature="s")
    def Seen(self):
        return json.dumps({"notified": self.notified, "closed": self.closed})


if __name__ == "__main__":
    serve(Server, NOTIFICATIONS, "serving")
