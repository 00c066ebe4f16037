#include "options.h"

#include <cstdlib>
#include <string_view>

namespace vbus {

namespace {

constexpr const char* kRootVariable = "ZELTO_ROOT";
// Enough for any sensible test; a bigger answer than the table is padded with zeros.
constexpr std::size_t kMaxStatusLength = 4096;
// Keeps strtoul far from overflow; every accepted value is much smaller.
constexpr std::size_t kMaxDigits = 9;
constexpr unsigned long kMaxMilliseconds = 600000;

bool parse_number(std::string_view text, unsigned long max, unsigned long& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (text.size() > kMaxDigits) return false;
  value = std::strtoul(std::string(text).c_str(), nullptr, 10);
  return value <= max;
}

bool parse_port_list(std::string_view text, std::set<unsigned>& ports) {
  while (!text.empty()) {
    const auto comma = text.find(',');
    unsigned long port = 0;
    if (!parse_number(text.substr(0, comma), kLastPort, port)) return false;
    ports.insert(static_cast<unsigned>(port));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace

const char* usage_text() {
  return "usage: vbus-host [--root DIR] [--instance NAME] [--interface-class GUID]\n"
         "                 [--hardware-id ID]... [--no-hardware-id] [--taken P,P,...] [--all-taken]\n"
         "                 [--status-length N] [--fail-plugin] [--events FILE]\n"
         "                 [--no-enumerate] [--lsusb FILE|-] [--reply-timeout MS] [--debounce MS]\n";
}

bool parse_options(int argc, char** argv, Options& out, std::string& error, bool& help) {
  help = false;
  if (const char* root = std::getenv(kRootVariable)) out.root = root;
  bool ids_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view& v) {
      if (i + 1 >= argc) {
        error = std::string(arg) + " needs a value";
        return false;
      }
      v = argv[++i];
      return true;
    };
    std::string_view v;
    if (arg == "--help" || arg == "-h") {
      help = true;
      return true;
    } else if (arg == "--root") {
      if (!value(v)) return false;
      out.root = v;
    } else if (arg == "--instance") {
      if (!value(v)) return false;
      if (v.empty() || v == "." || v == ".." || v.find('/') != std::string_view::npos) {
        error = "bad instance name";
        return false;
      }
      out.instance = v;
    } else if (arg == "--interface-class") {
      if (!value(v)) return false;
      out.interface_class = v;
    } else if (arg == "--hardware-id") {
      if (!value(v)) return false;
      if (!ids_given) out.hardware_ids.clear();
      ids_given = true;
      out.hardware_ids.emplace_back(v);
    } else if (arg == "--no-hardware-id") {
      ids_given = true;
      out.hardware_ids.clear();
    } else if (arg == "--taken") {
      if (!value(v)) return false;
      if (!parse_port_list(v, out.taken)) {
        error = "bad port list (ports 0 to 127, comma-separated)";
        return false;
      }
    } else if (arg == "--all-taken") {
      for (unsigned p = kFirstUsablePort; p <= kLastPort; ++p) out.taken.insert(p);
    } else if (arg == "--status-length") {
      if (!value(v)) return false;
      unsigned long n = 0;
      if (!parse_number(v, kMaxStatusLength, n)) {
        error = "bad status length";
        return false;
      }
      out.status_length = n;
    } else if (arg == "--fail-plugin") {
      out.fail_plugin = true;
    } else if (arg == "--events") {
      if (!value(v)) return false;
      out.events_path = v;
    } else if (arg == "--no-enumerate") {
      out.enumerate = false;
    } else if (arg == "--lsusb") {
      if (!value(v)) return false;
      out.lsusb_path = v;
    } else if (arg == "--reply-timeout" || arg == "--debounce") {
      if (!value(v)) return false;
      unsigned long ms = 0;
      if (!parse_number(v, kMaxMilliseconds, ms) || (arg == "--reply-timeout" && ms == 0)) {
        error = "bad " + std::string(arg) + " value (milliseconds)";
        return false;
      }
      (arg == "--reply-timeout" ? out.reply_timeout_ms : out.connect_debounce_ms) = ms;
    } else {
      error = "unknown option " + std::string(arg);
      return false;
    }
  }
  for (const auto& id : out.hardware_ids) {
    if (id.find_first_of("\r\n") != std::string::npos) {
      error = "a hardware id must stay on one line";
      return false;
    }
  }
  return true;
}

}  // namespace vbus
