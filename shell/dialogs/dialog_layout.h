#pragma once
// A dialog resource as the UI backend draws it: kinds, texts in UTF-8, fonts, colours, the
// default button and the placement near the tray.
#include "platform/ui/dialog_layout.h"
#include "shell/dialogs/dialog_common.h"

namespace zelto::shell {

platform::ui::DialogLayout dialog_layout(const DialogSpec& spec);

}  // namespace zelto::shell
