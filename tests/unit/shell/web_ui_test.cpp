/*
 * Checks how the phone's web page is launched from the shell. is_dotted_ipv4 is checked against a
 * table of accepted and rejected texts. The WebUiLaunch fixture enables the phone's web server,
 * gives it an address and points URL_OPENER at a script that writes its arguments, each followed
 * by '|', to a file. launch_phone_web_ui is then run under a log capture, and the tests check both
 * what the script received and which warning was logged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/log.h"
#include "common/settings.h"
#include "link/pairing/pairing_session.h"
#include "shell/config.h"
#include "shell/web_ui.h"
#include "tests/support/log_capture.h"
#include "tests/support/logger_scope.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace testing_support;
using namespace zelto::common;
using namespace zelto::link;
using namespace zelto::shell;

namespace {

TEST(WebUi, DottedAddressCheck) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Rejected forms include an octet over 255, too few or too many parts, trailing text, leading
  // zeros, an empty string and empty or non-numeric parts.
  const Case cases[] = {{"192.0.2.10", true}, {"0.0.0.0", true},          {"255.255.255.255", true},
                        {"256.0.0.1", false}, {"1.2.3", false},           {"1.2.3.4.5", false},
                        {"1.2.3.4 ", false},  {"1.2.3.4;touch x", false}, {"0001.2.3.4", false},
                        {"", false},          {"a.b.c.d", false},         {"1..3.4", false}};
  for (const auto& c : cases) EXPECT_EQ(is_dotted_ipv4(c.text), c.ok) << c.text;
}

class WebUiLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZELTO_UI_TRACE", (dir / "ui.trace").c_str(), 1);
    // Defaults are loaded first so that the URL_OPENER set below is not overwritten.
    ZeltoSetDefaultConfig(settings_);
    // A stand-in opener that records the one argument it was given.
    write_file(dir / "opener", "#!/bin/sh\nprintf '%s|' \"$@\" > \"" + (dir / "opened") + "\"\n");
    chmod((dir / "opener").c_str(), 0755);
    settings_.URL_OPENER = dir / "opener";
    pairing_session_->httpd_enabled.store(1);
    pairing_session_->httpd_cfg_enabled.store(1);
    pairing_session_->httpd_cfg_secured.store(0);
    pairing_session_->set_phone_ip_text("192.0.2.10");
  }
  void TearDown() override { unsetenv("ZELTO_UI_TRACE"); }
  LoggerScope logger_;  // the settings carry the log level
  PairingSessionScope pairing_session_;
  TempDir dir;
  Settings settings_;  // the menu command is given its settings: none is installed
};

TEST_F(WebUiLaunch, OpensThePageWithOneArgument) {
  for (int secured : {0, 1}) {
    // Removes the previous round's output so that it cannot satisfy this round's wait.
    std::remove((dir / "opened").c_str());
    pairing_session_->httpd_cfg_secured.store(secured);
    LogCapture cap(ZELTO_DBG_INFO);
    launch_phone_web_ui(*pairing_session_, settings_);
    const std::string url = secured ? "https://192.0.2.10" : "http://192.0.2.10";
    // Polls for up to 5 s for the script's output instead of reading it at once.
    ASSERT_TRUE(wait_for_text(dir / "opened", url + "|", std::chrono::seconds(5)));
    EXPECT_EQ(read_file(dir / "opened"), url + "|");
    EXPECT_EQ(cap.count("Launching Phone Web UI " + url), 1);
  }
}

TEST_F(WebUiLaunch, RefusesWhatIsNotAPlainAddressAndWarnsWhenTheServerIsOff) {
  struct Case {
    int enabled, cfg_enabled;
    const char* address;
    const char* log_line;
  };
  // The third case's address carries extra text that must never reach the script as a further
  // argument.
  const Case cases[] = {
      {0, 1, "192.0.2.10", "Can't launch Phone Web UI. Web Server is disabled on Phone."},
      {1, 0, "192.0.2.10", "Can't launch Phone Web UI. Web Server Configuration Mode is disabled on Phone."},
      {1, 1, "192.0.2.10 --help", "Phone address is not a dotted IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log_line);
    pairing_session_->httpd_enabled.store(c.enabled);
    pairing_session_->httpd_cfg_enabled.store(c.cfg_enabled);
    pairing_session_->httpd_cfg_secured.store(1);  // the secured flag does not matter when a warning applies
    pairing_session_->set_phone_ip_text(c.address);
    LogCapture cap(ZELTO_DBG_INFO);
    launch_phone_web_ui(*pairing_session_, settings_);
    EXPECT_EQ(cap.count(c.log_line), 1);
  }
  // Gives any wrongly started script time to write before its output is checked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(file_exists(dir / "opened"));
  // The configuration-mode warning must also reach the UI trace, not only the log.
  EXPECT_NE(read_file(dir / "ui.trace").find("Web Server Configuration Mode is disabled on Phone."), std::string::npos);
}

}  // namespace
