#!/usr/bin/python3
"""Presses a button of an application's dialog through the accessibility interface (AT-SPI), as
a person or a screen reader would; for tests on a private desktop.

Usage: atspi_press.py APPLICATION BUTTON [TIMEOUT_S]
Prints the dialog's texts (title, then labels) as JSON and exits 0 once the button was pressed;
exits 1 when no such button showed up in time."""
import json
import sys
import time

import pyatspi

from atspi_dialog import POLL_S, walk


def find_button(application, button):
    for app in pyatspi.Registry.getDesktop(0):
        if app is None or app.name != application:
            continue
        for window in app:
            for node in walk(window):
                if node.getRoleName() == "push button" and node.name == button:
                    labels = [n.name for n in walk(window) if n.getRoleName() == "label" and n.name]
                    return node, {"title": window.name, "labels": labels}
    return None, None


def main(application, button, timeout_s="10"):
    deadline = time.monotonic() + float(timeout_s)
    while time.monotonic() < deadline:
        node, texts = find_button(application, button)
        if node is not None:
            action = node.queryAction()
            for i in range(action.nActions):
                if action.getName(i) == "click":
                    action.doAction(i)
                    print(json.dumps(texts), flush=True)
                    return 0
        time.sleep(POLL_S)
    return 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
