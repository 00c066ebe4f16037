#pragma once
// The names of the program's icon resource numbers in the icon theme. The pictures are files
// installed in the hicolor theme (share/icons/hicolor/scalable/apps), found by name; nothing is
// written at run time.
#include <string>

namespace platform::ui::desktop {

// The folder holding the pictures beside the program (<program folder>/../share/icons/hicolor/
// scalable/apps, as installed and as the build tree lays it out), for the panel's icon path and
// the notification's file; "" when they are not there (both then look the names up in the theme).
std::string icon_folder();

// The icon name for a resource number (a theme name; the picture is "<folder>/<name>.svg").
std::string icon_name(int resource);

}  // namespace platform::ui::desktop
