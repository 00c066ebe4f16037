/*
 * Turns script text into a list of ScriptStep values. parse_script cuts the text into lines,
 * strips a trailing CR and leading blanks, skips blank and '#' lines, and hands each remaining
 * line to parse_line. parse_line takes the first word as the verb and the second as its argument,
 * fills only the ScriptStep fields that verb uses, and returns a message on failure, which
 * parse_script prefixes with the line number. load_script reads the whole file first and prefixes
 * the path to any error. Parsing stops at the first bad line, and steps keeps the steps parsed
 * before it.
 */
#include "uc_script.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vbus {

namespace {

// Nine digits keep any accepted number below 10^9, so strtoull cannot overflow and the value fits
// well inside uint64_t.
constexpr std::size_t kMaxDigits = 9;
constexpr int kHexBase = 16;
constexpr const char* kWaitConditions[] = {"gruu", "in_call", "idle", "key"};

// Accepts only plain decimal digits, with no sign, blanks or hex. "0" passes, while "" and the
// ten-digit "1000000000" fail; value is untouched on failure.
bool number(std::string_view text, uint64_t& value) {
  if (text.empty() || text.size() > kMaxDigits || text.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  value = std::strtoull(std::string(text).c_str(), nullptr, 10);
  return true;
}

bool on_off(std::string_view text, bool& on) {
  if (text == "on" || text == "start") on = true;
  else if (text == "off" || text == "stop") on = false;
  else return false;
  return true;
}

// Appends to out rather than replacing it. "0aFF" gives 0x0A, 0xFF, while "abc" (odd length) or
// "zz" fails; a failure partway leaves the earlier bytes already pushed.
bool hex_bytes(std::string_view text, ReportBytes& out) {
  if (text.empty() || text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string pair(text.substr(i, 2));
    if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    out.push_back(static_cast<uint8_t>(std::strtoul(pair.c_str(), nullptr, kHexBase)));
  }
  return true;
}

// Splits off the first word of `rest`.
std::string_view word(std::string_view& rest) {
  // Only a space or tab separates words. When nothing but blanks is left, both rest and the
  // returned word become empty.
  const auto start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const auto end = rest.find_first_of(" \t");
  const std::string_view w = rest.substr(0, end);
  // Drops exactly one separator after the word; further blanks are skipped by the next call's
  // find_first_not_of.
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return w;
}

bool parse_line(std::string_view line, ScriptStep& s, std::string& error) {
  using Kind = ScriptStep::Kind;
  std::string_view rest = line;
  const std::string_view verb = word(rest);
  // arg is empty when the line holds only the verb, and each verb's own check then accepts or
  // rejects that.
  const std::string_view arg = word(rest);
  // more holds whatever follows the second word. The verbs wait, call, mute, led, audio, heartbeat
  // and report never look at it, so extra words after their argument are ignored.
  std::string_view more = rest;
  // bad always returns false, so each check reads as "ok || bad(...)" and yields the step's result
  // in one expression.
  const auto bad = [&](const std::string& what) {
    error = what;
    return false;
  };
  if (verb == "wait") {
    s.kind = Kind::kWait;
    return number(arg, s.ms) || bad("wait needs milliseconds");
  }
  if (verb == "wait-for") {
    s.kind = Kind::kWaitFor;
    s.condition = arg;
    bool known = false;
    // arg must equal one of the four names exactly; comparing a string_view with a const char*
    // compares the characters.
    for (const char* c : kWaitConditions) known = known || arg == c;
    if (!known) return bad("wait-for gruu, in_call, idle or key");
    // Without a trailing number, wait-for keeps kDefaultWaitForMs (10000 ms); "wait-for key 500"
    // sets 500.
    s.ms = kDefaultWaitForMs;
    const std::string_view limit = word(more);
    return limit.empty() || number(limit, s.ms) || bad("wait-for takes milliseconds after its condition");
  }
  if (verb == "call") {
    s.kind = Kind::kCall;
    const auto state = call_state_by_name(arg);
    if (!state) return bad("unknown call state '" + std::string(arg) + "'");
    s.state = *state;
    return true;
  }
  if (verb == "text") {
    s.kind = Kind::kText;
    const auto field = display_field_by_name(arg);
    if (!field) return bad("unknown display field '" + std::string(arg) + "'");
    s.field = *field;
    const auto start = more.find_first_not_of(" \t");
    // The text starts at its first non-blank character and keeps its inner and trailing blanks. A
    // field with nothing after it gives an empty text.
    s.text = start == std::string_view::npos ? "" : std::string(more.substr(start));
    return true;
  }
  if (verb == "mute" || verb == "led" || verb == "audio") {
    s.kind = verb == "mute" ? Kind::kMute : verb == "led" ? Kind::kLed : Kind::kAudio;
    return on_off(arg, s.on) || bad(std::string(verb) + " needs on/off (or start/stop)");
  }
  if (verb == "signin") {
    s.kind = Kind::kSignin;
    s.items = {std::string(arg)};
    for (std::string_view w = word(more); !w.empty(); w = word(more)) s.items.emplace_back(w);
    // Exactly three words are needed. A fourth word makes the count four and fails, and an empty
    // arg leaves only one empty item.
    return (s.items.size() == 3 && !s.items[0].empty()) || bad("signin URI USER PASSWORD");
  }
  if (verb == "dismiss-signin" || verb == "signout-deskphone") {
    s.kind = verb == "dismiss-signin" ? Kind::kDismissSignin : Kind::kSignoutDeskphone;
    // These verbs take no argument, so any word after the verb fails.
    return arg.empty() || bad(std::string(verb) + " takes nothing");
  }
  if (verb == "heartbeat") {
    s.kind = Kind::kHeartbeat;
    return number(arg, s.ms) || bad("heartbeat needs milliseconds (0 stops them)");
  }
  if (verb == "report") {
    s.kind = Kind::kReport;
    return hex_bytes(arg, s.report) || bad("report needs the report's bytes in hex, id first");
  }
  return bad("unknown step '" + std::string(verb) + "'");
}

}  // namespace

bool parse_script(std::string_view text, std::vector<ScriptStep>& steps, std::string& error) {
  steps.clear();
  std::size_t number_of_line = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A final line without a newline is still read, and text then becomes empty.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++number_of_line;
    // Dropping a trailing CR lets files with CRLF line ends parse the same as LF files.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto start = line.find_first_not_of(" \t");
    // A line is a comment only when '#' is its first non-blank character; a '#' later in a line is
    // part of its words.
    if (start == std::string_view::npos || line[start] == '#') continue;
    ScriptStep step;
    std::string why;
    // Each line gets a fresh ScriptStep, so fields set by one step never carry into the next.
    if (!parse_line(line.substr(start), step, why)) {
      error = "line " + std::to_string(number_of_line) + ": " + why;
      return false;
    }
    steps.push_back(std::move(step));
  }
  return true;
}

// Reads the whole file into memory and parses it in one pass. A path that cannot be opened fails
// before parsing and leaves steps unchanged.
bool load_script(const std::string& path, std::vector<ScriptStep>& steps, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::stringstream s;
  s << in.rdbuf();
  if (!parse_script(s.str(), steps, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

}  // namespace vbus
