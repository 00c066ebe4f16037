#pragma once
// Modal dialogs as GTK 3 dialogs, laid out from the program's description in dialog units. The
// dialog holds no state of its own that matters: every edit, click and press goes to the dialog's
// model, and the controls show what the model then reports.
#include <memory>
#include <vector>

#include "platform/ui/dialog_layout.h"
#include "platform/ui/ui_backend.h"

namespace platform::ui::desktop {

// Main thread. The dialog is shown until the view is destroyed.
std::unique_ptr<DialogView> open_gtk_dialog(const DialogLayout& layout, const std::vector<ControlState>& initial,
                                            DialogInput input);

}  // namespace platform::ui::desktop
