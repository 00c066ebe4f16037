// Whatever speaks on the control link may send well-formed documents as fast as the link carries
// them. Every document still does what it says, but the log grows only by a bounded amount; the
// documents of an ordinary call keep every line.
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "link/xml/document_lines.h"
#include "link/xml/link_reception.h"
#include "tests/support/manual_clock_scope.h"
#include "tests/unit/link/xml_dispatch_fixture.h"

namespace xml_dispatch_test {
namespace {

constexpr int kFloodDocuments = 20000;
constexpr std::size_t kLogBound = 1024 * 1024;
constexpr std::size_t kDocumentsPerWrite = 50;
constexpr int kKeyedDigits = 10;

// Well-formed documents of the kinds a call brings, each of which writes a few lines.
const std::vector<std::string> kFloodKinds = {
    request("<Status>Paired</Status>"),
    request("<AnswerCall></AnswerCall>"),
    request("<Dtmf>5</Dtmf>\n"),
    request("<SRTPEncryption>\nTRUE\n</SRTPEncryption>"),
    request("<SignIn>Success</SignIn>"),
    request("<PBstart>PBDone</PBstart>"),
    request("<WebServerConfig><httpd.enabled>1</httpd.enabled></WebServerConfig>"),
    request("<QoSDSCPValue>46</QoSDSCPValue>\n"),
};
constexpr std::size_t kAnswerCallKind = 1;

class LinkDocumentFlood : public XmlDispatchTest {
 protected:
  // Writes `documents` from a thread of the phone, a few per write, then closes the phone's side,
  // while the session thread (this one) reads them all.
  void receive_from_phone(const std::vector<std::string>& documents) {
    std::thread phone([&] {
      std::string batch;
      for (std::size_t i = 0; i < documents.size(); ++i) {
        batch += documents[i];
        if ((i + 1) % kDocumentsPerWrite != 0 && i + 1 != documents.size()) continue;
        std::size_t sent = 0;
        while (sent < batch.size()) {
          const ssize_t n = send(peer_, batch.data() + sent, batch.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<std::size_t>(n);
        }
        batch.clear();
      }
      shutdown(peer_, SHUT_WR);
    });
    std::atomic<int32_t> phone_keepalive_age{0};
    run_control_link_reception(context(), phone_keepalive_age);
    phone.join();
  }
};

// All of the flood falls into one second of program time, so the bound is that of one second.
TEST_F(LinkDocumentFlood, AFloodOfValidDocumentsActsOnEachButLogsABoundedAmount) {
  testing_support::ManualClockScope program_time(1000);
  std::vector<std::string> flood;
  for (int i = 0; i < kFloodDocuments; ++i)
    flood.push_back(kFloodKinds[static_cast<std::size_t>(i) % kFloodKinds.size()]);
  host_->spk_active.store(1);
  receive_from_phone(flood);

  std::size_t answers = 0;
  for (const HidRequest& r : take_hid_requests()) answers += r.type == answer_call ? 1 : 0;
  EXPECT_EQ(answers, static_cast<std::size_t>(kFloodDocuments) / kFloodKinds.size() +
                         (static_cast<std::size_t>(kFloodDocuments) % kFloodKinds.size() > kAnswerCallKind ? 1 : 0))
      << "every document is acted on";
  const std::string text = log_.text();
  RecordProperty("log_bytes", std::to_string(text.size()));
  EXPECT_LT(text.size(), kLogBound);
  EXPECT_EQ(log_.count("Socket closed gracefully"), 1);
  for (const char* line :
       {"In Paired mode: recv from Phone", "Received AnswerCall request from IP-Phone", "Received DTMF key: 5",
        "Received SRTPEncryption (TRUE)", "Sign in Success, then Send Gruu Request to IP-Phone", "Received <PBDone>",
        "WebServer settings: 1", "is succesfull", "Found Request", "Found multiple requests"}) {
    const int written = log_.count(line);
    EXPECT_GE(written, static_cast<int>(kDocumentLinesBurst)) << line << ": the first of a burst are written";
    EXPECT_LE(written, static_cast<int>(kDocumentLinesMaxPerSecond)) << line;
  }
  EXPECT_GE(log_.count("similar lines left out)"), 1) << "what was left out is counted";
}

// The documents of a call, keying a number included: every line of each is written.
TEST_F(LinkDocumentFlood, AnOrdinaryCallKeepsEveryLine) {
  std::vector<std::string> call = {request("<Status>Paired</Status>"),
                                   request("<SignIn>Success</SignIn>"),
                                   request("<PBstart>PBDone</PBstart>"),
                                   request("<MICstart>MICDone</MICstart>"),
                                   request("<SRTPEncryption>\nTRUE\n</SRTPEncryption>"),
                                   request("<AnswerCall></AnswerCall>")};
  for (int digit = 0; digit < kKeyedDigits; ++digit)
    call.push_back(request("<Dtmf>" + std::to_string(digit) + "</Dtmf>\n"));
  call.push_back(request("<Mute></Mute>"));
  call.push_back(request("<Unmute></Unmute>"));
  call.push_back(request("<EndCall></EndCall>"));
  host_->spk_active.store(1);
  receive_from_phone(call);

  const std::vector<std::pair<std::string, int>> expected = {{"In Paired mode: recv from Phone", 1},
                                                             {"Invalidate the old gruu", 1},
                                                             {"GRUU_SEND_STATUS NOT_SENT", 1},
                                                             {"Soft_device_state PAIRED", 1},
                                                             {"Sign in Success, then Send Gruu Request to IP-Phone", 1},
                                                             {"Received response to PBstart req from IP-Phone", 1},
                                                             {"Received <PBDone>", 1},
                                                             {"Received response to MICstart req from IP-Phone", 1},
                                                             {"Received SRTPEncryption from IP-Phone", 1},
                                                             {"Received SRTPEncryption (TRUE)", 1},
                                                             {"Received AnswerCall request from IP-Phone", 1},
                                                             {"Received DTMF key: ", kKeyedDigits},
                                                             {"Received Mute request from IP-Phone", 1},
                                                             {"Received UnMute request from IP-Phone", 1},
                                                             {"Received EndCall request from IP-Phone", 1},
                                                             {"Found Request", static_cast<int>(call.size())}};
  for (const auto& [line, times] : expected) EXPECT_EQ(log_.count(line), times) << line << "\n" << log_.text();
  EXPECT_EQ(log_.count("left out"), 0) << log_.text();
}

}  // namespace
}  // namespace xml_dispatch_test
