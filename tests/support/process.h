#pragma once
// Runs a program of the project as a child process with an environment of the test's choosing.
// The child leads a process group of its own, and everything it starts stays in that group unless
// it leaves it: the group is killed whenever the child is found ended or the ChildProcess goes
// away, so a failed test leaves nothing running. The child also gets SIGKILL when the thread that
// started it ends (a test process killed outright included); create ChildProcess objects on the
// test's own thread.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  // Starts `argv` with the current environment changed by `env` (an empty value unsets the
  // variable); standard output and error go to `output_path`.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& output_path);
  ~ChildProcess();  // kills the child's process group if anything of it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signo);
  // Waits for the exit; returns the exit code, 128+signal for a signal, or -1 on time-out.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool running();

 private:
  // Once the child has ended (still a zombie, so its id cannot have been reused as a group id):
  // kills what is left of its group, then reaps it.
  void end_group_and_reap();

  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

// Polls the file until it contains `needle` or the limit passes.
bool wait_for_text(const std::string& path, const std::string& needle,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

// What a shell command writes on its standard output (popen), once it has ended.
std::string command_output(const std::string& command);

}  // namespace testing_support
