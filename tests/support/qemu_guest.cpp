/*
 * Boots a Linux kernel and initramfs under qemu and drives an agent in the guest over a line
 * protocol on a virtio-serial port that qemu exposes as a Unix socket. boot() starts qemu and
 * waits for the agent's HELLO line. After that, run, put_file, wait_until and import_device each
 * send one request, and read_answer parses a "DONE code size" header followed by size body bytes;
 * pending_ keeps bytes read ahead between calls. import_device starts a relay thread between a
 * loopback USB/IP server and the guest's data port, and end_import must stop it before another
 * import or destruction. GuestProcessorWatch samples the busiest qemu thread's scheduler figures
 * on its own thread.
 */
#include "tests/support/qemu_guest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/os/realtime.h"
#include "tests/support/process.h"
#include "tests/support/rig_realtime.h"
#include "tests/support/temp_dir.h"

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kQemuProgram[] = "qemu-system-x86_64";
constexpr char kMemory[] = "256M";
// Serial console for the kernel's log; panic=-1 with -no-reboot ends qemu if the agent (process
// 1) ever dies; loglevel keeps the console short (dmesg in the guest has everything).
constexpr char kKernelCommandLine[] = "console=ttyS0 panic=-1 loglevel=4";
constexpr char kControlPortName[] = "zelto.0";
constexpr char kDataPortName[] = "zelto.1";
constexpr char kHello[] = "HELLO ";
constexpr char kDone[] = "DONE ";
// Time the agent may take beyond a command's own limit before the harness gives up on it.
constexpr std::chrono::seconds kAnswerMargin{30};
// The IMPORT request is bounded like a device enumeration, since that is what the guest does while
// answering it.
constexpr std::chrono::seconds kImportLimit = kGuestDeviceLimit;
constexpr std::chrono::seconds kPutLimit{60};
// wait_until's loop count is limit divided by this step, so the guest's sleep below must equal it;
// for example 90 s gives 900 tries of 0.1 s.
constexpr std::chrono::milliseconds kGuestPollStep{100};
constexpr const char* kGuestPollSleep = "0.1";  // kGuestPollStep for the guest's sleep
constexpr std::chrono::milliseconds kRetryStep{20};
constexpr std::chrono::seconds kSocketWait{60};
constexpr std::chrono::minutes kImageBuildLimit{5};
constexpr std::size_t kRelayChunk = 65536;
// The processor watch: how often it looks, and the window its longest wait is counted in.
constexpr auto kWatchSample = std::chrono::milliseconds(5);
constexpr auto kWatchWindow = std::chrono::milliseconds(100);
// A header announcing a larger body counts as no answer, so a garbled size cannot make read_bytes
// wait for megabytes that never come.
constexpr std::size_t kMaxAnswer = 8 * 1024 * 1024;
// What the kernel says about a USB device that enumerates without a fault.
constexpr const char* kOrdinaryDeviceLines[] = {
    "new full-speed USB device number",
    "SetAddress Request",
    "New USB device found",
    "New USB device strings",
    "Product: ",
    "Manufacturer: ",
    "SerialNumber: ",
    "USB disconnect",
};

// Clamped at zero once the deadline has passed, because poll treats a negative timeout as "wait
// forever".
int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Loops until every byte is sent and retries after EINTR. MSG_NOSIGNAL turns a closed peer into a
// failed send instead of a SIGPIPE that would end the test process.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Connects a Unix socket that qemu creates at start, waiting for it to appear.
int connect_unix(const std::string& path, Clock::time_point deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // qemu creates the socket some time after it starts, so each refused attempt closes its socket
  // and tries again 20 ms later until the deadline.
  while (Clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(kRetryStep);
  }
  return -1;
}

// One attempt only: the USB/IP server must already be listening.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies between the guest's data port and the USB/IP server. What the guest sends before its
// token line is left over from an earlier import and is dropped.
void relay(int guest, int server, int stop, std::string token_line) {
  // The relay stands in for the socket vhci-hcd is given on a real host, which no busy process
  // delays: it runs in the audio threads' class where the test may.
  platform::RealtimeTicket realtime;
  platform::enter_realtime(realtime);
  std::vector<char> buf(kRelayChunk);
  // Guest bytes gather here until the token line shows up in them.
  std::string synced_prefix;
  bool synced = false;
  for (;;) {
    // poll has no timeout, so only traffic, a hangup or a write to the stop eventfd wakes the
    // loop.
    std::array<pollfd, 3> fds{{{guest, POLLIN, 0}, {server, POLLIN, 0}, {stop, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A stop request wins over any data that is ready at the same time.
    if (fds[2].revents) break;
    if (fds[0].revents) {
      ssize_t n = ::read(guest, buf.data(), buf.size());
      if (n <= 0) break;
      if (synced) {
        if (!write_all(server, buf.data(), static_cast<std::size_t>(n))) break;
      } else {
        synced_prefix.append(buf.data(), static_cast<std::size_t>(n));
        auto at = synced_prefix.find(token_line);
        if (at != std::string::npos) {
          synced = true;
          // Bytes after the token in the same read are already USB/IP traffic, so they go to the
          // server instead of being dropped.
          std::string rest = synced_prefix.substr(at + token_line.size());
          if (!write_all(server, rest.data(), rest.size())) break;
        } else if (synced_prefix.size() > token_line.size()) {
          // Only the last token_line.size() bytes are kept, so a token split across two reads is
          // still found while memory stays bounded; with a 20-byte token line and 50 bytes read
          // without a match, 20 are kept.
          synced_prefix.erase(0, synced_prefix.size() - token_line.size());
        }
      }
    }
    if (fds[1].revents) {
      ssize_t n = ::read(server, buf.data(), buf.size());
      // End of file or a failed forward on the server side ends the relay too; both sockets are
      // closed below, while the stop eventfd stays with end_import.
      if (n <= 0 || !write_all(guest, buf.data(), static_cast<std::size_t>(n))) break;
    }
  }
  ::close(guest);
  ::close(server);
}

}  // namespace

// Searches PATH from left to right and returns the first executable match; an unset PATH yields no
// candidates and the reason.
std::optional<std::string> find_qemu(std::string* why) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir + "/" + kQemuProgram;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  if (why) *why = std::string(kQemuProgram) + " is not installed (scripts/install-deps.sh installs it)";
  return std::nullopt;
}

// Runs the builder with the cache folder and agent, its output going to a log in a temporary
// folder, and waits up to five minutes.
std::optional<GuestImage> prepare_guest_image(const GuestImageRecipe& recipe, std::string* why) {
  TempDir dir;
  std::string log = dir / "build-image.log";
  ChildProcess builder({recipe.builder, "--cache", recipe.cache_dir, "--agent", recipe.agent}, {}, log);
  int code = builder.wait(kImageBuildLimit);
  std::string output = read_file(log);
  if (code != 0) {
    if (why) *why = "the guest image was not built (exit " + std::to_string(code) + "): " + output;
    return std::nullopt;
  }
  // The builder's last line names the image folder.
  while (!output.empty() && output.back() == '\n') output.pop_back();
  std::string folder = output.substr(output.rfind('\n') == std::string::npos ? 0 : output.rfind('\n') + 1);
  GuestImage image{folder + "/vmlinuz", folder + "/initramfs.cpio.gz"};
  // Both files must exist, so a builder whose last line is not a folder is reported with its full
  // output.
  if (!file_exists(image.kernel) || !file_exists(image.initramfs)) {
    if (why) *why = "the image builder named no image: " + output;
    return std::nullopt;
  }
  return image;
}

std::string unusual_device_lines(const std::string& log) {
  std::string unusual;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    bool ordinary = false;
    // A line is ordinary when it contains any known phrase; every other line is kept with a
    // newline, so an empty log gives an empty result.
    for (const char* known : kOrdinaryDeviceLines) ordinary |= line.find(known) != std::string::npos;
    if (!ordinary) unusual += line + "\n";
  }
  return unusual;
}

QemuGuest::QemuGuest(std::string qemu, GuestImage image, std::string work_dir)
    : qemu_(std::move(qemu)), image_(std::move(image)), work_dir_(std::move(work_dir)) {}

// The relay thread is joined first, because destroying a joinable std::thread terminates the
// program; only then is qemu stopped and the control socket closed.
QemuGuest::~QemuGuest() {
  end_import();
  if (vm_ && vm_->running()) power_off();
  if (control_fd_ >= 0) ::close(control_fd_);
}

bool QemuGuest::boot(std::chrono::milliseconds limit, std::string* why) {
  const std::string control = work_dir_ + "/control.sock";
  const std::string data = work_dir_ + "/data.sock";
  ::unlink(control.c_str());
  ::unlink(data.c_str());
  // TCG emulation needs no hardware acceleration. wait=off lets qemu run without a client on
  // either socket, and the serial console goes to console.log.
  std::vector<std::string> argv = {
      qemu_,
      "-accel",
      "tcg",
      "-machine",
      "q35",
      "-m",
      kMemory,
      "-nodefaults",
      "-no-user-config",
      "-display",
      "none",
      "-no-reboot",
      "-kernel",
      image_.kernel,
      "-initrd",
      image_.initramfs,
      "-append",
      kKernelCommandLine,
      "-serial",
      "file:" + work_dir_ + "/console.log",
      "-device",
      "virtio-serial-pci",
      "-chardev",
      "socket,path=" + control + ",server=on,wait=off,id=c0",
      "-device",
      std::string("virtserialport,chardev=c0,name=") + kControlPortName,
      "-chardev",
      "socket,path=" + data + ",server=on,wait=off,id=c1",
      "-device",
      std::string("virtserialport,chardev=c1,name=") + kDataPortName,
  };
  // The guest stands for a PC whose USB stack keeps its periods: its emulated processor must not
  // starve behind a busy machine's other work.
  argv.insert(argv.begin(), rig_realtime_prefix().begin(), rig_realtime_prefix().end());
  auto started = Clock::now();
  auto deadline = started + limit;
  vm_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{}, work_dir_ + "/qemu.log");
  // The socket wait is capped by both the boot deadline and kSocketWait.
  control_fd_ = connect_unix(control, std::min(deadline, started + kSocketWait));
  if (control_fd_ < 0) {
    if (why) *why = "qemu did not open its control socket: " + read_file(work_dir_ + "/qemu.log");
    return false;
  }
  auto hello = read_line(deadline);
  // rfind with position 0 is a prefix test: the first line must begin with "HELLO ".
  if (!hello || hello->rfind(kHello, 0) != 0) {
    if (why) {
      *why =
          "no hello from the guest agent; qemu: " + read_file(work_dir_ + "/qemu.log") + "\nconsole:\n" + console_log();
    }
    return false;
  }
  // Measured from just before qemu was launched, so it includes the socket wait.
  boot_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return true;
}

bool QemuGuest::send_line(const std::string& line) {
  std::string out = line + "\n";
  return control_fd_ >= 0 && write_all(control_fd_, out.data(), out.size());
}

// Each call is one poll and at most one read, so it returns after the first bytes arrive. A
// timeout, error or end of file returns false, and EINTR repeats the poll with the remaining time
// recomputed.
bool QemuGuest::read_more(Clock::time_point deadline) {
  std::array<char, kRelayChunk> buf;
  for (;;) {
    pollfd pfd{control_fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, ms_until(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(control_fd_, buf.data(), buf.size());
    if (n <= 0) return false;
    pending_.append(buf.data(), static_cast<std::size_t>(n));
    return true;
  }
}

// Reads until at least size bytes are buffered; any extra bytes stay in pending_ for the next
// header.
std::optional<std::string> QemuGuest::read_bytes(std::size_t size, Clock::time_point deadline) {
  while (pending_.size() < size) {
    if (!read_more(deadline)) return std::nullopt;
  }
  std::string out = pending_.substr(0, size);
  pending_.erase(0, size);
  return out;
}

// The newline is consumed but not returned; bytes after it stay in pending_.
std::optional<std::string> QemuGuest::read_line(Clock::time_point deadline) {
  std::size_t nl;
  while ((nl = pending_.find('\n')) == std::string::npos) {
    if (!read_more(deadline)) return std::nullopt;
  }
  std::string line = pending_.substr(0, nl);
  pending_.erase(0, nl + 1);
  return line;
}

GuestResult QemuGuest::request(const std::string& line, std::chrono::milliseconds limit) {
  if (!send_line(line)) return GuestResult{-1, "the guest's control port is closed"};
  return read_answer(line, limit);
}

GuestResult QemuGuest::read_answer(const std::string& line, std::chrono::milliseconds limit) {
  GuestResult result;
  // The 30 s margin lets the agent kill a timed-out command and still answer; a 20 s limit waits
  // up to 50 s.
  auto deadline = Clock::now() + limit + kAnswerMargin;
  auto head = read_line(deadline);
  unsigned long size = 0;
  int code = -1;
  // A valid header is "DONE <code> <size>", for example "DONE 0 12" followed by 12 bytes. A
  // missing header, a parse failure or an oversized body leaves code at -1.
  if (!head || head->rfind(kDone, 0) != 0 ||
      std::sscanf(head->c_str() + std::strlen(kDone), "%d %lu", &code, &size) != 2 || size > kMaxAnswer) {
    result.output = "no answer from the guest to \"" + line + "\"";
    return result;
  }
  auto body = read_bytes(size, deadline);
  if (!body) {
    result.output = "short answer from the guest to \"" + line + "\"";
    return result;
  }
  result.code = code;
  result.output = *body;
  return result;
}

GuestResult QemuGuest::run(const std::string& command, std::chrono::milliseconds limit) {
  // The protocol is line-framed, so a newline would split the request; 20 s on "ls" is sent as
  // "RUN 20000 ls".
  if (command.find('\n') != std::string::npos) {
    return GuestResult{-1, "a guest command is one line"};
  }
  return request("RUN " + std::to_string(limit.count()) + " " + command, limit);
}

// Reads every qemu thread's schedstat under /proc and keeps the thread with the most run time.
// When the folder cannot be listed, ec is set and the zero figures are returned.
GuestProcessor QemuGuest::processor() const {
  // One line per thread: nanoseconds run, nanoseconds waited on a run queue, time slices.
  GuestProcessor busiest;
  if (!vm_) return busiest;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(vm_->pid()) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "schedstat");
    long long ran = 0, waited = 0;
    // Threads whose file cannot be read, including ones that ended meanwhile, are skipped.
    if (!(in >> ran >> waited)) continue;
    if (std::chrono::nanoseconds(ran) > busiest.ran)
      busiest = {std::chrono::nanoseconds(ran), std::chrono::nanoseconds(waited)};
  }
  return busiest;
}

// first_ is read before the thread starts, so stop() reports changes from this moment on.
GuestProcessorWatch::GuestProcessorWatch(std::function<GuestProcessor()> read)
    : read_(std::move(read)), started_(Clock::now()), first_(read_()) {
  thread_ = std::thread([this] {
    platform::RealtimeTicket realtime;
    platform::enter_realtime(realtime);
    std::deque<std::pair<Clock::time_point, std::chrono::nanoseconds>> samples;
    while (!stop_.load()) {
      const auto now = Clock::now();
      samples.emplace_back(now, read_().waited);
      while (samples.size() > 1 && now - samples[1].first >= kWatchWindow) samples.pop_front();
      // A late look makes a longer window: no more than the window's own length counts.
      const auto span =
          std::chrono::duration_cast<std::chrono::nanoseconds>(samples.back().first - samples.front().first);
      // The wait is capped by the span between the samples; samples 110 ms apart with 120 ms more
      // wait count as 110 ms.
      const long long waited = std::min(samples.back().second - samples.front().second, span).count();
      // Only the watch thread writes these, and stop() reads them after joining it.
      if (waited > longest_wait_ns_.load()) {
        longest_wait_ns_.store(waited);
        longest_wait_end_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_).count());
      }
      std::this_thread::sleep_for(kWatchSample);
    }
  });
}

GuestProcessorWatch::~GuestProcessorWatch() { stop(); }

// Called by the destructor as well, so the thread is always joined before members go; a second
// call joins nothing and reports a later reading. A share is a time change divided by the seconds
// watched: 0.8 s run over 2 s gives 0.4.
GuestProcessorWatch::Figures GuestProcessorWatch::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  const GuestProcessor last = read_();
  const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  const auto share = [seconds](std::chrono::nanoseconds d) {
    return std::chrono::duration<double>(d).count() / seconds;
  };
  const auto ms = [](long long ns) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(ns));
  };
  return {share(last.ran - first_.ran), share(last.waited - first_.waited), ms(longest_wait_ns_.load()),
          ms(longest_wait_end_ns_.load())};
}

GuestResult QemuGuest::put_file(const std::string& path, const std::string& content) {
  if (path.find('\n') != std::string::npos) return GuestResult{-1, "a guest path is one line"};
  // The header gives the byte count and the raw content follows it, so the content may contain
  // newlines and any bytes, while the path may not.
  std::string head = "PUT " + std::to_string(content.size()) + " " + path + "\n";
  if (control_fd_ < 0 || !write_all(control_fd_, head.data(), head.size()) ||
      !write_all(control_fd_, content.data(), content.size())) {
    return GuestResult{-1, "the guest's control port is closed"};
  }
  return read_answer(head, kPutLimit);
}

GuestResult QemuGuest::wait_until(const std::string& condition, std::chrono::seconds limit) {
  // The guest loop exits 1 after limit/step tries. The command limit adds one margin so the loop
  // ends first, and read_answer adds another.
  const std::string steps = std::to_string(limit / kGuestPollStep);
  return run("i=0; until " + condition + "; do i=$((i+1)); [ $i -ge " + steps + " ] && exit 1; sleep " +
                 kGuestPollSleep + "; done",
             limit + kAnswerMargin);
}

GuestResult QemuGuest::load_usb_drivers() {
  // The && chain stops at the first module that fails to load; the default 20 s limit applies.
  return run("modprobe vhci-hcd && modprobe snd-usb-audio && modprobe usbhid && modprobe hid-generic");
}

GuestResult QemuGuest::import_device(const std::string& busid, std::uint16_t port) {
  // An earlier relay is ended first, since relay_ can hold only one thread.
  end_import();
  int server = connect_loopback(port);
  if (server < 0) {
    return GuestResult{-1, "cannot connect the USB/IP server on 127.0.0.1:" + std::to_string(port)};
  }
  int guest = connect_unix(work_dir_ + "/data.sock", Clock::now() + kSocketWait);
  if (guest < 0) {
    ::close(server);
    return GuestResult{-1, "cannot connect the guest's data port"};
  }
  // The process id plus a counter makes each token differ from those of earlier imports. The relay
  // forwards guest bytes only after this same line comes back from the guest.
  std::string token = std::to_string(::getpid()) + "-" + std::to_string(++imports_);
  std::string token_line = "ZSYNC " + token + "\n";
  if (!write_all(guest, token_line.data(), token_line.size())) {
    ::close(server);
    ::close(guest);
    return GuestResult{-1, "cannot write to the guest's data port"};
  }
  relay_stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // The thread takes ownership of both sockets and closes them when it ends.
  relay_ = std::thread(relay, guest, server, relay_stop_fd_, token_line);
  // The IMPORT request and its answer travel on the control port while the relay carries the
  // device traffic.
  return request("IMPORT " + busid + " " + token, kImportLimit);
}

void QemuGuest::end_import() {
  if (!relay_.joinable()) return;
  // Writing 1 to the eventfd wakes the relay's poll.
  std::uint64_t one = 1;
  if (::write(relay_stop_fd_, &one, sizeof one) != sizeof one) {
    // The relay still ends when either side closes.
  }
  relay_.join();
  ::close(relay_stop_fd_);
  relay_stop_fd_ = -1;
}

// A shutdown is clean only when the agent answers 0 and qemu exits with 0 within the limit;
// otherwise qemu is killed and the second wait reaps it. Without a started VM, returns true.
bool QemuGuest::power_off(std::chrono::milliseconds limit) {
  if (!vm_) return true;
  auto answer = request("POWEROFF", limit);
  bool clean = answer.ok() && vm_->wait(limit) == 0;
  if (!clean) vm_->signal(SIGKILL);
  vm_->wait(limit);
  return clean;
}

std::string QemuGuest::console_log() const { return read_file(work_dir_ + "/console.log"); }

// -1 before boot and after qemu has exited.
int QemuGuest::pid() const { return vm_ && vm_->running() ? vm_->pid() : -1; }

}  // namespace testing_support
