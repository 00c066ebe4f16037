/*
 * Formats each byte as a hex cell, masking those from `masked_from` on, and logs the whole dump as
 * one raw line.
 */
#include "softdev/usbip/usb_dump.h"

#include <cstdio>
#include <string>

#include "common/log.h"
#include "softdev/softdev_namespace.h"

namespace zelto::softdev {

namespace {

constexpr std::size_t kDumpCellBytes = 8;
constexpr const char* kMaskedCell = "0x** ";

}  // namespace

void dump_usb_bytes(const uint8_t* bytes, std::size_t len, std::size_t masked_from) {
  // Any other level returns before a string is built, so dumps cost nothing outside the full
  // level.
  if (logger().LOG_LEVEL.load(std::memory_order_relaxed) != ZELTO_DBG_FULL) return;
  std::string out;
  char cell[kDumpCellBytes];
  for (std::size_t i = 0; i < len; ++i) {
    // Masked bytes are never read, only replaced by the fixed cell.
    if (i >= masked_from) {
      out += kMaskedCell;
      continue;
    }
    std::snprintf(cell, sizeof cell, "0x%02x ", bytes[i]);
    out += cell;
  }
  out += '\n';
  log_raw("%s", out.c_str());
}

}  // namespace zelto::softdev
