// Documents the dispatch cannot use, and documents cut over several reads.
#include "tests/unit/link/xml_dispatch_fixture.h"

using namespace zelto::common;
using namespace zelto::media;
using namespace zelto::link;

namespace xml_dispatch_test {
namespace {

TEST_F(XmlDispatchTest, UnknownElementIsLoggedWithTheDocumentUnlessItMayHoldTheKey) {
  dispatch(request("<Weather>sunny</Weather>"));
  dispatch(request("<Other>inline:" + kKeyA + "</Other>"));
  EXPECT_EQ(log_.count("Unknown XML request from the IP-Phone"), 2);
  EXPECT_EQ(log_.count("<Weather>sunny</Weather>"), 1);
  EXPECT_EQ(log_.count(kKeyA), 0);
  EXPECT_TRUE(take_hid_requests().empty());
}

// A phone that floods documents the dispatch cannot use gets a few lines a second of each kind,
// not one line (and one echo) per document; the lines written after left-out ones say how many
// were left out.
TEST_F(XmlDispatchTest, FloodOfUnusableDocumentsWritesABoundedNumberOfLines) {
  struct Case {
    const char* name;
    std::string document;
    const char* line;
    const char* echo;  // the document's text when it is echoed, else nullptr
  };
  const Case cases[] = {
      {"unknown_element", request("<Weather>sunny</Weather>"), "Unknown XML request from the IP-Phone",
       "<Weather>sunny</Weather>"},
      {"unknown_status", request("<Status>Maybe</Status>"), "Unknown Status received from Phone", nullptr},
      {"malformed_key", key_doc("QUFB"), "Malformed Srtp Key from IP-Phone ignored", nullptr},
  };
  constexpr int kDocuments = 5000;
  constexpr int kSeconds = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture log(ZELTO_DBG_WRN);
    platform::ManualClock clock(2000000);
    platform::set_clock(&clock);
    for (int second = 0; second < kSeconds; ++second) {
      for (int i = 0; i < kDocuments / kSeconds; ++i) dispatch(c.document);
      clock.advance(1000);
    }
    platform::set_clock(nullptr);
    const int lines = log.count(c.line);
    EXPECT_GE(lines, static_cast<int>(kOutsideInputBurst));
    EXPECT_LE(lines, kSeconds * static_cast<int>(kOutsideInputMaxPerSecond));
    if (c.echo != nullptr) {
      EXPECT_EQ(log.count(c.echo), lines);
    }
    EXPECT_GE(log.count(std::string(c.line) + " ("), 1);
  }
}

// The key split over two reads reaches the dispatch whole, and no part of it is logged.
TEST_F(XmlDispatchTest, KeySplitOverTwoReadsIsTakenAndNeverLogged) {
  log_msg(ZELTO_DBG_WRN, "marker\n");
  const std::string doc = key_doc(kKeyB);
  const std::size_t cut = doc.find("inline:") + 20;
  DocumentSplitter splitter;
  splitter.feed(doc.substr(0, cut), [this](std::string_view d) { dispatch(d); });
  splitter.feed(doc.substr(cut), [this](std::string_view d) { dispatch(d); });
  const PhoneSrtpKeyView key = phone_key();
  EXPECT_EQ(key.changed, 1);
  EXPECT_EQ(std::string(key.key.begin(), key.key.end()), std::string(30, 'B'));
  EXPECT_EQ(log_.count(kKeyB.substr(0, 8)), 0);
  EXPECT_EQ(log_.count(kKeyB.substr(30)), 0);
}

}  // namespace
}  // namespace xml_dispatch_test
