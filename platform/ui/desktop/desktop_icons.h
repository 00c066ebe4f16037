#pragma once
// The pictures behind the program's icon resource numbers, as an icon theme folder that the panel
// (which reads the tray icon by name and folder) and the notification server (by file) can open.
#include <string>

namespace platform::ui::desktop {

// Writes the pictures into a folder of the user's runtime directory and returns the folder; ""
// when it cannot be written (the panel then shows its own fallback picture).
std::string install_icons();

// The icon name for a resource number (a theme name; the picture is "<folder>/<name>.svg").
std::string icon_name(int resource);

}  // namespace platform::ui::desktop
