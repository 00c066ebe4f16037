#pragma once
// The byte dump of the full log level (exactly ZELTO_DBG_FULL): every byte of a request or reply
// as "0x%02x ", on one raw line. Bytes from `masked_from` on are written as "0x** " (sign-in
// credentials never reach the log).
#include <cstddef>
#include <cstdint>

namespace zelto::softdev {

void dump_usb_bytes(const uint8_t* bytes, std::size_t len, std::size_t masked_from = SIZE_MAX);

}  // namespace zelto::softdev
