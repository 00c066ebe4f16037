// The hand-over to a local vhci-hcd, against a folder laid out as the kernel's.
#include "busdriver/vhci_attach.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

using namespace busdriver;
using namespace testing_support;

namespace {

const char* kStatus =
    "hub port sta spd dev      sockfd local_busid\n"
    "hs  0000 006 002 00010002 000003 1-2\n"
    "hs  0001 004 000 00000000 000000 0-0\n"
    "ss  0002 004 000 00000000 000000 0-0\n";

TEST(VhciAttach, TheFirstFreeUsb2PortIsTaken) {
  // The result 1 is the row for port 0001, the first free "hs" row; port 0002 has the same columns
  // but is an "ss" row and is passed over.
  EXPECT_EQ(free_vhci_port(kStatus), 1);
  EXPECT_EQ(free_vhci_port("hub port sta spd dev      sockfd local_busid\n"
                           "hs  0000 006 002 00010002 000003 1-2\n"
                           "ss  0001 004 000 00000000 000000 0-0\n"),
            -1);
  // Empty text has no rows, so it gets the same -1 as a table with no free "hs" row.
  EXPECT_EQ(free_vhci_port(""), -1);
}

TEST(VhciAttach, TheAttachFileGetsPortSocketDeviceIdAndSpeed) {
  TempDir dir;
  write_file(dir / "status", kStatus);
  write_file(dir / "attach", "");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string error;
  // The result is the port that was picked from the status table. The attach file then gets the
  // port, the socket descriptor, the device id in decimal (0x10001 is written as 65537) and the
  // speed, separated by spaces.
  EXPECT_EQ(vhci_attach(dir / "", fds[1], 0x10001, 2, error), 1) << error;
  EXPECT_EQ(read_file(dir / "attach"), "1 " + std::to_string(fds[1]) + " 65537 2");
  close(fds[0]);
  close(fds[1]);
  TempDir empty;
  // A folder with no status file gives -1 and explains the failure through error.
  EXPECT_EQ(vhci_attach(empty / "", 0, 1, 2, error), -1);
  EXPECT_NE(error.find("no vhci-hcd here"), std::string::npos) << error;
}

}  // namespace
