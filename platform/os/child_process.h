#pragma once
// Child programs that stay under the program's control (CreateProcess with inherited handles,
// TerminateProcess): started by absolute path with an argument vector and an explicit
// environment, never through a shell; chosen descriptors are handed down at chosen numbers, the
// child's output can be taken line by line, and the child is killed by pid and reaped. A child
// never outlives the thread that started it (the kernel kills it when that thread ends), so the
// program cannot leave one behind.
#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/win_types.h"

namespace platform {

// An anonymous pipe; both ends are close-on-exec.
struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
};
// CreatePipe. 0 or a system error.
Dword create_pipe(Pipe* pipe);
// Closes `fd` when open and marks it closed.
void close_fd(int* fd);
// Writes all of `data`; 0 or a system error.
Dword write_all(int fd, const void* data, std::size_t len);

// Whether `path` is a regular file this process may execute.
bool is_executable_file(const std::string& path);

// This process's environment with `name` set to `value` (replacing an existing entry).
std::vector<std::string> environment_with(const std::string& name, const std::string& value);

struct ChildSpec {
  std::string path;               // absolute
  std::vector<std::string> args;  // argv[1..]
  std::vector<std::string> env;   // the child's whole environment, "NAME=value"
  // {descriptor number in the child, open descriptor of ours}; everything else above the highest
  // number given is closed in the child.
  std::vector<std::pair<int, int>> fds;
  // When set, the child's standard output and error go to a pipe read by a thread of ours and
  // each line (without its line end) is handed here; otherwise they are ours.
  std::function<void(const std::string&)> on_output_line;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the child. 0, or a system error when the program could not be started (also when it
  // cannot be executed: the exec failure is reported back before this returns).
  Dword start(const ChildSpec& spec);
  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // Whether the child has ended by itself (reaps it then); false while it runs.
  bool exited();
  // Kills the child (if it has not ended yet), reaps it and waits for its output to be read.
  // True when there was a child.
  bool kill_and_reap();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::thread reader_;
};

// Raises the process `pid` above the normal scheduling priority (ABOVE_NORMAL_PRIORITY_CLASS).
// 0 or a system error.
Dword raise_priority_above_normal(pid_t pid);

}  // namespace platform
