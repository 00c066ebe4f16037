#include "platform/ui/desktop/desktop_icons.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

#include "platform/os/paths.h"

namespace platform::ui::desktop {

namespace {

constexpr mode_t kIconFileMode = 0644;

// A handset in a round badge; the badge's colour tells the state apart at a glance.
#define NORVEX_BADGE(fill, mark)                                                                   \
  "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='64' viewBox='0 0 64 64'>"           \
  "<circle cx='32' cy='32' r='30' fill='" fill "'/>"                                              \
  "<path d='M20 14h9l4 11-6 4c3 6 7 10 13 13l4-6 11 4v9c0 3-2 5-5 5C31 54 10 33 10 19c0-3 2-5 5-5z'" \
  " transform='translate(2 0) scale(0.95)' fill='#ffffff'/>" mark "</svg>\n"

struct Picture {
  int resource;
  std::string_view name;
  std::string_view svg;
};

// The program's icon resources.
constexpr Picture kPictures[] = {
    {133, "norvex-paired", NORVEX_BADGE("#2e7d32", "")},
    {134, "norvex-zelto-mode", NORVEX_BADGE("#1565c0", "<circle cx='50' cy='14' r='8' fill='#ffca28'/>")},
    {135, "norvex-not-paired",
     NORVEX_BADGE("#757575", "<path d='M12 12L52 52' stroke='#e53935' stroke-width='6' stroke-linecap='round'/>")},
};
constexpr std::string_view kFallbackName = "norvex-not-paired";

#undef NORVEX_BADGE

bool write_whole(const std::string& path, std::string_view text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kIconFileMode);
  if (fd < 0) return false;
  bool ok = true;
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) {
      ok = false;
      break;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

}  // namespace

std::string install_icons() {
  const std::string dir = paths::user_runtime_dir() + "/icons-" + std::to_string(getuid());
  if (paths::make_dirs(dir) != 0) return "";
  for (const Picture& p : kPictures) {
    if (!write_whole(dir + "/" + std::string(p.name) + ".svg", p.svg)) return "";
  }
  return dir;
}

std::string icon_name(int resource) {
  for (const Picture& p : kPictures) {
    if (p.resource == resource) return std::string(p.name);
  }
  return std::string(kFallbackName);
}

}  // namespace platform::ui::desktop
