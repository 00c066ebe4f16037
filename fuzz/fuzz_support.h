#pragma once
// What several fuzz targets share: a private machine folder, a captured log and a control link
// whose phone end the target writes.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/log.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/link_state.h"
#include "softdev/soft_device.h"

namespace fuzz_support {

using namespace zelto::common;
using namespace zelto::link;

// Points the machine folders and the home folder at a fresh temporary folder, so that nothing a
// target does (registry files, device nodes, locks) touches this machine's own; it goes when the
// target exits. Returns it.
inline std::string use_private_machine() {
  // Never destroyed: the exit handler that removes the folder runs after static objects are gone.
  static const std::string* folder = [] {
    auto* t = new std::string("/tmp/zelto-fuzz-XXXXXX");
    if (mkdtemp(t->data()) == nullptr) std::abort();
    setenv("ZELTO_ROOT", t->c_str(), 1);
    setenv("HOME", t->c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*folder, ignored);
    });
    return t;
  }();
  return *folder;
}

// The log, written into memory at every level but the full dump.
class CapturedLog {
 public:
  CapturedLog() {
    open();
    logger_.LOG_LEVEL.store(ZELTO_DBG_PACKET);
    install_logger(&logger_);
  }
  ~CapturedLog() { install_logger(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  // What was written since the last take.
  std::string take() {
    std::fclose(logger_.log_file);
    std::string out(text_, size_);
    std::free(text_);
    open();
    return out;
  }

 private:
  void open() {
    text_ = nullptr;
    size_ = 0;
    logger_.log_file = open_memstream(&text_, &size_);
  }

  Logger logger_;
  char* text_ = nullptr;
  std::size_t size_ = 0;
};

// A plain TCP control link made of a socketpair: the program's end becomes ctl_socket, the phone's
// end is returned.
inline int attach_control_link() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  pairing_session().ctl_socket.attach(pair[0]);
  pairing_session().choose_link(LINK_TCP);
  return pair[1];
}

// Reads and drops whatever the program sent to the phone's end.
inline void drain(int fd) {
  char buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

// A folder served as a bus driver's node: its "control" and "data" endpoints are sequenced-packet
// sockets this target listens on.
inline std::string serve_bus_folder(const std::string& folder, int* control_listen, int* data_listen) {
  std::filesystem::create_directories(folder);
  auto listen_on = [&folder](const char* name) {
    const std::string path = folder + "/" + name;
    ::unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) std::abort();
    path.copy(addr.sun_path, path.size());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) std::abort();
    return fd;
  };
  *control_listen = listen_on("control");
  *data_listen = listen_on("data");
  return folder;
}

// Inputs that stand for the phone's bytes with its SRTP key in them: the input is cut into the
// phone's writes at each 0xFF byte, and a 0xFE byte with the two bytes after it stands for the key
// element, cut into three writes at the offsets those two bytes give.
namespace key_input {

inline constexpr std::string_view kSecret = "Wq3vNc8ZtLrP0yKmH5sJdXe7GbUoAfQ1iTlV9w2R";
// A run of the key this long in the log counts as the key leaking; shorter runs may occur by
// chance in other text.
inline constexpr std::size_t kLeakRun = 12;

inline bool contains_run_of_secret(std::string_view text, std::size_t run) {
  for (std::size_t i = 0; i + run <= kSecret.size(); ++i) {
    if (text.find(kSecret.substr(i, run)) != std::string_view::npos) return true;
  }
  return false;
}

// Text that spells part of the key itself may rightly be logged: such inputs test nothing.
inline bool spells_the_key(std::string_view input) { return contains_run_of_secret(input, kLeakRun / 2); }
inline bool leaks_the_key(std::string_view log) { return contains_run_of_secret(log, kLeakRun); }

inline std::vector<std::string> writes_of(std::string_view input) {
  constexpr uint8_t kWriteBoundary = 0xFF;
  constexpr uint8_t kKeyElement = 0xFE;
  const std::string element = "<IppSrtpKey>inline:" + std::string(kSecret) + "|2^31|1:1</IppSrtpKey>";
  std::vector<std::string> writes(1);
  for (std::size_t i = 0; i < input.size(); ++i) {
    const uint8_t b = static_cast<uint8_t>(input[i]);
    if (b == kWriteBoundary) {
      writes.emplace_back();
    } else if (b == kKeyElement && i + 2 < input.size()) {
      std::size_t first = static_cast<uint8_t>(input[i + 1]) % (element.size() + 1);
      std::size_t second = static_cast<uint8_t>(input[i + 2]) % (element.size() + 1);
      if (first > second) std::swap(first, second);
      writes.back() += element.substr(0, first);
      writes.emplace_back(element.substr(first, second - first));
      writes.emplace_back(element.substr(second));
      i += 2;
    } else {
      writes.back() += static_cast<char>(b);
    }
  }
  return writes;
}

// The log of a leak, shown when ZELTO_FUZZ_SHOW_LOG is set, before the target stops.
inline void report_leak(const std::string& log) {
  if (std::getenv("ZELTO_FUZZ_SHOW_LOG") != nullptr) std::fprintf(stderr, "%s", log.c_str());
  __builtin_trap();
}

}  // namespace key_input

// A soft device in its first state (the descriptors' defaults, no sign-in item, no display text),
// installed as the program's while the scope lives, so that no input sees what an earlier one
// left in it.
class FreshSoftDevice {
 public:
  FreshSoftDevice() : device_(std::make_unique<zelto::softdev::SoftDevice>()) {
    zelto::softdev::install_soft_device(device_.get());
  }
  ~FreshSoftDevice() { zelto::softdev::install_soft_device(nullptr); }
  FreshSoftDevice(const FreshSoftDevice&) = delete;
  FreshSoftDevice& operator=(const FreshSoftDevice&) = delete;

  zelto::softdev::SoftDevice& operator*() { return *device_; }

 private:
  std::unique_ptr<zelto::softdev::SoftDevice> device_;
};

}  // namespace fuzz_support
