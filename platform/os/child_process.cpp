/*
 * Starts child programs with fork and execve, hands chosen descriptors down at chosen numbers, and
 * can pass the child's output line by line to a callback on a reader thread. start builds argv and
 * envp before forking, so the child makes only async-signal-safe calls, and learns through a
 * close-on-exec report pipe whether execve succeeded. exited and kill_and_reap later poll or end
 * the child by pid, and the destructor kills it and reaps it.
 */
#include "platform/os/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform {

namespace {

// Scratch descriptor numbers in the child, above any number a caller hands down, so that moving
// descriptors into place never overwrites one still to be moved.
constexpr int kScratchFdBase = 64;
// The nice value that stands for ABOVE_NORMAL_PRIORITY_CLASS.
constexpr int kAboveNormalNice = -5;
constexpr std::size_t kReadChunk = 512;

Dword fail_with_errno(int err) {
  Dword code = error_from_errno(err);
  set_last_error(code);
  return code;
}

// Owns fd: it reads until end of file or an error, then closes it, keeping bytes after the last
// newline in pending. Example: reads "ab\r\nc" then "d\n" hand on "ab", then "cd".
void read_lines(int fd, const std::function<void(const std::string&)>& sink) {
  std::string pending;
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::size_t end = nl;
      // Only one carriage return directly before the newline is dropped, so a "\r\n" line becomes
      // an empty string.
      if (end > start && pending[end - 1] == '\r') --end;
      sink(pending.substr(start, end - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) sink(pending);
  ::close(fd);
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void run_child(pid_t parent, char* const* argv, char* const* envp,
                            const std::vector<std::pair<int, int>>& fds, int out_fd, int report_fd, int highest) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // PR_SET_PDEATHSIG only takes effect from here on; if the parent already died after fork, the
  // child quits at once.
  if (::getppid() != parent) ::_exit(1);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);

  int scratch = kScratchFdBase;
  std::size_t count = fds.size();
  // The report pipe too, so that no descriptor moved into place lands on it.
  report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, scratch);
  if (report_fd < 0) ::_exit(127);
  // First every source to a scratch number, then each into its place (dup2 clears close-on-exec).
  int moved[kScratchFdBase];
  // Sources first go to numbers at or above 64, because a target may be another pair's source:
  // with {3, 10} and {10, 3}, moving directly would overwrite 10 before it is read.
  for (std::size_t i = 0; i < count && i < kScratchFdBase; ++i) {
    moved[i] = ::fcntl(fds[i].second, F_DUPFD_CLOEXEC, scratch);
    if (moved[i] < 0) goto failed;
  }
  if (out_fd >= 0) {
    int o = ::fcntl(out_fd, F_DUPFD_CLOEXEC, scratch);
    if (o < 0 || ::dup2(o, STDOUT_FILENO) < 0 || ::dup2(o, STDERR_FILENO) < 0) goto failed;
  }
  for (std::size_t i = 0; i < count && i < kScratchFdBase; ++i) {
    if (::dup2(moved[i], fds[i].first) < 0) goto failed;
  }
  // Everything above the handed-down numbers goes, but the report pipe (close-on-exec) stays so
  // that a failed exec can still be told.
  ::syscall(SYS_close_range, static_cast<unsigned>(highest + 1), static_cast<unsigned>(report_fd - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0U, 0U);
  ::execve(argv[0], argv, envp);
failed:
  // Reached after a failed dup or execve; the child writes errno as an int, whereas a successful
  // exec closes the pipe and the parent reads end of file.
  int err = errno;
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

Dword create_pipe(Pipe* p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail_with_errno(errno);
  p->read_fd = fds[0];
  p->write_fd = fds[1];
  return kErrorSuccess;
}

void close_fd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

Dword write_all(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with_errno(errno);
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return kErrorSuccess;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::vector<std::string> environment_with(const std::string& name, const std::string& value) {
  std::vector<std::string> env;
  const std::string prefix = name + "=";
  // Entries are matched on "NAME=", so PATHX stays when PATH is replaced, and the new entry goes
  // last.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  }
  env.push_back(prefix + value);
  return env;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

Dword ChildProcess::start(const ChildSpec& spec) {
  // Any earlier child is killed and reaped first, so one object tracks at most one child.
  if (pid_ > 0) kill_and_reap();
  if (spec.path.empty() || spec.path.front() != '/') {
    set_last_error(kErrorFileNotFound);
    return kErrorFileNotFound;
  }
  if (spec.fds.size() >= static_cast<std::size_t>(kScratchFdBase)) {
    set_last_error(kErrorInvalidParameter);
    return kErrorInvalidParameter;
  }
  // Starting at 2 keeps standard input, output and error out of the child's close_range calls; fds
  // {{5, 9}} gives 5.
  int highest = STDERR_FILENO;
  for (const auto& [target, source] : spec.fds) {
    if (target < 0 || target >= kScratchFdBase || source < 0) {
      set_last_error(kErrorInvalidParameter);
      return kErrorInvalidParameter;
    }
    if (target > highest) highest = target;
  }
  // Built before fork because the child may not allocate; the pointers refer to strings in spec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.path.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(spec.env.size() + 1);
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Pipe out;
  if (spec.on_output_line) {
    if (Dword err = create_pipe(&out)) return err;
  }
  Pipe report;
  if (Dword err = create_pipe(&report)) {
    close_fd(&out.read_fd);
    close_fd(&out.write_fd);
    return err;
  }
  const pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) run_child(parent, argv.data(), envp.data(), spec.fds, out.write_fd, report.write_fd, highest);
  int fork_errno = errno;
  // Must close before the read below, or that read would never see end of file after a successful
  // exec.
  close_fd(&report.write_fd);
  close_fd(&out.write_fd);
  if (child < 0) {
    close_fd(&report.read_fd);
    close_fd(&out.read_fd);
    return fail_with_errno(fork_errno);
  }
  int exec_errno = 0;
  ssize_t n;
  while ((n = ::read(report.read_fd, &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  close_fd(&report.read_fd);
  // A whole int means setup or exec failed; the child exits with 127 and is reaped here.
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    close_fd(&out.read_fd);
    return fail_with_errno(exec_errno);
  }
  pid_ = child;
  reaped_ = false;
  if (spec.on_output_line) {
    int fd = out.read_fd;
    // The callback is copied into the thread, so spec need not outlive the child.
    reader_ = std::thread([fd, sink = spec.on_output_line] { read_lines(fd, sink); });
  }
  return kErrorSuccess;
}

bool ChildProcess::exited() {
  if (pid_ <= 0) return false;
  if (reaped_) return true;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) reaped_ = true;
  return reaped_;
}

bool ChildProcess::kill_and_reap() {
  if (pid_ <= 0) return false;
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Joined only after the child is dead, so the reader can reach end of file.
  if (reader_.joinable()) reader_.join();
  pid_ = -1;
  reaped_ = false;
  return true;
}

Dword raise_priority_above_normal(pid_t pid) {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), kAboveNormalNice) != 0) return fail_with_errno(errno);
  return kErrorSuccess;
}

}  // namespace platform
