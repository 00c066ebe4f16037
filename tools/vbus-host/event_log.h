#pragma once
// The machine-readable event log: one JSON object per line, written whole and flushed, so that a
// test can follow the file while the simulator runs.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vbus {

// One event under construction: {"event":"<name>", fields in the order added}.
class Event {
 public:
  explicit Event(std::string_view name);
  Event& num(std::string_view key, uint64_t value);
  Event& text(std::string_view key, std::string_view value);
  std::string json() const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;  // key, JSON value
};

class EventLog {
 public:
  EventLog() = default;
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  // Opens (truncates) the file; an empty path keeps the log off. false when it cannot be opened.
  bool open(const std::string& path);
  void write(const Event& event);
  // Also hands every line (without its newline) here; for tests of the simulator's parts.
  std::function<void(const std::string&)> on_line;

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace vbus
