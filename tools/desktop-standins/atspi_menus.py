#!/usr/bin/python3
"""Watches the menus that open on a private desktop (a real panel's: no other program there shows
one) through the accessibility interface (AT-SPI), as a screen reader would; for tests.

Usage: atspi_menus.py
Prints "watching" once it listens, then one JSON line for every menu that opens and for every
change of an open one:
  {"event": "shown"|"changed", "items": [ITEM...]}   and   {"event": "hidden"}
ITEM: {"role": ..., "name": ..., "enabled": ..., "checked": ..., "extents": [...], "items": [...]}
(a submenu's items are those it holds, shown or not). A line "read" on standard input asks for the
open menu as it is now: {"event": "now", "items": [ITEM...] or null}. Ends with its input.

Applications read at start which events anyone listens to; start this before the panel, so that
it can never miss the first menu."""
import json
import sys

import pyatspi
from gi.repository import GLib

MENU_ROLES = ("menu", "popup menu")
CHANGES = ("object:children-changed", "object:state-changed:sensitive", "object:state-changed:checked",
           "object:property-change:accessible-name")


def extents(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return [box.x, box.y, box.width, box.height]


def item(node):
    state = node.getState()
    out = {"role": node.getRoleName(), "name": node.name, "enabled": state.contains(pyatspi.STATE_SENSITIVE),
           "checked": state.contains(pyatspi.STATE_CHECKED), "extents": extents(node)}
    if out["role"] in MENU_ROLES:
        out["items"] = items(node)
    return out


def items(menu):
    return [item(menu.getChildAtIndex(i)) for i in range(menu.childCount)]


def menu_of(window):
    for i in range(window.childCount):
        child = window.getChildAtIndex(i)
        if child is not None and child.getRoleName() in MENU_ROLES:
            return child
    return None


def top_menu(node):
    """The menu that `node` (a menu's item, a menu or the popup window holding one) belongs to,
    leaving submenus for the menu they hang in; None for anything else."""
    menu = menu_of(node) if node.getRoleName() == "window" else node
    if menu is None:
        return None
    if menu.getRoleName() not in MENU_ROLES:
        menu = menu.parent
    while menu is not None and menu.getRoleName() in MENU_ROLES and menu.parent is not None \
            and menu.parent.getRoleName() in MENU_ROLES:
        menu = menu.parent
    return menu if menu is not None and menu.getRoleName() in MENU_ROLES else None


class MenuWatch:
    """The open menu: the toolkit tells when a menu, its window or its items show or hide."""

    def __init__(self):
        self.menu = None
        self.last = None

    def report(self, kind):
        try:
            # The toolkit does not announce every change of an item's text: read it anew.
            self.menu.clear_cache()
            shown = items(self.menu)
        except Exception:  # the menu closed while it was read
            return
        if kind == "changed" and shown == self.last:
            return
        self.last = shown
        print(json.dumps({"event": kind, "items": shown}), flush=True)

    def on_showing(self, event):
        try:
            menu = top_menu(event.source)
            if menu is None:
                return
            still_open = menu.getState().contains(pyatspi.STATE_SHOWING)
        except Exception:  # gone meanwhile
            return
        if event.detail1 and menu != self.menu:
            self.menu = menu
            self.last = None
            self.report("shown")
        elif not event.detail1 and menu == self.menu and not still_open:
            self.menu = None
            print(json.dumps({"event": "hidden"}), flush=True)
        elif menu == self.menu:
            # The rest of a menu that opens, items that come and go in an open menu, a submenu.
            self.report("changed")

    def on_change(self, event):
        if self.menu is not None:
            self.report("changed")

    def on_input(self, stream, condition):
        line = stream.readline()
        if not line:
            pyatspi.Registry.stop()
            return False
        if line.strip() == "read":
            if self.menu is None:
                print(json.dumps({"event": "now", "items": None}), flush=True)
            else:
                self.report("now")
        return True


def menus():
    watch = MenuWatch()
    pyatspi.Registry.registerEventListener(watch.on_showing, "object:state-changed:showing")
    pyatspi.Registry.registerEventListener(watch.on_change, *CHANGES)
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, watch.on_input)
    print("watching", flush=True)
    pyatspi.Registry.start()
    return 0


if __name__ == "__main__":
    sys.exit(menus())
