#include "platform/os/fault.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace platform {

namespace {

constexpr int kAlways = -1;
constexpr char kEnvVar[] = "ZELTO_FAULTS";
constexpr char kListSeparator = ',';
constexpr char kCountSeparator = ':';
constexpr std::string_view kAlwaysText = "*";
// A larger count is as good as "always" for any run and keeps the arithmetic in int.
constexpr int kMaxCount = 1000000;
constexpr size_t kMaxCountDigits = 7;

struct Faults {
  std::mutex lock;
  std::map<std::string, int, std::less<>> pending;  // point -> remaining checks, or kAlways
  bool env_loaded = false;
};

// Never destroyed: detached threads may check points while the process exits.
Faults& faults() {
  static Faults* f = new Faults;
  return *f;
}

void set_locked(Faults& f, std::string_view point, int count) {
  if (point.empty()) return;
  if (count == 0) {
    auto it = f.pending.find(point);
    if (it != f.pending.end()) f.pending.erase(it);
    return;
  }
  f.pending.insert_or_assign(std::string(point), count < 0 ? kAlways : count);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Points themselves contain ':' ("thread_start:discovery_server"), so only a last segment that
// is a number or "*" is read as the count. A point whose own last segment is a number needs its
// count written out ("event_create:7:1").
void parse_entry(Faults& f, std::string_view entry) {
  entry = trim(entry);
  if (entry.empty()) return;
  auto colon = entry.rfind(kCountSeparator);
  if (colon != std::string_view::npos) {
    std::string_view suffix = entry.substr(colon + 1);
    std::string_view point = entry.substr(0, colon);
    if (suffix == kAlwaysText) {
      set_locked(f, point, kAlways);
      return;
    }
    if (!suffix.empty() && suffix.find_first_not_of("0123456789") == std::string_view::npos) {
      // Too many digits to parse safely is "always" for any run.
      const bool huge = suffix.size() > kMaxCountDigits;
      long count = huge ? kMaxCount : std::strtol(std::string(suffix).c_str(), nullptr, 10);
      set_locked(f, point, count > kMaxCount ? kMaxCount : static_cast<int>(count));
      return;
    }
  }
  set_locked(f, entry, 1);
}

void load_env_locked(Faults& f) {
  if (f.env_loaded) return;
  f.env_loaded = true;
  const char* text = std::getenv(kEnvVar);
  if (text == nullptr) return;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto comma = rest.find(kListSeparator);
    parse_entry(f, rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

void inject_fault(std::string_view point, int count) {
  Faults& f = faults();
  std::lock_guard<std::mutex> guard(f.lock);
  load_env_locked(f);
  set_locked(f, point, count);
}

void clear_faults() {
  Faults& f = faults();
  std::lock_guard<std::mutex> guard(f.lock);
  load_env_locked(f);  // so that the environment's faults cannot come back after a clear
  f.pending.clear();
}

bool take_fault(std::string_view point) {
  Faults& f = faults();
  std::lock_guard<std::mutex> guard(f.lock);
  load_env_locked(f);
  auto it = f.pending.find(point);
  if (it == f.pending.end()) return false;
  if (it->second != kAlways && --it->second == 0) f.pending.erase(it);
  return true;
}

}  // namespace platform
