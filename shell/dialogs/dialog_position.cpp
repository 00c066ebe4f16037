#include "shell/dialogs/dialog_position.h"

#include <algorithm>
#include <limits>

namespace zelto::shell {

namespace {

// Of the free space, a quarter stays on the far side (bottom or right).
constexpr int64_t kFarShareDivisor = 4;

int32_t place(int32_t origin, int64_t free_space) {
  // C++ division truncates toward zero, also for a negative free space.
  int64_t pos = int64_t{origin} + free_space - free_space / kFarShareDivisor;
  return static_cast<int32_t>(
      std::clamp<int64_t>(pos, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

DialogPoint positionDialog(const DialogRect& dialog, const DialogRect& desktop) {
  return {place(desktop.left, desktop.width() - dialog.width()),
          place(desktop.top, desktop.height() - dialog.height())};
}

}  // namespace zelto::shell
