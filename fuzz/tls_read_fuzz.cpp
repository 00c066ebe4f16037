// The phone's bytes over a real TLS 1.2 link on loopback, read by the program's TLS reader, which
// logs each read unless it may carry the SRTP key. The phone is a TLS server in this process whose
// self-signed certificate is the trusted CA. The input is cut into the phone's TLS records at each
// 0xFF byte; a 0xFE byte and the two bytes after it stand for the key element, cut into three
// records at the offsets those two bytes give. No part of the key may reach the log, however the
// records cut it.
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/program.h"
#include "common/run.h"
#include "common/settings.h"
#include "fuzz/fuzz_support.h"
#include "link/transport/tls_link.h"
#include "platform/net/control_socket.h"

using namespace zelto::common;
using namespace zelto::link;

namespace {

namespace key_input = fuzz_support::key_input;

constexpr long kCertDays = 365;
constexpr long kSecondsPerDay = 24 * 60 * 60;

SSL_CTX* server_ctx = nullptr;
int listen_fd = -1;
uint16_t listen_port = 0;

std::mutex records_lock;
std::vector<std::string> records;  // what the phone sends on its next connection

// A P-256 key and a self-signed CA certificate for it, written as the program's trusted CA file.
void make_phone_identity(const std::string& ca_file) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) std::abort();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -kSecondsPerDay);
  X509_gmtime_adj(X509_getm_notAfter(cert), kCertDays * kSecondsPerDay);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz phone"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ca = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(cert, ca, -1);
  X509_EXTENSION_free(ca);
  if (X509_sign(cert, key, EVP_sha256()) == 0) std::abort();

  std::filesystem::create_directories(std::filesystem::path(ca_file).parent_path());
  FILE* f = std::fopen(ca_file.c_str(), "w");
  if (f == nullptr || PEM_write_X509(f, cert) != 1) std::abort();
  std::fclose(f);

  server_ctx = SSL_CTX_new(TLS_server_method());
  if (server_ctx == nullptr || SSL_CTX_use_certificate(server_ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(server_ctx, key) != 1) {
    std::abort();
  }
  X509_free(cert);
  EVP_PKEY_free(key);
}

// The phone: each connection gets the current records, each as a TLS record of its own, then the
// link's end.
void serve_phone() {
  for (;;) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(server_ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::vector<std::string> mine;
      {
        std::lock_guard<std::mutex> guard(records_lock);
        mine = records;
      }
      for (const std::string& r : mine) {
        if (!r.empty() && SSL_write(ssl, r.data(), static_cast<int>(r.size())) <= 0) break;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }
}

// The settings the code under test reads.
Settings fuzz_settings;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string folder = fuzz_support::use_private_machine();
  fuzz_settings.install_path = folder + "/";
  install_settings(&fuzz_settings);
  make_phone_identity(tls_ca_file_path(fuzz_settings));

  listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd, 8) != 0 || getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  listen_port = ntohs(addr.sin_port);
  std::thread(serve_phone).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_support::CapturedLog log;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (key_input::spells_the_key(input)) return 0;
  {
    std::lock_guard<std::mutex> guard(records_lock);
    records = key_input::writes_of(input);
  }

  platform::ControlSocket socket;
  static std::mutex library_lock;
  TlsLink link(socket, library_lock);
  if (link.initiate(TlsSetUp{Run{program(), fuzz_settings}}, "127.0.0.1", listen_port) != kTlsConnected) {
    std::fprintf(stderr, "%s", log.take().c_str());
    __builtin_trap();
  }
  char buf[kTlsReadBufferBytes];
  while (link.read_packet(buf) > 0) {
  }
  link.cleanup();
  socket.close();

  const std::string logged = log.take();
  if (key_input::leaks_the_key(logged)) key_input::report_leak(logged);
  return 0;
}
