// Where a dialog opens on the desktop, and the About dialog's buttons and texts.
#include <gtest/gtest.h>

#include <optional>

#include "shell/dialogs/about_dialog.h"
#include "shell/dialogs/dialog_position.h"

using namespace zelto::shell;

namespace {

// ---- positionDialog ----

struct PositionRow {
  // Rectangles are left, top, right, bottom.
  const char* name;
  DialogRect dialog;
  DialogRect desktop;
  DialogPoint expected;
};

// The position is the desktop's left and top plus free - free/4 on each axis, where free is
// desktop size minus dialog size. Division truncates toward zero, so a negative free space keeps a
// quarter rounded toward zero.
TEST(PositionDialog, ThreeQuartersOfTheFreeSpaceTruncatedTowardZero) {
  const PositionRow rows[] = {
      {"full hd", {0, 0, 375, 160}, {0, 0, 1920, 1080}, {1545 - 386, 920 - 230}},
      {"the dialog's own position does not matter", {500, 700, 875, 860}, {0, 0, 1920, 1080}, {1159, 690}},
      {"desktop left of the primary", {0, 0, 375, 160}, {-1920, -100, 0, 980}, {-1920 + 1159, -100 + 690}},
      {"free space of 7 keeps a quarter of 1", {0, 0, 93, 93}, {0, 0, 100, 100}, {6, 6}},
      {"no free space", {0, 0, 800, 600}, {10, 20, 810, 620}, {10, 20}},
      // Larger than the desktop: -80 - (-20) = -60; -5 - (-1) = -4 (a floor would give -3).
      {"wider than the desktop", {0, 0, 2000, 1085}, {0, 0, 1920, 1080}, {-60, -4}},
      {"a free space of -3 keeps no quarter", {0, 0, 1923, 160}, {0, 0, 1920, 1080}, {-3, 690}},
  };
  for (const auto& row : rows) {
    // For full hd, free x is 1920 - 375 = 1545 and 1545/4 = 386, giving 1159. Free y is 920 and
    // 920/4 = 230, giving 690.
    EXPECT_EQ(positionDialog(row.dialog, row.desktop), row.expected) << row.name;
  }
}

// ---- About ----

TEST(AboutDialogModel, EndsWithTheButtonIdAndIgnoresOthers) {
  struct Row {
    int button;
    std::optional<int> end;
  };
  // OK ends the dialog with 1 and Cancel with 2. Any other button returns nothing and leaves it
  // open.
  for (const Row& row : {Row{kButtonOk, 1}, Row{kButtonCancel, 2}, Row{1006, std::nullopt}}) {
    AboutDialog about;
    about.open();
    EXPECT_EQ(about.press(row.button), row.end) << row.button;
    EXPECT_EQ(about.is_open(), !row.end.has_value());
  }
  AboutDialog about;
  about.open();
  about.press(kButtonOk);
  // The end code stays the one from the first button that ended the dialog.
  EXPECT_EQ(about.press(kButtonCancel), std::nullopt);  // an ended dialog takes nothing more
  EXPECT_EQ(about.end_code(), 1);

  EXPECT_STREQ(kAboutDialogSpec.caption, "About Corvala Zelto Vevivuzir");
  // ASSERT guards the two indexed controls below.
  ASSERT_GE(kAboutDialogSpec.controls.size(), 2u);
  EXPECT_STREQ(kAboutDialogSpec.controls[0].text, "Corvala Zelto Vevivuzir Version 4.4.0.0");
  EXPECT_STREQ(kAboutDialogSpec.controls[1].text, "Nervo Version Supported: 5.8.0 and above");
}

}  // namespace
