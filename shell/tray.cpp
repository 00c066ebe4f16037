#include "shell/tray.h"

#include "platform/ui.h"
#include "shell/config.h"
#include "shell/ui_text.h"

void show_tray_balloon(const char* text) {
  if (NOTIFY_MSG_EN == 0) return;
  platform::ui::trace("balloon", {{"text", cp1252_to_utf8(text)}});
}
