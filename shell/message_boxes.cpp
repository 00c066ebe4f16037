/*
 * Shows message boxes with the shared caption, converting each text from code page 1252 to UTF-8
 * first. Error boxes and warning boxes are skipped when their setting is 0; the ungated box is
 * always shown.
 */
#include "shell/message_boxes.h"

#include "shell/ui_text.h"

namespace zelto::shell {

int show_box_ungated(const char* text, platform::ui::Icon icon, platform::ui::Buttons buttons) {
  return platform::ui::message_box(cp1252_to_utf8(text), kBoxCaption, icon, buttons);
}

void show_error_box(const Settings& config, const char* text, platform::ui::Icon icon) {
  if (config.ERR_MSGBOX_EN == 0) return;
  show_box_ungated(text, icon, platform::ui::Buttons::Ok);
}

void show_warning_box(const Settings& config, const char* text) {
  if (config.WRN_MSGBOX_EN == 0) return;
  show_box_ungated(text, platform::ui::Icon::Warning, platform::ui::Buttons::Ok);
}

}  // namespace zelto::shell
