#pragma once
// Placement of the pairing dialogs: near the bottom right corner of the desktop, where the tray is.
#include <cstdint>

namespace zelto::shell {

struct DialogRect {
  int32_t left, top, right, bottom;
  int64_t width() const { return int64_t{right} - left; }
  int64_t height() const { return int64_t{bottom} - top; }
};
struct DialogPoint {
  int32_t x, y;
  bool operator==(const DialogPoint&) const = default;
};

// The dialog's new top-left corner, its size unchanged: three quarters of the free space of the
// desktop rectangle in each direction (the quarter is truncated toward zero). A dialog larger than
// the desktop gets a negative free space and so starts left of or above the desktop's corner.
DialogPoint positionDialog(const DialogRect& dialog, const DialogRect& desktop);

}  // namespace zelto::shell
