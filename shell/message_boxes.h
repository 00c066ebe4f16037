#pragma once
// Norvex's message boxes: no owner window, caption "Corvala Zelto Vevivuzir"; they block the
// calling thread until closed.
#include "common/settings.h"
#include "platform/ui/ui.h"
#include "shell/shell_namespace.h"

namespace zelto::shell {

inline constexpr const char* kBoxCaption = "Corvala Zelto Vevivuzir";

// Shown only when ERR_MSGBOX_EN is not 0.
void show_error_box(const Settings& config, const char* text, platform::ui::Icon icon);
// Shown only when WRN_MSGBOX_EN is not 0, with the warning icon.
void show_warning_box(const Settings& config, const char* text);
// Shown whatever the settings say; returns the answer.
int show_box_ungated(const char* text, platform::ui::Icon icon, platform::ui::Buttons buttons);

}  // namespace zelto::shell
