#pragma once
// The UC client's script (--uc-script): one step a line, run from the moment the UC client has
// found the device; `#` starts a comment line. See README.md for the steps.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "uc_reports.h"

namespace vbus {

struct ScriptStep {
  enum class Kind {
    kWait,              // wait MS
    kWaitFor,           // wait-for gruu|in_call|idle|key [MS]
    kCall,              // call STATE
    kText,              // text FIELD TEXT...
    kMute,              // mute on|off
    kLed,               // led on|off
    kSignin,            // signin URI USER PASSWORD
    kDismissSignin,     // dismiss-signin
    kSignoutDeskphone,  // signout-deskphone
    kHeartbeat,         // heartbeat MS (0 stops them)
    kAudio,             // audio start|stop
    kReport,            // report HEX (any output report, id first)
  };
  Kind kind = Kind::kWait;
  uint64_t ms = 0;
  std::string condition;  // wait-for
  CallState state = CallState::kNoChange;
  DisplayField field = DisplayField::kCallStatus;
  std::string text;
  std::vector<std::string> items;  // signin
  bool on = false;
  ReportBytes report;
};

inline constexpr uint64_t kDefaultWaitForMs = 10000;

// false with "line N: ..." in `error`.
bool parse_script(std::string_view text, std::vector<ScriptStep>& steps, std::string& error);
bool load_script(const std::string& path, std::vector<ScriptStep>& steps, std::string& error);

}  // namespace vbus
