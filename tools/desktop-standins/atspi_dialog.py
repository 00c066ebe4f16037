#!/usr/bin/python3
"""Reads and works an application's dialog through the accessibility interface (AT-SPI), as a
person or a screen reader would; for tests on a private desktop.

Usage: atspi_dialog.py APPLICATION TITLE [STEP...]
Waits for the application's window titled TITLE, carries out the steps in order and prints the
window's controls after each step (and once before the first) as one JSON line each:
  {"title": ..., "extents": [x, y, width, height] on the screen, "labels": [...],
   "texts": [{"text":..., "enabled":...}], "checks": [...], "buttons": [{"name":..., "enabled":...}]}
Steps:
  type:INDEX=TEXT   the INDEX-th text field (from 0, in reading order) is given TEXT
  press:NAME        the push button NAME is clicked
  check:NAME        the check box NAME is clicked
Exits 1 when the window does not show up in time or a step finds no such control."""
import json
import sys
import time

import pyatspi

POLL_S = 0.1
WAIT_S = 60.0


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def find_window(application, title):
    for app in pyatspi.Registry.getDesktop(0):
        if app is None or app.name != application:
            continue
        for window in app:
            if window is not None and window.name == title and window.getState().contains(pyatspi.STATE_SHOWING):
                return window
    return None


def enabled(node):
    return node.getState().contains(pyatspi.STATE_SENSITIVE)


def controls(window):
    box = window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    out = {"title": window.name, "extents": [box.x, box.y, box.width, box.height], "labels": [], "texts": [],
           "checks": [], "buttons": []}
    for node in walk(window):
        role = node.getRoleName()
        if role == "label" and node.name:
            out["labels"].append(node.name)
        elif role == "text":
            text = node.queryText()
            out["texts"].append({"text": text.getText(0, text.characterCount), "enabled": enabled(node)})
        elif role == "check box":
            out["checks"].append({"name": node.name, "enabled": enabled(node),
                                  "checked": node.getState().contains(pyatspi.STATE_CHECKED)})
        elif role == "push button":
            out["buttons"].append({"name": node.name, "enabled": enabled(node)})
    return out


def click(window, role, name):
    for node in walk(window):
        if node.getRoleName() == role and node.name == name:
            action = node.queryAction()
            for i in range(action.nActions):
                if action.getName(i) == "click":
                    action.doAction(i)
                    return True
    return False


def run_step(window, step):
    kind, _, arg = step.partition(":")
    if kind == "type":
        index, _, text = arg.partition("=")
        fields = [n for n in walk(window) if n.getRoleName() == "text"]
        if int(index) >= len(fields):
            return False
        fields[int(index)].queryEditableText().setTextContents(text)
        return True
    if kind == "press":
        return click(window, "push button", arg)
    if kind == "check":
        return click(window, "check box", arg)
    return False


def main(application, title, *steps):
    deadline = time.monotonic() + WAIT_S
    window = find_window(application, title)
    while window is None and time.monotonic() < deadline:
        time.sleep(POLL_S)
        window = find_window(application, title)
    if window is None:
        print("no window %r of %r" % (title, application), file=sys.stderr)
        return 1
    print(json.dumps(controls(window)), flush=True)
    for step in steps:
        if not run_step(window, step):
            print("step %r found nothing" % step, file=sys.stderr)
            return 1
        # A press may have ended the dialog; there is nothing more to read then.
        if step.startswith("press:"):
            print(json.dumps({}), flush=True)
            continue
        print(json.dumps(controls(window)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
