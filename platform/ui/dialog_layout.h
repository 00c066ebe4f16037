#pragma once
// What a desktop backend needs to draw a modal dialog: its controls as the program lays them out
// (positions in dialog units, as Windows resources give them), and each control's state as the
// dialog's model reports it after every input. The headless backend draws nothing and ignores both.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

struct DialogControl {
  enum class Kind {
    Label,    // centred static text
    Edit,     // one-line text field; max_length bytes at most (0: no limit)
    Address,  // IPv4 address: four fields of max_length digits, text "a.b.c.d"
    Check,    // automatic check box
    Button,   // push button
  };
  Kind kind = Kind::Label;
  int id = 0;
  std::string text;  // UTF-8: caption or initial text
  int x = 0, y = 0, width = 0, height = 0;
  std::size_t max_length = 0;
  // Font set on the control: height in pixels (0: the dialog's font) and weight (400 normal, 700 bold).
  int font_px = 0;
  int font_weight = 0;
  std::optional<uint32_t> colour;  // 0xRRGGBB of the text; the toolkit's own when absent
};

struct ScreenRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

struct DialogLayout {
  std::string caption;        // UTF-8
  int width = 0, height = 0;  // dialog units
  int font_points = 0;        // the dialog's font, which sizes a dialog unit
  bool taskbar_button = false;
  int default_button = 0;  // pressed by Enter while enabled; 0: none
  std::vector<DialogControl> controls;
  // Given the dialog's and the desktop's rectangles, the dialog's top-left corner; centred on the
  // screen when empty.
  std::function<std::pair<int32_t, int32_t>(const ScreenRect& dialog, const ScreenRect& desktop)> place;
};

// One control as the model sees it now.
struct ControlState {
  int id = 0;
  bool enabled = true;
  std::optional<std::string> text;  // Edit, Address: the text the field holds
  bool checked = false;             // Check
  bool operator==(const ControlState&) const = default;
};

}  // namespace platform::ui
