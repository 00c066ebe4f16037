// A registry file of any content, read and written back. Written back unchanged it reads the same;
// a file in one line-end style that ends with a line end comes back byte for byte, its byte order
// mark included. A value then set in it reads back as set, and the mark stays.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/registry_file.h"

namespace regfile = platform::regfile;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kKey = "Software\\Corvala\\Fuzz";
constexpr std::string_view kName = "Value";

// Whether the writer is expected to give back exactly `text`: every line ends the same way (LF,
// or one CR and LF) and the last line is ended. Files that mix styles come back in the first
// line's style.
bool in_one_style(std::string_view text) {
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  if (text.empty()) return true;
  if (text.back() != '\n') return false;
  const std::size_t first = text.find('\n');
  const bool crlf = first > 0 && text[first - 1] == '\r';
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl - start);
    if (crlf) {
      if (line.empty() || line.back() != '\r') return false;
      line.remove_suffix(1);
    }
    if (!line.empty() && line.back() == '\r') return false;
    start = nl + 1;
  }
  return true;
}

bool has_bom(std::string_view text) { return text.substr(0, kBom.size()) == kBom; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  regfile::Document doc = regfile::parse(text);
  const std::string written = regfile::serialize(doc);
  if (in_one_style(text) && written != text) __builtin_trap();
  if (has_bom(written) != has_bom(text)) __builtin_trap();
  // What was written once is written the same way again.
  if (regfile::serialize(regfile::parse(written)) != written) __builtin_trap();

  // A value made of the input's last bytes, set and read back.
  regfile::Value v;
  v.name = std::string(kName);
  v.type = platform::kRegBinary;
  v.data.assign(data + size / 2, data + size);
  regfile::set_value(doc, platform::Hive::CurrentUser, kKey, v);
  regfile::ensure_header(doc);
  const std::string changed = regfile::serialize(doc);
  if (has_bom(changed) != has_bom(text)) __builtin_trap();
  const regfile::Document reread = regfile::parse(changed);
  const regfile::Value* read = regfile::find_value(reread, platform::Hive::CurrentUser, kKey, kName);
  if (read == nullptr || read->type != v.type || read->data != v.data) __builtin_trap();
  return 0;
}
