/*
 * Holds the shared state of TlsSessionTest: a temporary folder and PKI made once per suite, with
 * the trusted CA copied into the install folder, and s_server launches whose output files are
 * named per fixture instance.
 */
#include "tests/support/tls_session_fixture.h"

#include <filesystem>

#include "link/pairing/pairing_session.h"
#include "link/transport/tls_transport.h"

using namespace zelto::common;
using namespace zelto::link;

namespace testing_support {

namespace {

// Raw pointers so that SetUpTestSuite and TearDownTestSuite decide when the folder and
// certificates are made and removed.
TempDir* suite_dir = nullptr;
OpenSslPki* suite_pki = nullptr;

}  // namespace

void TlsSessionTest::SetUpTestSuite() {
  suite_dir = new TempDir;
  std::filesystem::create_directories(*suite_dir / "pki");
  std::filesystem::create_directories(*suite_dir / "install/caCerts");
  suite_pki = new OpenSslPki(*suite_dir / "pki");
  if (suite_pki->ok()) {
    std::filesystem::copy_file(suite_pki->trusted_ca(), *suite_dir / "install/caCerts/corvZeltoCaCerts.pem");
  }
}

void TlsSessionTest::TearDownTestSuite() {
  delete suite_pki;
  delete suite_dir;
  suite_pki = nullptr;
  suite_dir = nullptr;
}

const OpenSslPki& TlsSessionTest::pki() { return *suite_pki; }

std::string TlsSessionTest::install_folder() { return *suite_dir / "install/"; }

void TlsSessionTest::SetUp() {
  // If certificate generation failed, every test stops here and shows the openssl log.
  ASSERT_TRUE(suite_pki->ok()) << read_file(*suite_dir / "pki/openssl.log");
  settings_->install_path = install_folder();
}

void TlsSessionTest::TearDown() {
  cleanupTLS(link());
  pairing_session_->ctl_socket.close();
}

std::unique_ptr<OpenSslServer> TlsSessionTest::start_server(const OpenSslServerCert& cert) {
  // The fixture's address and its own counter keep names apart, e.g. "s_server-<address>-0.txt"
  // and then "-1.txt".
  const std::string output = *suite_dir / ("s_server-" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "-" +
                                           std::to_string(servers_++) + ".txt");
  std::filesystem::remove(output);
  auto server = std::make_unique<OpenSslServer>(cert, output);
  EXPECT_NE(server->port(), 0) << read_file(output);
  return server;
}

}  // namespace testing_support
