#pragma once
// Certificates and a TLS server for tests, made with the `openssl` command: a trusted CA, a
// second CA nobody trusts, and server certificates that are good, from the other CA, expired and
// not yet valid; `openssl s_server` as the peer, on 127.0.0.1 and a port the system chooses.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace testing_support {

inline constexpr const char* kOpensslBinary = "/usr/bin/openssl";

struct OpenSslServerCert {
  std::string cert;
  std::string key;
};

// Everything lives in `dir`; ok() tells whether every command succeeded.
class OpenSslPki {
 public:
  explicit OpenSslPki(const std::string& dir);
  bool ok() const { return ok_; }
  const std::string& trusted_ca() const { return trusted_ca_; }
  OpenSslServerCert good, other_ca, expired, not_yet_valid;

 private:
  bool run(const std::string& args_line);
  bool make_ca(const std::string& name);
  bool make_request(const std::string& name);
  bool sign(const std::string& ca, const std::string& name, const std::string& start, const std::string& end);

  std::string dir_;
  std::string trusted_ca_;
  bool ok_ = false;
};

// `openssl s_server -tls1_2` with a pipe on its standard input; what it prints (the data it
// received included) goes to a file.
class OpenSslServer {
 public:
  OpenSslServer(const OpenSslServerCert& cert, const std::string& output_path);
  ~OpenSslServer();  // kills the server
  OpenSslServer(const OpenSslServer&) = delete;
  OpenSslServer& operator=(const OpenSslServer&) = delete;

  // The port it accepts on; 0 when it did not start.
  uint16_t port() const { return port_; }
  // Text the server sends to its client.
  void type(const std::string& text);
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Kills the server now and reaps it.
  void kill();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  uint16_t port_ = 0;
  std::string output_path_;
};

}  // namespace testing_support
