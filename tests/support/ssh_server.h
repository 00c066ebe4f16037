#pragma once
// An OpenSSH server for tunnel tests, on `address` port 22 of the test's own network namespace:
// a fresh host key, the phone's SSH account with the given password, TCP forwarding allowed.
// The account exists only for the server, in private copies of the account files in a mount
// namespace of its own: this machine's accounts are never written (a rewrite of /etc/shadow
// would also undo the copies bound by tests running at the same time). Needs root; running()
// tells whether it could be started.
#include <memory>
#include <string>

#include "platform/os/child_process.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// The environment variable that carries the account's password into account_lines().
inline constexpr const char* kSshAccountPasswordVar = "SSH_ACCOUNT_PASSWORD";

// Shell lines for a script that runs in a mount namespace of its own: private copies of
// /etc/passwd and /etc/shadow in `dir` (a shell word) with the phone's SSH account and the
// password from $SSH_ACCOUNT_PASSWORD, bound over the system's files, and sshd's privilege
// separation folder. They end the script with 92 (no password hash) or 93 (no copies bound).
std::string private_account_lines(const std::string& dir);

class SshServer {
 public:
  SshServer(const std::string& address, const std::string& password);
  ~SshServer();
  bool running() const { return running_; }
  const std::string& why_not() const { return why_not_; }
  // False where this machine cannot run an SSH server at all (not root, no sshd installed); a
  // server that could have run and did not is a failure, not a reason to skip.
  bool possible_here() const { return possible_here_; }
  // "SHA256:..." of the server's host key, and of another key it does not have.
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& other_fingerprint() const { return other_fingerprint_; }

 private:
  bool fail(const std::string& why);
  bool start(const std::string& address, const std::string& password);

  TempDir dir_;
  platform::ChildProcess sshd_;
  bool running_ = false;
  bool possible_here_ = true;
  std::string why_not_;
  std::string fingerprint_;
  std::string other_fingerprint_;
};

}  // namespace testing_support
