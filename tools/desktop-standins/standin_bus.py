"""What both stand-ins do to come up: a GLib main loop for dbus-python, the object on the session
bus, the well-known name, and one line on standard output once the name is theirs."""
import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def serve(make_object, name, ready_line):
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    served = make_object(bus)
    owned = dbus.service.BusName(name, bus, do_not_queue=True)
    print(ready_line, flush=True)
    GLib.MainLoop().run()
    del served, owned
