/*
 * Turns one control line into an action on the shared UI state and a reply. execute splits the
 * line on blanks, then matches the verb together with the word count against fixed OS events,
 * numeric posts, tray clicks, answers and dialog input. It returns a Reply whose effects are extra
 * trace fields. run_command traces the command, with dialog text reduced to its length, and
 * returns only the reply text.
 */
#include "platform/ui/ui_control_commands.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ui/message_queue.h"
#include "platform/ui/modal_dialog.h"
#include "platform/ui/os_event_numbers.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_control_numbers.h"
#include "platform/ui/ui_control_state.h"

namespace platform::ui::control {

namespace {

// Runs of blanks give no empty words: "pick  3" splits into "pick" and "3". A missing blank makes
// find return npos, clamped to the line's end.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < line.size()) {
    const size_t end = std::min(line.find(' ', pos), line.size());
    if (end > pos) words.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return words;
}

struct Reply {
  std::string text;
  std::vector<std::pair<std::string, std::string>> effects;  // traced with the command
};

// Posting needs a window; a failed post_message is reported as a gone window, and a successful one
// lists the posted values as trace effects.
Reply post_to(Hwnd window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  if (window == 0) return {"error no event window", {}};
  if (!post_message(window, message, wparam, lparam)) return {"error window gone", {}};
  return {"ok",
          {{"window", std::to_string(window)},
           {"message", std::to_string(message)},
           {"wparam", std::to_string(wparam)},
           {"lparam", std::to_string(lparam)}}};
}

struct OsEvent {
  const char* command;
  uint32_t message;
  uintptr_t wparam;
};

// Each of these takes no argument; the lparam posted is always 0.
const OsEvent kOsEvents[] = {
    {"lock", kWmWtsSessionChange, kWtsSessionLock},
    {"unlock", kWmWtsSessionChange, kWtsSessionUnlock},
    {"suspend", kWmPowerBroadcast, kPbtApmSuspend},
    {"resume", kWmPowerBroadcast, kPbtApmResumeAutomatic},
    {"queryendsession", kWmQueryEndSession, 0},
    {"endsession", kWmEndSession, kEndSessionEnding},
    {"close", kWmClose, 0},
    {"settingchange", kWmWinIniChange, 0},
};

// Takes the first word off `rest`, and the one blank after it: what remains of a dialog's text
// command is its text exactly as sent.
std::string_view take_word(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const size_t end = std::min(rest.find(' '), rest.size());
  const std::string_view word = rest.substr(0, end);
  // Clamped so that a last word with no blank after it leaves rest empty instead of running past
  // it.
  rest.remove_prefix(std::min(end + 1, rest.size()));
  return word;
}

Reply dialog_command(std::string_view line) {
  std::string_view rest = line;
  take_word(rest);  // "dialog"
  const std::string_view input = take_word(rest);
  int64_t control = 0;
  // A control id must fit an int. For "dialog text 5 hi there" the control is 5 and rest is "hi
  // there", kept with its inner blanks.
  if (!parse_signed(take_word(rest), INT_MIN, INT_MAX, control)) return {"error dialog needs a control id", {}};
  DialogEvent event;
  event.control = static_cast<int>(control);
  if (input == "text") {
    event.kind = DialogEvent::Kind::Text;
    event.text = std::string(rest);
  } else if (input == "check") {
    // rest is compared whole, so a trailing blank after the digit is refused.
    if (rest != "0" && rest != "1") return {"error check takes 0 or 1", {}};
    event.kind = DialogEvent::Kind::Check;
    event.checked = rest == "1";
  } else if (input == "press") {
    if (!rest.empty()) return {"error press takes a control id", {}};
    event.kind = DialogEvent::Kind::Press;
  } else {
    return {"error unknown dialog input", {}};
  }
  // The reply text comes from the state, which queues the event for the innermost open dialog.
  return {state().dialog_input(std::move(event)), {}};
}

Reply execute(std::string_view line) {
  const std::vector<std::string_view> words = split_words(line);
  if (words.empty()) return {"error empty command", {}};
  const std::string_view verb = words[0];
  UiState& s = state();

  for (const OsEvent& e : kOsEvents) {
    // A known verb with extra words falls through to the final unknown-command error.
    if (verb == e.command && words.size() == 1) return post_to(s.event_window(), e.message, e.wparam, 0);
  }
  if (verb == "power" && words.size() == 2) {
    uint64_t code = 0;
    // parse_word takes negatives as their two's complement, so "power -1" posts the all-ones
    // wparam.
    if (!parse_word(words[1], code)) return {"error power takes a number", {}};
    return post_to(s.event_window(), kWmPowerBroadcast, static_cast<uintptr_t>(code), 0);
  }
  if (verb == "taskbarcreated" && words.size() == 1) {
    return post_to(s.event_window(), register_window_message("TaskbarCreated"), 0, 0);
  }
  if (verb == "post") {
    int64_t message = 0;
    uint64_t wparam = 0;
    int64_t lparam = 0;
    // The message must fit 32 bits and the lparam a signed pointer-sized word; any one bad word
    // refuses the whole command.
    if (words.size() != 4 || !parse_signed(words[1], 0, UINT32_MAX, message) || !parse_word(words[2], wparam) ||
        !parse_signed(words[3], INTPTR_MIN, INTPTR_MAX, lparam)) {
      return {"error post takes MSG WPARAM LPARAM", {}};
    }
    return post_to(s.event_window(), static_cast<uint32_t>(message), static_cast<uintptr_t>(wparam),
                   static_cast<intptr_t>(lparam));
  }
  if ((verb == "rightclick" || verb == "leftclick") && words.size() == 1) {
    const std::optional<TrayTarget> tray = s.tray();
    if (!tray) return {"error no tray icon", {}};
    return post_to(tray->window, tray->callback_message, tray->id,
                   verb == "rightclick" ? kWmRButtonDown : kWmLButtonDown);
  }
  if (verb == "answer" && words.size() == 2) return {s.answer_box(words[1]), {}};
  if (verb == "pick" && words.size() >= 2) {
    // The item text is the raw line after the verb and one blank, so blanks inside it are kept.
    std::string_view rest = line;
    take_word(rest);
    return {s.pick(rest), {}};
  }
  if (verb == "dismiss" && words.size() == 1) return {s.dismiss(), {}};
  if (verb == "dialog" && words.size() >= 2) return dialog_command(line);
  if (verb == "state" && words.size() == 1) return {"ok " + s.state_json(), {}};
  return {"error unknown command", {}};
}

// What the trace keeps of a command: typed dialog text may be a secret (a pairing code), so only
// its length is recorded.
std::string traced_command(std::string_view line) {
  std::string_view rest = line;
  std::string_view verb = take_word(rest);
  if (verb != "dialog") return std::string(line);
  std::string_view what = take_word(rest);
  if (what != "text") return std::string(line);
  std::string_view control = take_word(rest);
  return "dialog text " + std::string(control) + " <" + std::to_string(rest.size()) + " characters>";
}

}  // namespace

std::string run_command(std::string_view line) {
  Reply reply = execute(line);
  // The trace records the redacted command, while the caller still gets the full reply.
  std::vector<std::pair<std::string, std::string>> fields = {{"command", traced_command(line)}, {"reply", reply.text}};
  for (auto& effect : reply.effects) fields.push_back(std::move(effect));
  trace("control", fields);
  return reply.text;
}

}  // namespace platform::ui::control
