// The two daemons read the machine settings file a person writes, as Norvex does: each fault in it
// gets one error line naming the file, the line and the value, and the daemon still starts with
// the defaults; a start-up failure is one line on standard error naming what failed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/busdriver_run.h"
#include "tests/support/norvex_machine.h"
#include "tests/support/process.h"
#include "tests/support/zelto_service_run.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHeader = "Windows Registry Editor Version 5.00\n\n";
constexpr const char* kKeyLine = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir]\n";
// The file's value lines start on its fourth line, below the header, a blank line and the key.
constexpr const char* kMachineFile = "/etc/corvala/machine.reg";
// Without a sound server the service fails its attempts at once; its pauses are scaled down.
constexpr const char* kFastTimeScale = "0.01";

struct Row {
  const char* name;
  std::string file;      // the whole machine.reg; "" for none at all
  std::string expected;  // the line's text after "<file>" ("@" stands for the file's path)
};

std::string expand(std::string text, const std::string& file) {
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + file.size())) {
    text.replace(at, 1, file);
  }
  return text;
}

void write_machine_file(const std::string& root, const std::string& content) {
  if (!content.empty()) write_file(root + kMachineFile, content);
}

TEST(DaemonSettingsLines, CorvZeltoSrvNamesTheFileTheLineAndTheValue) {
  const Row rows[] = {
      {"no file", "", "@ cannot be read ("},
      {"a string where a group name belongs is a dword",
       std::string(kHeader) + kKeyLine + "\"USERS_GROUP\"=dword:00000001\n",
       "@ line 4: \"USERS_GROUP\"=dword:00000001 is a dword where a string belongs; the setting keeps its default"},
      {"a string where the vendor id belongs", std::string(kHeader) + kKeyLine + "\"USB_VENDOR_ID\"=\"1234\"\n",
       "@ line 4: \"USB_VENDOR_ID\"=\"1234\" is a string where a dword belongs; the setting keeps its default"},
      {"a dword that is not hex", std::string(kHeader) + kKeyLine + "\"USB_VENDOR_ID\"=dword:xyz\n",
       "@ line 4: \"USB_VENDOR_ID\"=dword:xyz is not a dword: it takes 1 to 8 hexadecimal digits"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ServiceMachine m;
    write_machine_file(m.root(), r.file);
    auto p = m.start({{"PULSE_SERVER", "unix:" + m.root() + "/no-such-server"}, {"ZELTO_TIME_SCALE", kFastTimeScale}});
    ASSERT_TRUE(wait_for_service_objects(20s)) << m.output();
    const std::string line = expand(r.expected, m.root() + kMachineFile);
    EXPECT_TRUE(wait_for_text(m.output_path(), line)) << m.output();
    EXPECT_NE(m.output().find("ERR: "), std::string::npos) << "an error line" << m.output();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
  }
}

TEST(DaemonSettingsLines, ZeltoVbusdNamesTheFileTheLineAndTheValue) {
  const Row rows[] = {
      {"a string where the port belongs", std::string(kHeader) + kKeyLine + "\"USBIP_PORT\"=\"3240\"\n",
       "zelto-vbusd: @ line 4: \"USBIP_PORT\"=\"3240\" is a string where a dword belongs; the setting keeps its "
       "default\n"},
      {"the key with a shell's doubled backslashes",
       std::string(kHeader) +
           "[HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Corvala\\\\Corvala Zelto Vevivuzir]\n\"USERS_GROUP\"=\"audio\"\n",
       "zelto-vbusd: @ line 3: [HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Corvala\\\\Corvala Zelto Vevivuzir] has doubled "
       "backslashes (as a shell's quoting leaves them); a key's names are separated by one\n"},
      {"a line that is nothing", std::string(kHeader) + kKeyLine + "USBIP_EXPORT=1\n",
       "zelto-vbusd: @ line 4: USBIP_EXPORT=1 is neither a key, a value nor a comment\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    NorvexMachine m;
    write_machine_file(m.root(), r.file);
    auto driver = start_busdriver(m);
    ASSERT_TRUE(wait_for_text(m.path(kBusDriverOutput), kBusDriverReady)) << read_file(m.path(kBusDriverOutput));
    const std::string out = read_file(m.path(kBusDriverOutput));
    EXPECT_NE(out.find(expand(r.expected, m.root() + kMachineFile)), std::string::npos) << out;
    driver->signal(SIGTERM);
    EXPECT_EQ(driver->wait(), 0);
  }
}

// What each daemon cannot make is named on standard error in one line, and it ends as a failure.
TEST(DaemonSettingsLines, AStartUpFailureIsOneLineOnStandardError) {
  {
    SCOPED_TRACE("corvzeltosrv: a runtime folder others may write to");
    ServiceMachine m;
    const std::string folder = m.root() + "/run/corvala";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    const std::string errors = m.root() + "/service-errors.txt";
    auto p = m.start({{"PULSE_SERVER", "unix:" + m.root() + "/no-such-server"}, {"ZELTO_TIME_SCALE", kFastTimeScale}},
                     errors);
    EXPECT_NE(p->wait(), 0);
    const std::string out = read_file(errors);
    const std::string line = "\ncorvzeltosrv: cannot use the runtime folder " + folder + ": ";
    const std::size_t at = out.find(line);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("\ncorvzeltosrv: ", at + 1), std::string::npos) << "one line" << out;
  }
  {
    SCOPED_TRACE("zelto-vbusd: a nodes' folder that is a file");
    NorvexMachine m;
    // A sound file and an existing group: the failure is all the driver has to say.
    m.machine_settings("\"USERS_GROUP\"=\"audio\"\n");
    write_file(m.root() + "/run/corvala/devices", "");
    auto driver = start_busdriver(m);
    EXPECT_NE(driver->wait(), 0);
    EXPECT_EQ(read_file(m.path(kBusDriverOutput)),
              "zelto-vbusd: cannot create " + m.root() + "/run/corvala/devices: Not a directory\n");
  }
}

}  // namespace
