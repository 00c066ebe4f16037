// What the user types into the IP pairing dialog, one event a line:
//   A<text>      the address control's text ("a.b.c.d"; a missing part is a blank field)
//   F<i><text>   field i (a digit) changed to <text>
//   P<number>    a button pressed (1 Pair, 2 Cancel, anything else ignored)
//   D<number>    the window destroyed with that wparam
// A fresh dialog opens whenever the last one ended. Whatever was typed, every field holds at most
// three digits of an octet, and Pair hands over exactly the address the fields show.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "shell/dialogs/ip_pair_dialog.h"
#include "tests/support/test_shell.h"

using namespace zelto::shell;

namespace {

constexpr int kOctetMax = 255;

void check_fields(const IpPairDialog& dialog) {
  const IpOctets octets = dialog.octets();
  for (std::size_t i = 0; i < IpPairDialog::kFields; ++i) {
    const std::string& f = dialog.field(i);
    if (f.size() > IpPairDialog::kFieldDigits) __builtin_trap();
    int value = 0;
    for (char c : f) {
      if (c < '0' || c > '9') __builtin_trap();
      value = value * 10 + (c - '0');
    }
    if (value > kOctetMax || octets[i] != value) __builtin_trap();
  }
}

// The address control's text: parts between dots, the fields after the last part blank.
void set_address(IpPairDialog& dialog, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < IpPairDialog::kFields; ++i) {
    const std::size_t dot = text.find('.', start);
    dialog.field_changed(i, text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) {
      for (std::size_t j = i + 1; j < IpPairDialog::kFields; ++j) dialog.field_changed(j, "");
      return;
    }
    start = dot + 1;
  }
}

long number_of(std::string_view text) { return std::strtol(std::string(text).c_str(), nullptr, 10); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::use_private_machine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  // A shell of the target's own, whose pairing dialogs remember the address last handed over.
  static TestShell shell;
  std::optional<IpPairDialog> open_dialog(std::in_place, shell.ctx);
  open_dialog->open(0);
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = all.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (!open_dialog->is_open()) open_dialog.emplace(shell.ctx).open(0);
    IpPairDialog& dialog = *open_dialog;
    const std::string_view arg = line.substr(1);
    switch (line.front()) {
      case 'A':
        set_address(dialog, arg);
        break;
      case 'F':
        if (!arg.empty()) dialog.field_changed(static_cast<std::size_t>(arg.front() - '0'), arg.substr(1));
        break;
      case 'P': {
        const IpOctets shown = dialog.octets();
        const std::optional<int> code = dialog.press(static_cast<int>(number_of(arg)));
        if (code == kDialogEndOk && shell.dialogs.last_ip_octets.load() != pack_ip_octets(shown)) __builtin_trap();
        break;
      }
      case 'D':
        dialog.destroyed(static_cast<uintptr_t>(number_of(arg)));
        break;
      default:
        break;
    }
    check_fields(*open_dialog);
  }
  return 0;
}
