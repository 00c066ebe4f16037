/*
 * Checks the log line format and the level gates, using LogCapture, which installs a logger at a
 * given level and hands back the lines it got. Also checks that nothing leaks while no stream is
 * set, and that long text is not cut.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "common/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/logger_scope.h"

using testing_support::LogCapture;
using namespace zelto::common;

namespace {

// An information line: the date and time in brackets, two spaces, then the tag and the message.
const std::regex kInfoLine(R"(\[\d\d/\d\d/\d\d : \d\d:\d\d:\d\d\]  Norvex: (.*))");
// An error line adds ERR to the tag and puts the origin in parentheses before the message.
const std::regex kErrLine(R"(\[\d\d/\d\d/\d\d : \d\d:\d\d:\d\d\]  Norvex ERR: \((.*)\) (.*))");

TEST(LogLine, InformationAndErrorLayout) {
  LogCapture cap(ZELTO_DBG_INFO);
  // A warning is written at the INFO level, so it comes out.
  log_msg(ZELTO_DBG_WRN, "state %d\n", 5);
  log_err("WinMain", 42, "Error %d\n", 88);
  log_err("a_function_name_longer_than_13", 7, "x\n");
  // log_raw writes the text as given, with no timestamp or tag.
  log_raw("Configs: %s\n", "raw");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 4u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kInfoLine)) << lines[0];
  EXPECT_EQ(m[1], "state 5");
  ASSERT_TRUE(std::regex_match(lines[1], m, kErrLine)) << lines[1];
  EXPECT_EQ(m[1], "      WinMain:  42");  // name right-aligned in 13 columns, line in 4
  EXPECT_EQ(m[2], "Error 88");
  ASSERT_TRUE(std::regex_match(lines[2], m, kErrLine)) << lines[2];
  EXPECT_EQ(m[1], "a_function_name_longer_than_13:   7");  // a longer name is printed whole
  EXPECT_EQ(lines[3], "Configs: raw");
}

// Text without a line end is left open, so the next message's bracketed timestamp is written right
// after it on the same line.
TEST(LogLine, TextWithoutLineEndContinuesOnTheSameLine) {
  LogCapture cap(ZELTO_DBG_INFO);
  log_err("WinMain", 1, "Cannot create manual_pair_wait_ev event");
  log_msg(ZELTO_DBG_WRN, "next\n");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Cannot create manual_pair_wait_ev event["), std::string::npos);
}

TEST(LogLine, GatesCompareTheLevelAsUnsigned) {
  struct Case {
    uint32_t configured;
    bool err, wrn, info, dbg, packet, full, dump;
  };
  // Each gate is a threshold, except the dump, which needs exactly 3513. Because the level is
  // compared as unsigned, 0xFFFFFFFF counts as the highest level and not as a negative one.
  const Case cases[] = {
      {0, false, false, false, false, false, false, false},
      {1, true, false, false, false, false, false, false},
      {3, true, true, true, false, false, false, false},
      {6, true, true, true, true, true, false, false},
      {3513, true, true, true, true, true, true, true},
      {3514, true, true, true, true, true, true, false},  // dumps only at exactly 3513
      {0xFFFFFFFFu, true, true, true, true, true, true, false},
  };
  for (const auto& c : cases) {
    LogCapture cap(c.configured);
    log_err("f", 1, "err\n");
    log_msg(ZELTO_DBG_WRN, "wrn\n");
    log_msg(ZELTO_DBG_INFO, "info\n");
    log_msg(ZELTO_DBG_DBG, "dbg\n");
    log_msg(ZELTO_DBG_PACKET, "packet\n");
    log_msg(ZELTO_DBG_FULL, "full\n");
    // The dump prints its bytes in hex, separated by spaces, which is what count("12 01 10") looks
    // for.
    const unsigned char bytes[] = {0x12, 0x01, 0x10};
    log_dump("DUMP", bytes, sizeof bytes);
    log_msg_always("always\n");
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(cap.count("err"), c.err ? 1 : 0);
    EXPECT_EQ(cap.count("wrn"), c.wrn ? 1 : 0);
    EXPECT_EQ(cap.count("info"), c.info ? 1 : 0);
    EXPECT_EQ(cap.count("dbg"), c.dbg ? 1 : 0);
    EXPECT_EQ(cap.count("packet"), c.packet ? 1 : 0);
    EXPECT_EQ(cap.count("full"), c.full ? 1 : 0);
    EXPECT_EQ(cap.count("12 01 10"), c.dump ? 1 : 0);
    EXPECT_EQ(cap.count("always"), 1);
  }
}

// Points a standard descriptor at a temporary file while it lives, and gives back what reached it.
class CapturedDescriptor {
 public:
  // The original descriptor is duplicated before it is redirected. The flush sends text already
  // buffered by stdio to the old target, not into the capture.
  explicit CapturedDescriptor(int fd) : fd_(fd), file_(std::tmpfile()), saved_(dup(fd)) {
    std::fflush(nullptr);
    dup2(fileno(file_), fd_);
  }
  ~CapturedDescriptor() {
    restore();
    std::fclose(file_);
  }
  CapturedDescriptor(const CapturedDescriptor&) = delete;
  CapturedDescriptor& operator=(const CapturedDescriptor&) = delete;
  // Calling this again does nothing, because saved_ is set to -1, so the destructor's call after
  // an explicit one is harmless.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  std::string text() {
    std::fflush(nullptr);
    std::string out;
    char buf[256];
    for (off_t at = 0;;) {
      // pread reads from an explicit offset without moving the file position, so later writes
      // still go to the end. A result of 0 or less ends the loop.
      const ssize_t n = pread(fileno(file_), buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_;
  std::FILE* file_;
  int saved_;
};

TEST(LogLine, NothingIsWrittenBeforeTheStreamExists) {
  // Every kind of line, with a level that lets each through, while no stream exists: none of it
  // may turn up on the standard streams, nor later in the stream once it is set.
  CapturedDescriptor out(STDOUT_FILENO);
  CapturedDescriptor err(STDERR_FILENO);
  {
    LoggerScope no_stream;
    // The level is raised so that no gate could explain missing output: only the missing stream
    // can.
    no_stream->LOG_LEVEL.store(ZELTO_DBG_FULL);
    log_msg(ZELTO_DBG_ERR, "dropped info\n");
    log_msg_always("dropped always\n");
    log_err("f", 1, "dropped error\n");
    log_raw("dropped raw\n");
    const unsigned char bytes[] = {0x12, 0x01};
    log_dump("dropped dump", bytes, sizeof bytes);
    log_flush();
  }
  // Both captures are read while they are still redirected, and then the real descriptors are put
  // back before the check.
  const std::string written = out.text() + err.text();
  out.restore();
  err.restore();
  EXPECT_EQ(written, "");

  // A stream set afterwards gets only its own line, so nothing from the dropped calls was kept to
  // be written later.
  LogCapture cap(ZELTO_DBG_INFO);
  log_msg(ZELTO_DBG_WRN, "kept\n");
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u) << cap.text();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kInfoLine)) << lines[0];
  EXPECT_EQ(m[1], "kept");
}

TEST(LogLine, LongTextIsWrittenWhole) {
  LogCapture cap(ZELTO_DBG_INFO);
  // The 5000 characters must arrive whole on one line.
  std::string big(5000, 'x');
  log_msg(ZELTO_DBG_WRN, "%s\n", big.c_str());
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(big), std::string::npos);
}

}  // namespace
