// The connection table read from files in the kernel's format.
#include "platform/net/tcp_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using testing_support::TempDir;
using testing_support::write_file;

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr const char* kListenRow =
    "   0: 0100007F:1770 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n";

// Only whole lines are rows: text that merely looks like a row inside a longer line, past any
// length the reader takes at once, is no connection.
TEST(TcpTable, OnlyWholeLinesAreRows) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t rows;
  };
  const std::string row_like = " 1: 0F02000A:C350 0A02000C:0016 01 00000000:00000000\n";
  const Case cases[] = {
      {"header and one row", std::string(kHeader) + kListenRow, 1},
      {"row text at the end of a long line", std::string(kHeader) + std::string(511, ' ') + row_like, 0},
      {"row text after a very long line's first part",
       std::string(kHeader) + "junk" + std::string(2000, 'x') + row_like + kListenRow, 1},
      {"a last line without its line end", std::string(kHeader) + std::string(kListenRow, 100), 1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "tcp";
    write_file(path, c.text);
    std::vector<platform::TcpRow> rows;
    ASSERT_EQ(platform::read_tcp_table(path, &rows), 0u);
    EXPECT_EQ(rows.size(), c.rows);
  }
}

}  // namespace
