#!/usr/bin/python3
"""Draws the registered tray item's menu as a panel would: read over dbusmenu (through the
StatusNotifierWatcher stand-in) and shown as a GTK menu, open, at the top left of the screen. For
pictures of the menu on a private desktop; runs until killed.

Usage: panel_menu_view.py"""
import json

import dbus
import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

MENU_ORIGIN = 8


def build(children):
    menu = Gtk.Menu()
    for child in children:
        props = child["props"]
        if not props.get("visible", True):
            continue
        if props.get("type") == "separator":
            item = Gtk.SeparatorMenuItem()
        elif props.get("toggle-type") == "checkmark":
            item = Gtk.CheckMenuItem(label=props.get("label", ""))
            item.set_active(props.get("toggle-state", 0) == 1)
        else:
            item = Gtk.MenuItem(label=props.get("label", ""))
        item.set_sensitive(props.get("enabled", True))
        if props.get("children-display") == "submenu":
            item.set_submenu(build(child["children"]))
        menu.append(item)
    menu.show_all()
    return menu


def main():
    watcher = dbus.Interface(dbus.SessionBus().get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher"),
                             "org.norvex.Test")
    item = json.loads(watcher.Item(watcher.Items()[0]))
    anchor = Gtk.Window(type=Gtk.WindowType.POPUP)
    anchor.move(MENU_ORIGIN, MENU_ORIGIN)
    anchor.resize(1, 1)
    anchor.show()
    menu = build(item["layout"]["children"])
    menu.attach_to_widget(anchor, None)

    def open_menu():
        menu.popup_at_widget(anchor, Gdk.Gravity.NORTH_WEST, Gdk.Gravity.NORTH_WEST, None)
        return GLib.SOURCE_REMOVE

    GLib.idle_add(open_menu)
    Gtk.main()


if __name__ == "__main__":
    main()
