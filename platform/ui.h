#pragma once
// The user interface seen from the program: message boxes now, tray and dialogs later. The
// headless backend records every change in a trace file (one JSON object per line), whose path is
// the environment variable ZELTO_UI_TRACE or "<runtime dir>/ui-<uid>.trace".
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::ui {

enum class Icon { None, Information, Warning, Error, Question };
enum class Buttons { Ok, YesNo };

// Box answers (IDOK, IDYES, IDNO).
constexpr int kIdOk = 1;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

// MessageBox without owner: blocks the calling thread until answered. The headless backend
// answers OK boxes at once and Yes/No questions with No.
int message_box(std::string_view text, std::string_view caption, Icon icon, Buttons buttons);

// Appends one event to the trace: {"event":"<event>","<k>":"<v>",...}.
void trace(std::string_view event, const std::vector<std::pair<std::string, std::string>>& fields);

// The trace file's path.
std::string trace_path();

}  // namespace platform::ui
