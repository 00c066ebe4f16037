// The tunnel's TCP-table lookup against table files in the kernel's format.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "common/log.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/ssh_client.h"
#include "link/transport/ssh_command.h"
#include "link/transport/ssh_tcp_check.h"
#include "platform/net/tcp_table.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using namespace zelto::common;
using namespace zelto::link;

namespace {

using testing_support::LogCapture;
using testing_support::TempDir;
using testing_support::write_file;

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
// Kernel address words of this (little-endian) machine.
constexpr const char* kPhone = "0A0200C0";   // 192.0.2.10
constexpr const char* kPcHigh = "0B6433C6";  // 198.51.100.11
constexpr const char* kPcLow = "0500000A";   // 10.0.0.5
constexpr const char* kOther = "0B0200C0";   // 192.0.2.11
constexpr uint32_t kUntouched = 0x01020304;

std::string row(int slot, const char* local, const char* local_port, const char* remote, const char* remote_port,
                const char* state) {
  return "  " + std::to_string(slot) + ": " + local + ":" + local_port + " " + remote + ":" + remote_port + " " +
         state + " 00000000:00000000 00:00000000 00000000     0        0 12345 1 0000000000000000 20 4 30 10 -1\n";
}

uint32_t addr(const char* text) { return inet_addr(text); }

class SshTcpCheck : public ::testing::Test {
 protected:
  void SetUp() override { pairing_.pc_ip.store(kUntouched); }
  void TearDown() override { set_ssh_tcp_table_path(platform::kKernelTcpTable); }
  void use_table(const std::string& rows) {
    write_file(dir_ / "tcp", kHeader + rows);
    set_ssh_tcp_table_path(dir_ / "tcp");
  }
  PairingSession pairing_;
  TempDir dir_;
};

TEST_F(SshTcpCheck, ConnectionStillOpeningCountsAndModeOneStoresNothing) {
  use_table(row(0, kPcHigh, "A1B2", kOther, "0016", "01") + row(1, kPcHigh, "A1B3", kPhone, "0016", "02"));
  LogCapture log(ZELTO_DBG_INFO);
  EXPECT_EQ(checkSSH_get_pc_ip_address(pairing_, addr("192.0.2.10"), kSshCheckLogOnly), kSshConnectionFound);
  EXPECT_EQ(pairing_.pc_ip.load(), kUntouched);
  EXPECT_EQ(log.count("Found the entry to DeskPhone. dwState = 3"), 1) << log.text();
  EXPECT_EQ(log.count("** Remote IP is"), 0);
}

TEST_F(SshTcpCheck, ModeZeroTakesTheFirstRowInSortedOrderAndLogsOnlyTheAddress) {
  // The file lists the higher local address first; the sorted table puts 10.0.0.5 first.
  use_table(row(0, kPcHigh, "C000", kPhone, "0016", "01") + row(1, kPcLow, "D000", kPhone, "0016", "01") +
            row(2, kPcLow, "D001", kPhone, "0017", "01"));
  LogCapture log(ZELTO_DBG_INFO);
  EXPECT_EQ(checkSSH_get_pc_ip_address(pairing_, addr("192.0.2.10"), kSshCheckStorePcIp), kSshConnectionFound);
  EXPECT_EQ(pairing_.pc_ip.load(), addr("10.0.0.5"));
  EXPECT_EQ(log.count("Norvex: ** Remote IP is 192.0.2.10"), 1) << log.text();
  EXPECT_EQ(log.count("Found the entry"), 0);
}

TEST_F(SshTcpCheck, NoConnectionToThePhonesSshPortIsMissingInBothModes) {
  // Right address on another port, port 22 on another address, and a listener of our own on 22.
  use_table(row(0, kPcLow, "D000", kPhone, "0017", "01") + row(1, kPcLow, "D001", kOther, "0016", "01") +
            row(2, kPhone, "0016", "00000000", "0000", "0A"));
  for (int mode : {kSshCheckStorePcIp, kSshCheckLogOnly}) {
    LogCapture log(ZELTO_DBG_INFO);
    EXPECT_EQ(checkSSH_get_pc_ip_address(pairing_, addr("192.0.2.10"), mode), kSshConnectionMissing) << mode;
    EXPECT_EQ(pairing_.pc_ip.load(), kUntouched);
    EXPECT_EQ(log.count("Norvex ERR: ("), 1);
    EXPECT_EQ(log.count("No Routable entry found to DeskPhone. Reconfiguring the SSH"), 1) << log.text();
  }
}

TEST_F(SshTcpCheck, UnreadableTableCountsAsFoundAndLeavesPcAddress) {
  set_ssh_tcp_table_path(dir_ / "missing");
  for (int mode : {kSshCheckStorePcIp, kSshCheckLogOnly}) {
    LogCapture log(ZELTO_DBG_INFO);
    EXPECT_EQ(checkSSH_get_pc_ip_address(pairing_, addr("192.0.2.10"), mode), kSshConnectionFound);
    EXPECT_EQ(pairing_.pc_ip.load(), kUntouched);
    EXPECT_EQ(log.count("\tGetTcpTable failed with 2"), 1) << log.text();
  }
}

TEST(TcpTable, KernelStatesGetTheWindowsNumbers) {
  const struct {
    unsigned kernel;
    platform::Dword windows;
  } cases[] = {{1, 5}, {2, 3},  {3, 4},  {4, 6},  {5, 7},  {6, 11}, {7, 1},
               {8, 8}, {9, 10}, {10, 2}, {11, 9}, {12, 4}, {13, 0}};
  for (const auto& c : cases) EXPECT_EQ(platform::tcp_state_from_kernel(c.kernel), c.windows) << c.kernel;
}

TEST(TcpTable, RowsAreSortedByLocalThenRemoteEndAndMalformedLinesSkipped) {
  TempDir dir;
  write_file(dir / "tcp", std::string(kHeader) + row(0, kPcHigh, "0001", kPhone, "0016", "01") + "garbage line\n" +
                              row(1, kPcLow, "0002", kOther, "0016", "06") +
                              row(2, kPcLow, "0002", kPhone, "0016", "0A") +
                              row(3, kPcLow, "0001", kOther, "0050", "01"));
  std::vector<platform::TcpRow> rows;
  ASSERT_EQ(platform::read_tcp_table(dir / "tcp", &rows), 0u);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].local_port, 1);
  EXPECT_EQ(rows[0].remote_port, 80);
  EXPECT_EQ(rows[1].remote_addr, addr("192.0.2.10"));
  EXPECT_EQ(rows[1].state, platform::kTcpStateListen);
  EXPECT_EQ(rows[2].remote_addr, addr("192.0.2.11"));
  EXPECT_EQ(rows[2].state, platform::kTcpStateTimeWait);
  EXPECT_EQ(rows[3].local_addr, addr("198.51.100.11"));
}

TEST(SshCommand, PairingCodePortForwardsAndLogsInToTheSameAddress) {
  auto args = ssh_tunnel_args("192.0.2.10", 24804, "", "/dev/fd/3");
  const std::vector<std::string> expected = {"-ssh", "-v", "Vantile@192.0.2.10",   "-pwfile", "/dev/fd/3",
                                             "-N",   "-L", "6000:192.0.2.10:24804"};
  EXPECT_EQ(args, expected);
  auto pinned = ssh_tunnel_args("192.0.2.10", 24804, "SHA256:abc", "/dev/fd/3");
  ASSERT_GE(pinned.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(pinned.begin() + 2, pinned.begin() + 5),
            (std::vector<std::string>{"-batch", "-hostkey", "SHA256:abc"}));
}

}  // namespace
