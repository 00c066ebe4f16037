// Lines on the UI control channel, one command each (cut at LF, a CR before it dropped, as the
// channel cuts them), with a yes/no box, an OK box, a menu with a submenu and a dialog open. The
// windows named do not exist, so every command is parsed in full and nothing piles up in a
// message queue. Every reply is "ok", "ok <value>" or "error <text>", and whatever was sent, the
// items left open are answered by the cleanup.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_control.h"

namespace ui = platform::ui;

namespace {

// Window numbers nobody created.
constexpr platform::Hwnd kAbsentEventWindow = 0x7FFF0001;
constexpr platform::Hwnd kAbsentDialogWindow = 0x7FFF0002;
constexpr uint32_t kTrayId = 7;
constexpr uint32_t kTrayCallback = 0x8001;

std::vector<ui::MenuItem> menu_items() {
  ui::MenuItem sub;
  sub.kind = ui::MenuItem::Kind::Submenu;
  sub.text = "More";
  sub.items = {ui::MenuItem::command(3, "Third"), ui::MenuItem::command(4, "Fourth")};
  sub.items[1].grayed = true;
  ui::MenuItem separator;
  separator.kind = ui::MenuItem::Kind::Separator;
  return {ui::MenuItem::command(1, "First"), separator, sub, ui::MenuItem::command(0xFFFFFFFF, "Last")};
}

bool well_formed(const std::string& reply) {
  return reply == "ok" || reply.rfind("ok ", 0) == 0 || reply.rfind("error ", 0) == 0;
}

std::string run(std::string_view line) {
  const std::string reply = ui::backend::run_control_command(line);
  if (!well_formed(reply) || reply.find('\n') != std::string::npos) __builtin_trap();
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string folder = fuzz_support::use_private_machine();
  // The channel must run for boxes and menus to wait; nobody connects to its socket.
  if (!ui::start_control_channel(folder + "/ui.sock")) __builtin_trap();
  ui::set_event_window(kAbsentEventWindow);
  ui::TrayIcon icon;
  icon.window = kAbsentEventWindow;
  icon.id = kTrayId;
  icon.callback_message = kTrayCallback;
  ui::backend::note_tray_icon(icon);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int yes_no = ui::backend::open_box(true, "");
  const int ok_box = ui::backend::open_box(false, "");
  const int menu = ui::backend::open_menu(menu_items(), "");
  const int dialog = ui::backend::open_dialog("Fuzz", kAbsentDialogWindow, "");

  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    run(line);
    start = end + 1;
  }

  // Whatever is still open is answered, so that the waits below return at once.
  while (run("dismiss") == "ok") {
  }
  for (;;) {
    const std::string yes = run("answer yes");
    const std::string ok = run("answer ok");
    if (yes == "error no box" && ok == "error no box") break;
  }
  ui::backend::wait_answer(yes_no, 0);
  ui::backend::wait_answer(ok_box, 0);
  ui::backend::wait_answer(menu, 0);
  ui::backend::close_dialog(dialog);
  return 0;
}
