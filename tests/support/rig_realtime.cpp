/*
 * Finds out whether the run may start programs in the rig's real-time policy, and moves a running
 * process's time-sharing, batch or idle threads into that policy. The prefix is worked out once,
 * by running the policy command on /bin/true, and every later caller gets the cached result.
 */
#include "tests/support/rig_realtime.h"

#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/support/process.h"

namespace testing_support {

const std::vector<std::string>& rig_realtime_prefix() {
  // A function-local static, so the probe runs at most once per process. The command's words are
  // kept only if they start /bin/true with exit 0; otherwise the prefix is empty and callers run
  // programs unchanged.
  static const std::vector<std::string> prefix = [] {
    std::vector<std::string> words;
    std::istringstream command(kRigRealtime);
    for (std::string word; command >> word;) words.push_back(word);
    std::vector<std::string> probe = words;
    probe.push_back("/bin/true");
    ChildProcess child(probe, {}, "/dev/null");
    if (child.wait() != 0) words.clear();
    return words;
  }();
  return prefix;
}

std::vector<pid_t> normal_policy_threads(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  // When the task folder is missing or unreadable, for example because the process is gone, ec is
  // set and the loop sees no entries, so the result is empty instead of an exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
    const int policy = sched_getscheduler(tid);
    if (policy == SCHED_OTHER || policy == SCHED_BATCH || policy == SCHED_IDLE) out.push_back(tid);
  }
  return out;
}

bool raise_normal_threads(pid_t pid) {
  sched_param param{};
  param.sched_priority = kRigRealtimePriority;
  bool all = true;
  // Every thread is tried, even after a failure: the call comes before && so a false `all` never
  // skips it, and one failure keeps `all` false.
  for (pid_t tid : normal_policy_threads(pid)) all = sched_setscheduler(tid, SCHED_FIFO, &param) == 0 && all;
  return all;
}

}  // namespace testing_support
