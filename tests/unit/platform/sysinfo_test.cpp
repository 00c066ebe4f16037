/*
 * Tests the system-information helpers: mapping a uname machine string to an architecture number,
 * reading PRETTY_NAME out of os-release text, and the combined report for the running machine.
 */
#include "platform/os/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace platform {
namespace {

TEST(SysinfoTest, MachineNamesMapToWindowsArchitectureNumbers) {
  struct Case {
    const char* machine;
    uint16_t architecture;
  };
  // Only exact lowercase names map; unknown machines, the empty string and a differently cased
  // name all give 0xFFFF, and each x86 name from i386 to i686 gives 0.
  const Case cases[] = {
      {"x86_64", 9},   {"i386", 0},        {"i486", 0},         {"i586", 0},  {"i686", 0},        {"ia64", 6},
      {"aarch64", 12}, {"armv7l", 0xFFFF}, {"riscv64", 0xFFFF}, {"", 0xFFFF}, {"X86_64", 0xFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(processor_architecture_of(c.machine), c.architecture) << c.machine;
}

TEST(SysinfoTest, PrettyNameIsReadFromOsRelease) {
  struct Case {
    const char* content;
    const char* pretty;
  };
  // Quotes are stripped, backslash escapes undone, a trailing CR dropped and a commented line
  // skipped; the last PRETTY_NAME wins, and none gives an empty string.
  const Case cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Plain\n", "Plain"},
      {"PRETTY_NAME='Single \"quoted\"'\r\n", "Single \"quoted\""},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\o/\"", "Say \"hi\" \\o/"},
      {"#PRETTY_NAME=\"comment\"\nNAME=x\n", ""},
      {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "second"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(os_release_pretty_name(c.content), c.pretty) << c.content;
}

TEST(SysinfoTest, SystemInfoDescribesThisMachine) {
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  const SystemInfo info = get_system_info();
  EXPECT_FALSE(info.os_release.empty());
  // Checked against uname's own machine string, so the check holds on whatever machine runs the
  // test.
  EXPECT_EQ(info.processor_architecture, processor_architecture_of(names.machine));
}

}  // namespace
}  // namespace platform
