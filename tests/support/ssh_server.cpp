/*
 * Starts a private OpenSSH server for a phone address from within the test process, and produces
 * the shell lines that give the server its account. start() checks for root and sshd, adds the
 * address to loopback, makes two host keys and reads their SHA256 fingerprints. It then writes a
 * config and a script and runs the script under unshare --mount, so the account copies stay
 * private. Finally it polls ss until sshd listens. Any step that fails records its reason through
 * fail().
 */
#include "tests/support/ssh_server.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "link/transport/ssh_command.h"

using namespace zelto::link;

namespace testing_support {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kUnshare = "/usr/bin/unshare";
// An account id far from the ones Debian hands out; it exists only in the private copies.
constexpr const char* kAccountLine = ":x:64021:64021::/nonexistent:/usr/sbin/nologin";
// Last change, minimum, maximum and warning days of a password that never expires.
constexpr const char* kShadowTail = ":19000:0:99999:7:::";
constexpr const char* kPrivsepDir = "/run/sshd";
// sshd listens within a second on a quiet machine; with every core busy it may take many.
constexpr auto kListenBound = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(20);

// True only when the shell command exits with 0; a shell that cannot be started counts as failure
// too.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string fingerprint_of(const std::string& public_key) {
  std::string out;
  // The text from "SHA256:" up to the next space is kept; for example, "256 SHA256:abc comment
  // (ED25519)" gives "SHA256:abc". The result is empty when popen fails or no fingerprint appears.
  std::FILE* p = ::popen(("/usr/bin/ssh-keygen -l -E sha256 -f " + public_key).c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  auto at = out.find("SHA256:");
  if (at == std::string::npos) return "";
  return out.substr(at, out.find(' ', at) - at);
}

}  // namespace

// `dir` is pasted in as shell text (for example "\"$1\"" or "\"$W\""), so the shell expands it at
// run time. Exit 92 means hashing failed, and 93 that the copies could not be put in place. Any
// same-named account is removed from the copies before the phone's line is appended, so it is
// replaced rather than duplicated. When overlay mounting fails, bind mounts of the two files are
// used instead.
std::string private_account_lines(const std::string& dir) {
  const std::string account = kSshAccount;
  const std::string var = kSshAccountPasswordVar;
  // The password itself only ever reaches openssl on its standard input.
  return "hash=$(printf %s \"$" + var +
         "\" | /usr/bin/openssl passwd -6 -stdin) || exit 92\n"
         "grep -v '^" +
         account + ":' /etc/passwd > " + dir +
         "/passwd\n"
         "echo '" +
         account + kAccountLine + "' >> " + dir +
         "/passwd\n"
         "grep -v '^" +
         account + ":' /etc/shadow > " + dir +
         "/shadow\n"
         "echo \"" +
         account + ":$hash" + kShadowTail + "\" >> " + dir +
         "/shadow\n"
         "chmod 600 " +
         dir +
         "/shadow\n"
         // An overlay over the whole folder: a file bound over /etc/shadow alone comes undone as soon
         // as anything on this machine replaces the system's file (chpasswd, useradd).
         "mkdir -p " +
         dir + "/etc-upper " + dir +
         "/etc-work\n"
         "if mount -t overlay overlay -o lowerdir=/etc,upperdir=" +
         dir + "/etc-upper,workdir=" + dir +
         "/etc-work /etc; then\n"
         "  cat " +
         dir + "/passwd > /etc/passwd && cat " + dir +
         "/shadow > /etc/shadow || exit 93\n"
         "else\n"
         "  mount --bind " +
         dir + "/passwd /etc/passwd && mount --bind " + dir +
         "/shadow /etc/shadow || exit 93\n"
         "fi\n"
         "mkdir -p " +
         kPrivsepDir + " || exit 93\n";
}

// running_ says whether start() reached a listening server; when it did not, why_not_ names the
// step that failed.
SshServer::SshServer(const std::string& address, const std::string& password) { running_ = start(address, password); }

SshServer::~SshServer() { sshd_.kill_and_reap(); }

bool SshServer::fail(const std::string& why) {
  why_not_ = why;
  return false;
}

bool SshServer::start(const std::string& address, const std::string& password) {
  // possible_here_ is set before the checks, so a caller can tell a machine that cannot run sshd
  // apart from a failure in a later step.
  possible_here_ = ::geteuid() == 0 && platform::is_executable_file(kSshd);
  if (::geteuid() != 0) return fail("not root");
  if (!platform::is_executable_file(kSshd)) return fail("no sshd");
  // Adding fails when the address is already present, so the second command accepts an address
  // that lo already carries.
  if (!run("ip addr add " + address + "/32 dev lo 2>/dev/null || ip addr show dev lo | grep -q " + address)) {
    return fail("cannot add the phone's address");
  }
  const std::string key = dir_ / "host_key";
  // The second key is never given to sshd: only its fingerprint is kept, as a host key the server
  // does not hold.
  const std::string other = dir_ / "other_key";
  if (!run("/usr/bin/ssh-keygen -q -t ed25519 -N '' -f " + key + " && /usr/bin/ssh-keygen -q -t ed25519 -N '' -f " +
           other)) {
    return fail("ssh-keygen failed");
  }
  fingerprint_ = fingerprint_of(key + ".pub");
  other_fingerprint_ = fingerprint_of(other + ".pub");
  if (fingerprint_.empty() || other_fingerprint_.empty()) return fail("no fingerprint");
  const std::string config = dir_ / "sshd_config";
  {
    std::ofstream out(config);
    out << "ListenAddress " << address << ":" << kSshServerPort << "\n"
        << "HostKey " << key << "\n"
        << "PidFile none\n"
        << "AllowTcpForwarding yes\n"
        << "PasswordAuthentication yes\n"
        << "KbdInteractiveAuthentication no\n"
        << "PubkeyAuthentication no\n"
        << "UsePAM no\n"
        << "AllowUsers " << kSshAccount << "\n";
  }
  ::chmod(config.c_str(), 0600);
  ::chmod(dir_.path().c_str(), 0700);

  const std::string script = dir_ / "sshd.sh";
  {
    std::ofstream out(script);
    // The script takes the folder as $1, so private_account_lines is used with "\"$1\"". exec
    // makes sshd replace the shell instead of running under it.
    out << private_account_lines("\"$1\"") << "exec " << kSshd << " -D -e -f \"$1/sshd_config\"\n";
  }

  platform::ChildSpec spec;
  spec.path = kUnshare;
  spec.args = {"--mount", "--", "/bin/sh", script, dir_.path()};
  spec.env = platform::environment_with("LANG", "C");
  // The password reaches the script only through the environment, which is where
  // private_account_lines reads it from.
  spec.env.push_back(std::string(kSshAccountPasswordVar) + "=" + password);
  spec.on_output_line = [](const std::string&) {};
  if (sshd_.start(spec) != 0) return fail("sshd did not start");
  // Polls every kPoll for up to kListenBound; if sshd exits early, the wait ends at once with its
  // own reason.
  const auto end = std::chrono::steady_clock::now() + kListenBound;
  while (std::chrono::steady_clock::now() < end) {
    if (run("ss -Hltn 'sport = :" + std::to_string(kSshServerPort) + "' | grep -q " + address)) return true;
    if (sshd_.exited()) return fail("sshd ended");
    std::this_thread::sleep_for(kPoll);
  }
  return fail("sshd does not listen");
}

}  // namespace testing_support
