"""The rows of the tray's state table that the desktop tests drive (tray_driver.cpp's "state"), and
the menu that the headless backend records for each: what any panel must show for that row."""
import json
import os
import tempfile

from desktop_session import Driver

AUTO, MANUAL = 1, 2
TIP_PAIRED = "Corvala Zelto Vevivuzir - Paired"

# (state, pair mode, web configuration received, SHOW_EXIT, phone address, icon, tooltip)
STATE_TABLE = [
    (1, MANUAL, 0, 1, "", 135, "Corvala Zelto Vevivuzir - Not Paired"),
    (3, AUTO, 0, 0, "", 135, "Pairing in Progress"),
    (4, MANUAL, 0, 1, "", 135, "Pairing in Progress"),
    (5, MANUAL, 0, 1, "192.0.2.7", 133, TIP_PAIRED),
    (6, AUTO, 1, 1, "192.0.2.7", 133, TIP_PAIRED),
    (8, MANUAL, 1, 0, "192.0.2.8", 133, TIP_PAIRED),
    (9, MANUAL, 1, 1, "192.0.2.9", 134, "Corvala Zelto Vevivuzir - Zelto Mode"),
]


def state_command(row):
    return "\t".join(["state"] + [str(v) for v in row])


def from_trace(items):
    """Menu items as the headless trace records them, in the form compared."""
    out = []
    for item in items:
        if item["type"] == "separator":
            out.append({"type": "separator"})
            continue
        entry = {"type": item["type"], "text": item["text"],
                 "enabled": item["disabled"] == "0" and item["grayed"] == "0", "checked": item["checked"] == "1"}
        if item["type"] == "submenu":
            entry["items"] = from_trace(item["items"])
        out.append(entry)
    return out


def headless_menus(driver_path, rows):
    """The menu the headless backend records for each of `rows`."""
    with tempfile.TemporaryDirectory() as work:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "ZELTO_UI_CONTROL")}
        env.update(ZELTO_UI="headless", ZELTO_ROOT=work, ZELTO_UI_TRACE=os.path.join(work, "ui.trace"))
        driver = Driver(driver_path, env)
        for row in rows:
            driver.send(state_command(row))
            driver.send("click")
            driver.out.until(lambda line: line.startswith("menu "))
        driver.close()
        with open(env["ZELTO_UI_TRACE"]) as trace:
            events = [json.loads(line) for line in trace]
    menus = [from_trace(e["items"]) for e in events if e["event"] == "menu"]
    assert len(menus) == len(rows)
    return menus
