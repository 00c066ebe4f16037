#pragma once

// Shows a balloon text on the tray icon (only when NOTIFY_MSG_EN is set); icon and tooltip stay.
void show_tray_balloon(const char* text);
