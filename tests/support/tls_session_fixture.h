#pragma once
// A fixture for tests of the session's TLS link: certificates made once per test program, an
// install folder holding the trusted CA file, a fresh program, pairing session and soft device,
// the log captured at level 4, and the link released and ctl_socket closed after each test.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/run.h"
#include "link/pairing/pairing_session.h"
#include "link/transport/tls_link.h"
#include "tests/support/desktop_events_scope.h"
#include "tests/support/log_capture.h"
#include "tests/support/openssl_peer.h"
#include "tests/support/pairing_session_scope.h"
#include "tests/support/program_scope.h"
#include "tests/support/settings_scope.h"
#include "tests/support/soft_device_scope.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

using namespace zelto::common;

class TlsSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static const OpenSslPki& pki();
  // The install folder (with its trailing slash) whose caCerts/corvZeltoCaCerts.pem is the CA.
  static std::string install_folder();
  // An s_server with that certificate, its output in the test folder.
  std::unique_ptr<OpenSslServer> start_server(const OpenSslServerCert& cert);
  // The test's session link: its pairing session's, set up with its run and for its device.
  zelto::link::TlsLink& link() { return pairing_session_->tls_link(); }
  zelto::link::TlsSetUp setup() {
    return zelto::link::TlsSetUp{zelto::common::Run{*program_, *settings_}, &*pairing_session_, &*soft_device_};
  }

  LogCapture log_{4};
  ProgramScope program_;
  PairingSessionScope pairing_session_;
  SoftDeviceScope soft_device_;
  SettingsScope settings_;
  DesktopEventsScope desktop_events_;

 private:
  int servers_ = 0;
};

}  // namespace testing_support
