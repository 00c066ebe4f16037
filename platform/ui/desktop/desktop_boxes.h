#pragma once
// Message boxes as modal GTK dialogs. On the main thread the box runs the program's message loop
// while it waits, as a Windows box does; another thread blocks until the main thread's box is
// answered.
#include <string_view>

#include "platform/ui/ui.h"

namespace platform::ui::desktop {

int show_box(std::string_view text, std::string_view caption, Icon icon, Buttons buttons);

}  // namespace platform::ui::desktop
