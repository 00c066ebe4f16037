/*
 * Renders each Event as one JSON object on one line. Every line goes to the optional on_line
 * callback, and, when a file is open, it is appended with a newline and flushed.
 */
#include "event_log.h"

namespace vbus {

namespace {

constexpr unsigned char kFirstPrintable = 0x20;

std::string quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < kFirstPrintable) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace

Event::Event(std::string_view name) { fields_.emplace_back("event", quoted(name)); }

// The value is stored unquoted, so it appears as a JSON number.
Event& Event::num(std::string_view key, uint64_t value) {
  fields_.emplace_back(std::string(key), std::to_string(value));
  return *this;
}

Event& Event::text(std::string_view key, std::string_view value) {
  fields_.emplace_back(std::string(key), quoted(value));
  return *this;
}

std::string Event::json() const {
  std::string out = "{";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += ',';
    // Keys are quoted here; a repeated key is written twice, not merged.
    out += quoted(fields_[i].first) + ":" + fields_[i].second;
  }
  return out + "}";
}

EventLog::~EventLog() {
  if (file_ != nullptr) std::fclose(file_);
}

bool EventLog::open(const std::string& path) {
  // An empty path leaves file_ null, so write only feeds on_line.
  if (path.empty()) return true;
  file_ = std::fopen(path.c_str(), "we");
  return file_ != nullptr;
}

void EventLog::write(const Event& event) {
  if (on_line) on_line(event.json());
  if (file_ == nullptr) return;
  const std::string line = event.json() + "\n";
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

}  // namespace vbus
