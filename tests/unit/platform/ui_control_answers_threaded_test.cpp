// Message boxes and popup menus waiting for the UI control channel: answers on the main thread
// with its nested loop and on other threads, WM_QUIT inside nested loops, menu picks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/modal_dialog.h"
#include "tests/unit/platform/ui_control_fixture.h"

namespace platform::ui {
namespace {

using namespace control_testing;

// The outer box runs a message loop while it waits, and that loop hands the posted message to
// on_message, which opens the inner box. The inner call must return before the outer one can, so
// returned ends as inner, then outer, even though the outer box is answered first.
TEST_F(UiControlTest, BoxOnTheMainThreadRunsTheLoopAndBoxesAreAnsweredOldestFirst) {
  constexpr uint32_t kOpenInner = kWmApp + 1;
  std::vector<std::string> returned;  // main thread only
  int inner = 0;
  // Only kOpenInner opens a box here; the check on seen below expects it to be the one window
  // message dispatched during the test.
  on_message = [&](const Msg& msg) {
    if (msg.message != kOpenInner) return;
    inner = message_box("Inner", "Norvex", Icon::Information, Buttons::Ok);
    returned.push_back("inner");
  };
  std::thread user([this] {
    Client client(socket_);
    ASSERT_TRUE(client.wait_state([](const std::string& s) { return open_boxes(s) == 1; }));
    // Dispatched by the box's own loop: the inner box opens while the outer one waits.
    ASSERT_TRUE(post_message(window_, kOpenInner, 0, 0));
    ASSERT_TRUE(client.wait_state([](const std::string& s) { return open_boxes(s) == 2; }));
    // The channel answers the oldest open box, which is the outer yes/no box, so "ok" is refused
    // and "yes" is taken.
    EXPECT_EQ(client.send("answer ok"), "error box takes yes or no") << "the oldest is the question";
    EXPECT_EQ(client.send("answer yes"), "ok");
    // The answered outer box leaves the open count even though its message_box call is still
    // blocked under the inner loop; the inner Ok box now refuses "no".
    ASSERT_TRUE(client.wait_state([](const std::string& s) { return open_boxes(s) == 1; }));
    EXPECT_EQ(client.send("answer no"), "error box takes ok");
    EXPECT_EQ(client.send("answer ok"), "ok");
  });
  // Called on the main thread, so this box runs the nested loop that dispatches kOpenInner.
  const int outer = message_box("Exit?", "Norvex", Icon::Warning, Buttons::YesNo);
  returned.push_back("outer");
  user.join();

  EXPECT_EQ(outer, kIdYes);
  EXPECT_EQ(inner, kIdOk);
  EXPECT_EQ(returned, (std::vector<std::string>{"inner", "outer"})) << "the inner loop returns first";
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, kOpenInner);
  const std::string trace = read_file(trace_);
  EXPECT_NE(trace.find(R"({"event":"box","id":")"), std::string::npos);
  EXPECT_NE(trace.find(R"(","icon":"warning","buttons":"yesno","caption":"Norvex","text":"Exit?"})"),
            std::string::npos);
  std::vector<std::string> boxes;
  // Control events are dropped so that only the box events are compared, in trace order.
  for (const std::string& e : trace_events(trace_)) {
    if (e != "control") boxes.push_back(e);
  }
  // Both opens come before either close, which shows the two boxes were open at the same time.
  EXPECT_EQ(boxes, (std::vector<std::string>{"box", "box", "box_close", "box_close"}));
}

// Off the main thread the box blocks with no loop. In the answered case the client says no; in the
// stopped case stopping the channel ends the wait. Both cases give kIdNo.
TEST_F(UiControlTest, BoxOnAnotherThreadBlocksUntilAnsweredOrTheChannelStops) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "channel stops" : "answered");
    std::atomic<int> result{-1};
    std::thread asker([&] { result = message_box("Sure?", "Norvex", Icon::Question, Buttons::YesNo); });
    {
      Client client(socket_);
      ASSERT_TRUE(client.wait_state([](const std::string& s) { return open_boxes(s) == 1; }));
      // Still -1: the asker is blocked while its box is open.
      EXPECT_EQ(result.load(), -1);
      if (!stop) {
        EXPECT_EQ(client.send("answer no"), "ok");
      }
    }
    // The client has already left its scope, so the channel is stopped with no client connected.
    if (stop) stop_control_channel();
    asker.join();
    EXPECT_EQ(result.load(), kIdNo);
  }
  // Without the channel boxes answer at once again.
  EXPECT_EQ(message_box("Sure?", "Norvex", Icon::Question, Buttons::YesNo), kIdNo);
}

// For each kind of nested loop, a WM_QUIT posted from another thread ends that loop with its
// cancel result and is posted again. The outer get_message then still sees it, with the exit code
// 7.
TEST_F(UiControlTest, QuitTakenInsideANestedLoopIsPostedAgain) {
  // The dialog never ends by itself, so only the quit can end its loop.
  struct ModalEnds : ModalDialog {
    void on_event(const DialogEvent&) override {}
    bool ended() const override { return false; }
    int end_code() const override { return 1; }
    std::string describe() const override { return "{}"; }
  };
  struct Case {
    const char* name;
    std::function<int()> run;
    std::function<bool(const std::string&)> is_open;
    int expected;
  };
  const Case cases[] = {
      {"yes/no box", [] { return message_box("q", "c", Icon::Question, Buttons::YesNo); },
       [](const std::string& s) { return open_boxes(s) == 1; }, kIdNo},
      {"ok box", [] { return message_box("i", "c", Icon::Information, Buttons::Ok); },
       [](const std::string& s) { return open_boxes(s) == 1; }, kIdOk},
      {"menu", [this] { return static_cast<int>(track_popup_menu(window_, {MenuItem::command(11, "On")})); }, menu_open,
       0},
      {"dialog",
       [] {
         ModalEnds dialog;
         return run_modal_dialog("Endless", dialog);
       },
       dialog_open, kDialogCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread user([&] {
      Client client(socket_);
      ASSERT_TRUE(client.wait_state(c.is_open));
      post_quit_message(7);
    });
    // Expected results: kIdNo for the yes/no box, kIdOk for the ok box, 0 for the menu,
    // kDialogCancelled for the dialog.
    EXPECT_EQ(c.run(), c.expected);
    user.join();
    Msg msg;
    // get_message returns false for WM_QUIT and leaves the quit code in wparam.
    EXPECT_FALSE(get_message(msg)) << "the quit waits for the outer loop";
    EXPECT_EQ(msg.wparam, 7u);
  }
}

// 11 and 14 can be picked, 12 is disabled, and the submenu Sub holds 21.
std::vector<MenuItem> sample_menu() {
  MenuItem off = MenuItem::command(12, "Off");
  off.disabled = true;
  return {MenuItem::command(11, "On"), off, MenuItem::command(14, "Tick"), MenuItem::separator(),
          MenuItem::submenu("Sub", {MenuItem::command(21, "Deep")})};
}

TEST_F(UiControlTest, MenuWaitsForAPickByIdOrTextOrADismiss) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> commands;  // command, reply
    uint32_t chosen;
  };
  // A pick can name an item by decimal or hex id (0x0E is 14) or by text, including "Deep" inside
  // the submenu. Disabled items, the submenu entry itself and unknown text are refused and leave
  // the menu open. A dismiss yields 0.
  const Case cases[] = {
      {{{"pick 11", "ok 11"}}, 11},
      {{{"pick Deep", "ok 21"}}, 21},
      {{{"pick Off", "error item cannot be chosen"},
        {"pick 12", "error item cannot be chosen"},
        {"pick Sub", "error item cannot be chosen"},
        {"pick Nothing", "error no such item"},
        {"pick 0x0E", "ok 14"}},
       14},
      {{{"dismiss", "ok"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commands.front().first);
    std::thread user([&] {
      Client client(socket_);
      ASSERT_TRUE(client.wait_state(menu_open));
      // Every command in a case goes to the same open menu; only an accepted pick or a dismiss
      // ends it.
      for (const auto& [command, reply] : c.commands) EXPECT_EQ(client.send(command), reply) << command;
    });
    EXPECT_EQ(track_popup_menu(window_, sample_menu()), c.chosen);
    user.join();
  }
  const std::vector<std::string> events = trace_events(trace_);
  // Each of the four cases leaves one menu_open and one menu event.
  EXPECT_EQ(std::count(events.begin(), events.end(), "menu_open"), 4);
  EXPECT_EQ(std::count(events.begin(), events.end(), "menu"), 4);
  EXPECT_NE(read_file(trace_).find(R"("chosen":"21"})"), std::string::npos);

  // A chooser that is set still decides at once.
  set_menu_chooser([](const std::vector<MenuItem>&) { return 11u; });
  EXPECT_EQ(track_popup_menu(window_, sample_menu()), 11u);
  // Cleared so that the chooser does not carry into later tests in the same process.
  set_menu_chooser(nullptr);
}

}  // namespace
}  // namespace platform::ui
