#pragma once
// The USB/IP messages as the fake server reads and writes them (every field big-endian), from the
// kernel's description of the protocol (Documentation/usb/usbip_protocol.rst), and a socket read
// or written whole.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qemu_tests::usbip_wire {

constexpr std::uint16_t kVersion = 0x0111;
constexpr std::uint16_t kOpReqDevlist = 0x8005;
constexpr std::uint16_t kOpRepDevlist = 0x0005;
constexpr std::uint16_t kOpReqImport = 0x8003;
constexpr std::uint16_t kOpRepImport = 0x0003;
constexpr std::size_t kOpHeaderSize = 8;
constexpr std::size_t kBusIdSize = 32;
constexpr std::size_t kPathSize = 256;
constexpr std::uint32_t kCmdSubmit = 1;
constexpr std::uint32_t kCmdUnlink = 2;
constexpr std::uint32_t kRetSubmit = 3;
constexpr std::uint32_t kRetUnlink = 4;
constexpr std::size_t kUrbHeaderSize = 48;
constexpr std::size_t kIsoDescriptorSize = 16;
constexpr std::uint32_t kDirOut = 0;
constexpr std::uint32_t kDirIn = 1;
constexpr std::uint32_t kNotIso = 0xffffffff;
constexpr std::uint32_t kMaxTransfer = 1 << 20;
constexpr std::int32_t kStatusStall = -EPIPE;
constexpr std::int32_t kStatusUnlinked = -ECONNRESET;
// Offsets in CMD_SUBMIT / CMD_UNLINK.
constexpr std::size_t kOffCommand = 0, kOffSeqnum = 4, kOffDirection = 12, kOffEp = 16;
constexpr std::size_t kOffLength = 24, kOffPackets = 32, kOffSetup = 40, kOffUnlinkSeqnum = 20;
constexpr std::size_t kOffStatus = 20, kOffActual = 24, kOffRetPackets = 32;

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v);
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v);
std::uint32_t get32(const std::uint8_t* p);

bool write_all(int fd, const std::vector<std::uint8_t>& data);
// Reads exactly `size` bytes; false at end of stream or when one of `wake` fds is signalled.
bool read_exact(int fd, std::uint8_t* out, std::size_t size, int wake_a, int wake_b);

}  // namespace qemu_tests::usbip_wire
