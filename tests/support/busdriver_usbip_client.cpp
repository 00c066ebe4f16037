/*
 * Speaks the USB/IP protocol from the importing side over one blocking TCP socket: the device-list
 * and import requests of the connection phase, then CMD_SUBMIT and CMD_UNLINK records whose
 * replies are read one at a time. Every field goes through the big-endian helpers below. submit
 * records each IN seqnum and each isochronous URB's packet count, and read_reply consults those
 * lists, not the reply header, to know what follows a RET_SUBMIT header. Cork mode gathers
 * outgoing bytes so that many commands reach the server in one send.
 */
#include "tests/support/busdriver_usbip_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace testing_support {

namespace {

constexpr uint16_t kVersion = 0x0111;
constexpr uint16_t kReqDevlist = 0x8005;
constexpr uint16_t kRepDevlist = 0x0005;
constexpr uint16_t kReqImport = 0x8003;
constexpr uint16_t kRepImport = 0x0003;
// One device record: a 256-byte path, a 32-byte bus id, then the fields parse_device reads up to
// offset 0x137, so 0x138 = 312 bytes.
constexpr std::size_t kDeviceSize = 312;
constexpr uint32_t kCmdSubmit = 1, kCmdUnlink = 2, kRetSubmit = 3, kRetUnlink = 4;

// Most significant byte first: be16(o, 0x8005) pushes 0x80, then 0x05.
void be16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(v >> 8);
  o.push_back(v & 0xFF);
}
void be32(std::vector<uint8_t>& o, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) o.push_back((v >> s) & 0xFF);
}
// The caller keeps the 2 or 4 bytes read within its buffer.
uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t rd32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

// path and busid are fixed NUL-padded fields, so strnlen caps each at its width: a path filling
// all 256 bytes is taken whole without running into busid. The interface list stays empty here;
// list() fills it from the records that follow.
UsbipDevice parse_device(const uint8_t* p) {
  UsbipDevice d;
  d.path.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), 256));
  d.busid.assign(reinterpret_cast<const char*>(p + 256), strnlen(reinterpret_cast<const char*>(p + 256), 32));
  d.busnum = rd32(p + 0x120);
  d.devnum = rd32(p + 0x124);
  d.speed = rd32(p + 0x128);
  d.vendor = rd16(p + 0x12C);
  d.product = rd16(p + 0x12E);
  d.bcd_device = rd16(p + 0x130);
  d.cls = p[0x132];
  d.subclass = p[0x133];
  d.protocol = p[0x134];
  d.configuration_value = p[0x135];
  d.configurations = p[0x136];
  d.interface_count = p[0x137];
  return d;
}

}  // namespace

UsbipClient::~UsbipClient() { close(); }

// Any earlier socket is closed first, so a client can reconnect; on any failure the socket is
// closed again and fd_ is -1. Binding to `source` before connecting picks the address the server
// sees as its peer.
bool UsbipClient::connect(const std::string& address, uint16_t port, const std::string& source) {
  close();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && !source.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close();
      return false;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  // The fd_ < 0 test also covers a failed socket() call, since the bind step is skipped in that
  // case.
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close();
    return false;
  }
  return true;
}

// fd_ is reset to -1, so repeated calls and the destructor close nothing twice.
void UsbipClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The client owns the adopted descriptor from here on; seqnum_ and the pending seqnum lists are
// not reset.
void UsbipClient::adopt(int fd) {
  close();
  fd_ = fd;
}

// corked_ is cleared before sending so send_raw sends instead of gathering again, and the swap
// empties corked_bytes_. With nothing gathered it sends nothing and returns true.
bool UsbipClient::uncork() {
  corked_ = false;
  std::vector<uint8_t> bytes;
  bytes.swap(corked_bytes_);
  return send_raw(bytes);
}

// send may take fewer bytes than asked, so the loop resumes at `done` until all are out.
// MSG_NOSIGNAL turns a write to a closed peer into a failed return instead of SIGPIPE.
bool UsbipClient::send_raw(const std::vector<uint8_t>& bytes) {
  if (corked_) {
    corked_bytes_.insert(corked_bytes_.end(), bytes.begin(), bytes.end());
    return true;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The deadline is fixed once and each poll waits only for what is left, so the limit bounds the
// whole read, not each recv. A timeout, a poll error or recv returning 0 (peer closed) gives
// false, and the bytes already read are lost to the caller.
bool UsbipClient::read_exact(void* buf, std::size_t len, std::chrono::milliseconds limit) {
  auto* p = static_cast<uint8_t*>(buf);
  const auto end = std::chrono::steady_clock::now() + limit;
  std::size_t got = 0;
  while (got < len) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = recv(fd_, p + got, len - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The reply header is 12 bytes: version, code, status (must be 0) and the device count n. Each of
// the n records is followed by interface_count 4-byte records, of which the first three bytes are
// kept. Each read has its own 5 s limit.
std::optional<std::vector<UsbipDevice>> UsbipClient::list() {
  std::vector<uint8_t> req;
  be16(req, kVersion);
  be16(req, kReqDevlist);
  be32(req, 0);
  if (!send_raw(req)) return std::nullopt;
  uint8_t head[12];
  if (!read_exact(head, sizeof head, std::chrono::seconds(5))) return std::nullopt;
  if (rd16(head) != kVersion || rd16(head + 2) != kRepDevlist || rd32(head + 4) != 0) return std::nullopt;
  std::vector<UsbipDevice> out;
  for (uint32_t i = 0, n = rd32(head + 8); i < n; ++i) {
    uint8_t rec[kDeviceSize];
    if (!read_exact(rec, sizeof rec, std::chrono::seconds(5))) return std::nullopt;
    UsbipDevice d = parse_device(rec);
    for (unsigned k = 0; k < d.interface_count; ++k) {
      uint8_t ifc[4];
      if (!read_exact(ifc, sizeof ifc, std::chrono::seconds(5))) return std::nullopt;
      d.interfaces.push_back({ifc[0], ifc[1], ifc[2]});
    }
    out.push_back(d);
  }
  return out;
}

// At most 31 bytes of the bus id go into a zero-filled 32-byte field, so it stays NUL-terminated.
// A nonzero status returns at once since no record follows it; nullopt means the exchange itself
// failed, unlike a refused import.
std::optional<uint32_t> UsbipClient::import(const std::string& busid, UsbipDevice* device) {
  std::vector<uint8_t> req;
  be16(req, kVersion);
  be16(req, kReqImport);
  be32(req, 0);
  std::vector<uint8_t> id(32, 0);
  std::copy_n(busid.begin(), std::min<std::size_t>(busid.size(), 31), id.begin());
  req.insert(req.end(), id.begin(), id.end());
  if (!send_raw(req)) return std::nullopt;
  uint8_t head[8];
  if (!read_exact(head, sizeof head, std::chrono::seconds(5))) return std::nullopt;
  if (rd16(head) != kVersion || rd16(head + 2) != kRepImport) return std::nullopt;
  const uint32_t status = rd32(head + 4);
  if (status != 0) return status;
  uint8_t rec[kDeviceSize];
  if (!read_exact(rec, sizeof rec, std::chrono::seconds(5))) return std::nullopt;
  if (device != nullptr) *device = parse_device(rec);
  return status;
}

// Ten words make the 48-byte header with the 8-byte setup (zeros when none), followed by OUT data
// for direction 0 and one 16-byte descriptor per iso packet. Offsets are running sums: lengths
// {100, 200} give offsets 0 and 100.
uint32_t UsbipClient::submit(uint32_t ep, uint32_t direction, uint32_t buffer_length,
                             const std::vector<uint8_t>& out_data, const uint8_t setup[8],
                             const std::vector<uint32_t>& iso_lengths, uint32_t non_iso_packets) {
  const uint32_t seq = seqnum_++;
  std::vector<uint8_t> r;
  for (uint32_t w : {kCmdSubmit, seq, uint32_t{0x00010001}, direction, ep, uint32_t{0}, buffer_length, uint32_t{0},
                     iso_lengths.empty() ? non_iso_packets : static_cast<uint32_t>(iso_lengths.size()), uint32_t{0}}) {
    be32(r, w);
  }
  for (int i = 0; i < 8; ++i) r.push_back(setup != nullptr ? setup[i] : 0);
  if (direction == 0) r.insert(r.end(), out_data.begin(), out_data.end());
  uint32_t offset = 0;
  for (uint32_t len : iso_lengths) {
    for (uint32_t w : {offset, len, uint32_t{0}, uint32_t{0}}) be32(r, w);
    offset += len;
  }
  // These lists tell read_reply what follows the header of this seqnum's reply.
  if (!iso_lengths.empty()) iso_counts_.push_back({seq, iso_lengths.size()});
  if (direction == 1) in_seqnums_.push_back(seq);
  send_raw(r);
  return seq;
}

// `target` is the seqnum of the URB to cancel; the unlink takes a fresh seqnum of its own and is
// padded to the same 48-byte header size as a submit.
uint32_t UsbipClient::unlink(uint32_t target) {
  const uint32_t seq = seqnum_++;
  std::vector<uint8_t> r;
  for (uint32_t w : {kCmdUnlink, seq, uint32_t{0x00010001}, uint32_t{0}, uint32_t{0}, target}) be32(r, w);
  r.resize(48, 0);
  send_raw(r);
  return seq;
}

// Both reply kinds share a 48-byte header. For a RET_SUBMIT, data is read only for a seqnum
// submitted as IN, and descriptors only for an iso one; a seqnum this client never submitted is
// read as OUT and non-iso.
std::optional<UsbipReply> UsbipClient::read_reply(std::chrono::milliseconds limit) {
  uint8_t h[48];
  if (!read_exact(h, sizeof h, limit)) return std::nullopt;
  UsbipReply r;
  r.command = rd32(h);
  r.seqnum = rd32(h + 4);
  r.devid = rd32(h + 8);
  r.direction = rd32(h + 12);
  r.ep = rd32(h + 16);
  r.status = static_cast<int32_t>(rd32(h + 20));
  if (r.command == kRetUnlink) return r;
  if (r.command != kRetSubmit) return std::nullopt;
  r.actual_length = rd32(h + 24);
  r.start_frame = rd32(h + 28);
  r.number_of_packets = rd32(h + 32);
  r.error_count = rd32(h + 36);
  // IN data: actual_length bytes (the direction is the URB's; the test knows which it sent, and
  // an OUT reply carries actual_length as a count only). The caller's URBs tell which.
  const auto iso = std::find_if(iso_counts_.begin(), iso_counts_.end(), [&](auto& p) { return p.first == r.seqnum; });
  const bool in = std::find(in_seqnums_.begin(), in_seqnums_.end(), r.seqnum) != in_seqnums_.end();
  if (in && r.actual_length > 0) {
    r.data.resize(r.actual_length);
    if (!read_exact(r.data.data(), r.data.size(), limit)) return std::nullopt;
  }
  if (iso != iso_counts_.end()) {
    // The 4096 cap bounds how many descriptors a large number_of_packets makes it read.
    for (std::size_t i = 0; i < r.number_of_packets && i < 4096; ++i) {
      uint8_t d[16];
      if (!read_exact(d, sizeof d, limit)) return std::nullopt;
      r.packets.push_back({rd32(d), rd32(d + 4), rd32(d + 8), rd32(d + 12)});
    }
    iso_counts_.erase(iso);
  }
  return r;
}

// A zero limit polls without waiting. POLLIN is also set on a closed connection, so true does not
// promise a whole reply.
bool UsbipClient::reply_waiting(std::chrono::milliseconds limit) {
  pollfd pfd{fd_, POLLIN, 0};
  return poll(&pfd, 1, static_cast<int>(limit.count())) > 0;
}

// Returns 0 both when not connected and when getsockname fails.
uint16_t UsbipClient::local_port() const {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return ntohs(local.sin_port);
}

// The setup packet holds value, index and length little-endian, as USB orders them, unlike the
// big-endian USB/IP fields. Bit 7 of request_type picks IN: 0x80 gives direction 1. A reply to any
// other seqnum gives nullopt, so this suits a connection with no other URB in flight.
std::optional<UsbipReply> UsbipClient::control(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                                               uint16_t length, const std::vector<uint8_t>& out_data) {
  const uint8_t setup[8] = {request_type,
                            request,
                            static_cast<uint8_t>(value),
                            static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(index),
                            static_cast<uint8_t>(index >> 8),
                            static_cast<uint8_t>(length),
                            static_cast<uint8_t>(length >> 8)};
  const uint32_t direction = (request_type & 0x80) != 0 ? 1 : 0;
  const uint32_t seq = submit(0, direction, length, out_data, setup);
  auto r = read_reply();
  if (!r || r->seqnum != seq) return std::nullopt;
  return r;
}

// Reads and discards bytes until recv returns 0 or fails, either of which counts as closed; the
// time running out first gives false.
bool UsbipClient::closed_by_peer(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  uint8_t buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

}  // namespace testing_support
