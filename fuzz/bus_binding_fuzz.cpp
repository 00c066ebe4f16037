// The bus driver's node file and its answers to the port-status and plug-in controls, through the
// session's binding (find the node, open the bus, choose the first free port, plug in). The input
// is the node file's text, then "\n--\n", then the status answer, then "\n--\n", then the plug-in
// answer; each answer is a 32-bit little-endian status and its data. Whatever they say, the binding
// either fails with nothing left open or plugs in on the first port the status shows free.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "platform/bus/device_io.h"
#include "platform/bus/device_nodes.h"
#include "platform/os/paths.h"
#include "softdev/usbip/bus_binding.h"

using namespace zelto::common;
using namespace zelto::softdev;

namespace {

constexpr std::string_view kPartBoundary = "\n--\n";
constexpr const char* kInstance = "usbip0";
// An answer shorter than the status word is taken as one with status 0.
constexpr std::size_t kStatusBytes = 4;

int control_listen = -1;
int data_listen = -1;

// The answers the driver gives to the next connection, in order.
std::mutex answers_lock;
std::string status_answer;
std::string plugin_answer;

// The driver: answers each control connection with the current answers, keeps the connections open
// until the next one comes (the binding sends its control before it reads the answer).
void serve_driver() {
  int control = -1;
  int data = -1;
  for (;;) {
    pollfd fds[] = {{control_listen, POLLIN, 0}, {data_listen, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents != 0) {
      const int fd = accept4(control_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (control >= 0) close(control);
      control = fd;
      std::lock_guard<std::mutex> guard(answers_lock);
      send(control, status_answer.data(), status_answer.size(), MSG_NOSIGNAL);
      send(control, plugin_answer.data(), plugin_answer.size(), MSG_NOSIGNAL);
    }
    if (fds[1].revents != 0) {
      const int fd = accept4(data_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (data >= 0) close(data);
      data = fd;
    }
  }
}

std::string_view take_part(std::string_view& rest) {
  const std::size_t end = rest.find(kPartBoundary);
  const std::string_view part = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + kPartBoundary.size());
  return part;
}

// An empty message would read as the driver closing the connection.
std::string answer_of(std::string_view part) {
  std::string answer(part);
  if (answer.size() < kStatusBytes) answer.resize(kStatusBytes, '\0');
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::use_private_machine();
  fuzz_support::serve_bus_folder(platform::paths::device_nodes_dir() + "/" + kInstance, &control_listen, &data_listen);
  std::thread(serve_driver).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view node = take_part(rest);
  const std::string_view status = take_part(rest);
  const std::string_view plugin = take_part(rest);
  {
    std::lock_guard<std::mutex> guard(answers_lock);
    status_answer = answer_of(status);
    plugin_answer = answer_of(plugin);
  }
  {
    std::ofstream out(platform::paths::device_nodes_dir() + "/" + kInstance + "/node",
                      std::ios::binary | std::ios::trunc);
    out << node;
  }

  std::unique_ptr<platform::DeviceHandle> handle;
  const int port = zelto_load_usb_device(handle, zelto_fill_plugin_record(soft_device(), settings()));
  if (port == -1) {
    if (handle != nullptr) __builtin_trap();
    return 0;
  }
  if (port < kVbusFirstPort || port > kVbusLastPort || handle == nullptr) __builtin_trap();
  // Plugged in: the status answer held a full port table (a longer answer is cut to the table, as
  // the control call cuts any answer to its output) with this port the first free one.
  const std::string& table = status_answer;
  if (table.size() < kStatusBytes + kVbusPortCount ||
      table.compare(0, kStatusBytes, std::string(kStatusBytes, '\0')) != 0) {
    __builtin_trap();
  }
  for (int p = kVbusFirstPort; p < port; ++p) {
    if (table[kStatusBytes + static_cast<std::size_t>(p)] == 0) __builtin_trap();
  }
  if (table[kStatusBytes + static_cast<std::size_t>(port)] != 0) __builtin_trap();
  return 0;
}
