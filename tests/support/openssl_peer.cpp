/*
 * Builds a small certificate setup with the openssl command line and runs openssl s_server as a
 * TLS peer. OpenSslPki runs each step as a child process logging into the folder: two self-signed
 * CAs, one server key and request, then four certificates signed from that one request. ok_ holds
 * only when every step succeeded, and the && chain stops at the first failure. OpenSslServer forks
 * s_server with a pipe on its stdin, waits for its ACCEPT line in the output file and reads the
 * chosen port from it.
 */
#include "tests/support/openssl_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

namespace {

constexpr const char* kAcceptLine = "ACCEPT 127.0.0.1:";
constexpr const char* kKeyOptions = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
constexpr int kValidDays = 30;

// The line is split on whitespace with no quoting, so no path built from dir_ may contain a space.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out{kOpensslBinary};
  std::istringstream in(line);
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

}  // namespace

OpenSslPki::OpenSslPki(const std::string& dir) : dir_(dir), trusted_ca_(dir + "/trusted_ca.pem") {
  write_file(dir_ + "/index.txt", "");
  // openssl ca reads the next serial in hex from this file and uses index.txt as its database.
  // Both must exist before the first sign.
  write_file(dir_ + "/serial", "1000\n");
  write_file(dir_ + "/ca.cnf",
             "[ca]\ndefault_ca = test_ca\n"
             "[test_ca]\ndatabase = " +
                 dir_ + "/index.txt\nnew_certs_dir = " + dir_ + "\nserial = " + dir_ +
                 "/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                 "[any]\ncommonName = supplied\n");
  // All four certificates share server.key, because each is signed from the single server.csr.
  good = {dir_ + "/good.pem", dir_ + "/server.key"};
  other_ca = {dir_ + "/other.pem", dir_ + "/server.key"};
  expired = {dir_ + "/expired.pem", dir_ + "/server.key"};
  not_yet_valid = {dir_ + "/future.pem", dir_ + "/server.key"};
  ok_ = make_ca("trusted_ca") && make_ca("other_ca") && make_request("server") && sign("trusted_ca", "good", "", "") &&
        sign("other_ca", "other", "", "") && sign("trusted_ca", "expired", "20000101000000Z", "20010101000000Z") &&
        sign("trusted_ca", "future", "20991231000000Z", "21000101000000Z");
}

bool OpenSslPki::run(const std::string& args_line) {
  ChildProcess child(split(args_line), {}, dir_ + "/openssl.log");
  return child.wait() == 0;
}

bool OpenSslPki::make_ca(const std::string& name) {
  return run("req -x509 " + std::string(kKeyOptions) + " -keyout " + dir_ + "/" + name + ".key -out " + dir_ + "/" +
             name + ".pem -days " + std::to_string(kValidDays) + " -subj /CN=" + name);
}

bool OpenSslPki::make_request(const std::string& name) {
  return run("req " + std::string(kKeyOptions) + " -keyout " + dir_ + "/" + name + ".key -out " + dir_ + "/" + name +
             ".csr -subj /CN=127.0.0.1");
}

bool OpenSslPki::sign(const std::string& ca, const std::string& name, const std::string& start,
                      const std::string& end) {
  // With no start, the certificate is valid kValidDays from now. Otherwise it gets the given
  // window: for "expired", 2000-01-01 to 2001-01-01, wholly in the past.
  std::string dates =
      start.empty() ? " -days " + std::to_string(kValidDays) : " -startdate " + start + " -enddate " + end;
  return run("ca -batch -notext -config " + dir_ + "/ca.cnf -cert " + dir_ + "/" + ca + ".pem -keyfile " + dir_ + "/" +
             ca + ".key -in " + dir_ + "/server.csr -out " + dir_ + "/" + name + ".pem" + dates);
}

OpenSslServer::OpenSslServer(const OpenSslServerCert& cert, const std::string& output_path)
    : output_path_(output_path) {
  int in[2];
  // On failure pid_ stays -1, stdin_fd_ -1 and port_ 0, so port() reports no server and the
  // destructor does nothing.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // The pipe's O_CLOEXEC ends close at execv, but the copies dup2 makes onto stdin, stdout and
    // stderr stay open.
    int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    ::dup2(in[0], STDIN_FILENO);
    // Port 0 lets the system choose, and s_server reports the result on its ACCEPT line.
    const char* argv[] = {kOpensslBinary, "s_server",        "-tls1_2", "-accept",        "127.0.0.1:0",
                          "-cert",        cert.cert.c_str(), "-key",    cert.key.c_str(), nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(in[0]);
  stdin_fd_ = in[1];
  if (pid_ < 0 || !wait_for_text(output_path_, kAcceptLine, std::chrono::seconds(10))) return;
  const std::string text = read_file(output_path_);
  port_ = static_cast<uint16_t>(std::atoi(text.c_str() + text.find(kAcceptLine) + std::string(kAcceptLine).size()));
}

OpenSslServer::~OpenSslServer() {
  kill();
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

void OpenSslServer::type(const std::string& text) {
  if (stdin_fd_ >= 0 && ::write(stdin_fd_, text.data(), text.size()) < 0) return;
}

bool OpenSslServer::wait_for_output(const std::string& needle, std::chrono::milliseconds limit) {
  return wait_for_text(output_path_, needle, limit);
}

void OpenSslServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace testing_support
