// Modal dialogs driven by the UI control channel: typed, checked and pressed input on the main
// thread, a close with its code, and a dialog without the channel.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/modal_dialog.h"
#include "tests/unit/platform/ui_control_fixture.h"

namespace platform::ui {
namespace {

using namespace control_testing;

// A small form: texts and check boxes by control id; button 1 ends it with 1, a close with its code.
class Form : public ModalDialog {
 public:
  // Each event kind is recorded in order. Text and Check keep the latest value for each control
  // id, a Press of control 1 ends the form with 1, and Closed ends it with the code the close
  // carried.
  void on_event(const DialogEvent& event) override {
    events.push_back(event.kind);
    switch (event.kind) {
      case DialogEvent::Kind::Text:
        texts[event.control] = event.text;
        break;
      case DialogEvent::Kind::Check:
        checks[event.control] = event.checked;
        break;
      case DialogEvent::Kind::Press:
        if (event.control == 1) end(1);
        break;
      case DialogEvent::Kind::Closed:
        end(static_cast<int>(event.code));
        break;
    }
  }
  bool ended() const override { return ended_; }
  int end_code() const override { return code_; }
  // Texts come first, then checks, each keyed by control id. For example, texts {10:"12 34  56"}
  // and checks {11:true} give {"10":"12 34  56","11":true}. A comma is added only once something
  // follows the opening brace.
  std::string describe() const override {
    std::string out = "{";
    for (const auto& [id, text] : texts)
      out += (out.size() > 1 ? "," : "") + json_string(std::to_string(id)) + ":" + json_string(text);
    for (const auto& [id, on] : checks)
      out += (out.size() > 1 ? "," : "") + json_string(std::to_string(id)) + ":" + (on ? "true" : "false");
    return out + "}";
  }

  std::map<int, std::string> texts;
  std::map<int, bool> checks;
  std::vector<DialogEvent::Kind> events;

 private:
  void end(int code) {
    ended_ = true;
    code_ = code;
  }
  bool ended_ = false;
  int code_ = 0;
};

// Commands arrive from the user thread, but on_event runs on the main thread inside
// run_modal_dialog, whose loop also dispatches window messages. hwnd is set while the dialog is
// open and is 0 again after it closes.
TEST_F(UiControlTest, ModalDialogTakesInputOnTheMainThreadUntilPressed) {
  std::atomic<Hwnd> hwnd{0};
  std::thread user([&] {
    Client client(socket_);
    ASSERT_TRUE(client.wait_state(dialog_open));
    EXPECT_NE(hwnd.load(), 0u);
    // The text is everything after the control id, so the double blank is kept.
    EXPECT_EQ(client.send("dialog text 10 12 34  56"), "ok");
    EXPECT_EQ(client.send("dialog check 11 1"), "ok");
    // This press is recorded, but it does not end the form, because only control 1 does.
    EXPECT_EQ(client.send("dialog press 5"), "ok") << "a button that does not end the form";
    ASSERT_TRUE(post_message(window_, kWmApp + 5, 0, 0));  // the dialog's loop serves the window too
    // Waiting for these fields ensures the text and check have been applied before the ending
    // press.
    ASSERT_TRUE(client.wait_state(
        [](const std::string& s) { return s.find(R"("fields":{"10":"12 34  56","11":true})") != std::string::npos; }));
    EXPECT_EQ(client.send("dialog press 1"), "ok");
  });
  Form form;
  EXPECT_EQ(run_modal_dialog("PairCode", form, &hwnd), 1);
  user.join();
  EXPECT_EQ(hwnd.load(), 0u);
  EXPECT_EQ(form.texts[10], "12 34  56") << "the text is the rest of the line, blanks kept";
  EXPECT_TRUE(form.checks[11]);
  // There are two Press events: control 5, then the ending control 1.
  EXPECT_EQ(form.events, (std::vector<DialogEvent::Kind>{DialogEvent::Kind::Text, DialogEvent::Kind::Check,
                                                         DialogEvent::Kind::Press, DialogEvent::Kind::Press}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, kWmApp + 5);
  const std::vector<std::string> events = trace_events(trace_);
  std::vector<std::string> dialog_events;
  for (const std::string& e : events) {
    if (e.rfind("dialog", 0) == 0) dialog_events.push_back(e);
  }
  // One open, one dialog event for each of the four commands, and one close.
  EXPECT_EQ(dialog_events,
            (std::vector<std::string>{"dialog_open", "dialog", "dialog", "dialog", "dialog", "dialog_close"}));
  const std::string trace = read_file(trace_);
  EXPECT_NE(trace.find(R"("name":"PairCode","window":")"), std::string::npos);
  // The open is traced with describe() before any input arrives, so its fields are empty.
  EXPECT_NE(trace.find(R"(,"fields":{}})"), std::string::npos) << "opened empty";
  EXPECT_NE(trace.find(R"(,"code":"1"})"), std::string::npos);
}

// A kWmDestroy posted to the dialog's window reaches the form as a single Closed event carrying
// wparam 3, which becomes the dialog's result.
TEST_F(UiControlTest, ModalDialogIsClosedByAPostedDestroyWithItsCode) {
  std::atomic<Hwnd> hwnd{0};
  std::thread closer([&] {
    Client client(socket_);
    ASSERT_TRUE(client.wait_state(dialog_open));
    ASSERT_TRUE(post_message(hwnd.load(), kWmDestroy, 3, 0));
  });
  Form form;
  EXPECT_EQ(run_modal_dialog("IPPairing", form, &hwnd), 3);
  closer.join();
  EXPECT_EQ(form.events, std::vector<DialogEvent::Kind>{DialogEvent::Kind::Closed});
  Client client(socket_);
  // Once the dialog has returned, a press has nothing to reach.
  EXPECT_EQ(client.send("dialog press 1"), "error no dialog");
}

// With the channel stopped, the dialog returns kDialogCancelled without passing any event to the
// form, yet the trace still records its open and close.
TEST_F(UiControlTest, WithoutTheChannelADialogIsCancelledAtOnce) {
  stop_control_channel();
  Form form;
  std::atomic<Hwnd> hwnd{0};
  EXPECT_EQ(run_modal_dialog("About", form, &hwnd), kDialogCancelled);
  EXPECT_TRUE(form.events.empty());
  EXPECT_EQ(hwnd.load(), 0u);
  EXPECT_EQ(trace_events(trace_), (std::vector<std::string>{"dialog_open", "dialog_close"}));
}

}  // namespace
}  // namespace platform::ui
