#pragma once
// Reading the UI trace in tray tests: the lines of one event and the string members of a line.
#include <sstream>
#include <string>
#include <vector>

namespace tray_trace {

// The value of the string member `key` in one trace line, JSON escapes undone (\uXXXX only below
// 0x80, which is all the trace writes); "<missing>" when absent.
inline std::string field(const std::string& line, const std::string& key) {
  const std::string start = "\"" + key + "\":\"";
  const auto pos = line.find(start);
  if (pos == std::string::npos) return "<missing>";
  std::string value;
  for (std::size_t i = pos + start.size(); i < line.size() && line[i] != '"'; ++i) {
    if (line[i] != '\\') {
      value += line[i];
    } else if (line[i + 1] == 'u') {
      value += static_cast<char>(std::stoi(line.substr(i + 2, 4), nullptr, 16));
      i += 5;
    } else {
      value += line[++i];
    }
  }
  return value;
}

inline std::string event_of(const std::string& line) { return field(line, "event"); }

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The lines of the given event, in order.
inline std::vector<std::string> events(const std::string& text, const std::string& event) {
  std::vector<std::string> out;
  for (const std::string& line : lines(text)) {
    if (event_of(line) == event) out.push_back(line);
  }
  return out;
}

}  // namespace tray_trace
