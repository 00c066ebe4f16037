#!/usr/bin/python3
"""A StatusNotifierWatcher for tests, on the session bus that DBUS_SESSION_BUS_ADDRESS names.

It takes the items that register (org.kde.StatusNotifierWatcher) and, on the test's interface
org.norvex.Test at /StatusNotifierWatcher, reads an item and its menu as a panel would:
  Items() -> as                    the registered items, "<bus name><object path>"
  Item(s item) -> s                JSON: the item's properties and its menu (dbusmenu GetLayout)
  Click(s item, i menu_id) -> b    sends the menu item a "clicked" event
Prints "watching" on standard output once it owns its name.
"""
import json

import dbus
import dbus.service

from standin_bus import serve

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
TEST = "org.norvex.Test"
ITEM_PROPERTIES = ("Id", "Category", "Status", "Title", "IconName", "IconThemePath", "Menu")


def plain(value):
    """dbus-python values as JSON-ready Python values."""
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Int16, dbus.UInt16, dbus.Byte)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    return value


def layout_node(node):
    ident, props, children = node
    return {"id": int(ident), "props": plain(props), "children": [layout_node(c) for c in children]}


def split_item(item):
    slash = item.index("/")
    return item[:slash], item[slash:]


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Items name either their object path (on the sender's connection) or a bus name.
        item = sender + service if service.startswith("/") else service + "/StatusNotifierItem"
        if item not in self.items:
            self.items.append(item)
        self.StatusNotifierItemRegistered(item)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(TEST, in_signature="", out_signature="as")
    def Items(self):
        return self.items

    @dbus.service.method(TEST, in_signature="s", out_signature="s")
    def Item(self, item):
        name, path = split_item(item)
        props = dbus.Interface(self.bus.get_object(name, path), dbus.PROPERTIES_IFACE)
        described = {}
        for prop in ITEM_PROPERTIES:
            try:
                described[prop] = plain(props.Get(ITEM, prop))
            except dbus.DBusException:
                described[prop] = None
        menu = dbus.Interface(self.bus.get_object(name, described["Menu"]), MENU)
        menu.AboutToShow(0)
        revision, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        described["revision"] = int(revision)
        described["layout"] = layout_node(root)
        return json.dumps(described)

    @dbus.service.method(TEST, in_signature="si", out_signature="b")
    def Click(self, item, menu_id):
        name, path = split_item(item)
        props = dbus.Interface(self.bus.get_object(name, path), dbus.PROPERTIES_IFACE)
        menu = dbus.Interface(self.bus.get_object(name, props.Get(ITEM, "Menu")), MENU)
        menu.Event(menu_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
        return True


if __name__ == "__main__":
    serve(Watcher, WATCHER, "watching")
