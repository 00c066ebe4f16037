#include "tests/support/rig_realtime.h"

#include <sstream>

#include "tests/support/process.h"

namespace testing_support {

const std::vector<std::string>& rig_realtime_prefix() {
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

}  // namespace testing_support
