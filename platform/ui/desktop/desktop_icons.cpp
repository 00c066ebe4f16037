/*
 * Maps the program's icon resource numbers to names in the icon theme, and finds the folder beside
 * the program only when all of its pictures are readable there.
 */
#include "platform/ui/desktop/desktop_icons.h"

#include <unistd.h>

#include <string_view>

#include "platform/os/paths.h"

namespace platform::ui::desktop {

namespace {

// Where the theme's scalable application icons lie, from the program's own folder (bin/).
constexpr std::string_view kIconFolderFromProgram = "/../share/icons/hicolor/scalable/apps";
constexpr std::string_view kPictureSuffix = ".svg";

struct Picture {
  int resource;
  std::string_view name;
};

// The program's icon resources.
constexpr Picture kPictures[] = {
    {133, "norvex-paired"},
    {134, "norvex-zelto-mode"},
    {135, "norvex-not-paired"},
};
constexpr std::string_view kFallbackName = "norvex-not-paired";

}  // namespace

std::string icon_folder() {
  std::string dir = paths::executable_dir() + std::string(kIconFolderFromProgram);
  for (const Picture& p : kPictures) {
    const std::string file = dir + "/" + std::string(p.name) + std::string(kPictureSuffix);
    // A single missing or unreadable picture discards the whole folder.
    if (access(file.c_str(), R_OK) != 0) return "";
  }
  return dir;
}

std::string icon_name(int resource) {
  for (const Picture& p : kPictures) {
    if (p.resource == resource) return std::string(p.name);
  }
  // Any resource number not in the table gets the not-paired name.
  return std::string(kFallbackName);
}

}  // namespace platform::ui::desktop
