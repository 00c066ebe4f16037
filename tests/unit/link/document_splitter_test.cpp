/*
 * Exercises DocumentSplitter, which takes the bytes of each read from the link, hands every whole
 * XML document it finds to a callback, and returns how many keep-alive bytes that read held. A
 * table of read sequences checks where documents are cut, how keep-alives are counted, the
 * request_expected() state left afterwards and that nothing stays pending. Further tests cover
 * warning and debug lines, documents joined over many reads, and unfinished text beyond
 * kCarryBytes being dropped with recovery. They also cover error lines from an unparsable flood
 * being throttled under a manual clock, and loggable_link_text() refusing text that may hold the
 * SRTP key.
 */
#include "link/xml/document_splitter.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/log_throttle.h"
#include "platform/os/clock.h"
#include "tests/support/log_capture.h"

using namespace zelto::common;
using namespace zelto::link;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
const std::string kReq = kDecl + "\n<request><AnswerCall/></request>";
const std::string kRsp = kDecl + "\n<response><PBstart>PBDone</PBstart></response>";
const std::string kRootlessDtmf = kDecl + "\n<Dtmf>5</Dtmf>\n";
const std::string kNoSeparatorRoot = kDecl + "<request><HoldCall/></request>";
// A single zero byte; the first table case shows that any one-byte read counts as a keep-alive,
// whatever its value.
const std::string kKeepAlive(1, '\0');

// Documents in the order the callback received them, plus the sum of feed()'s returns over all
// reads.
struct Fed {
  std::vector<std::string> documents;
  int keepalives = 0;
};

// Feeds the reads in order and copies each document out of its string_view into the result.
Fed feed_all(DocumentSplitter& splitter, const std::vector<std::string>& reads) {
  Fed fed;
  for (const std::string& read : reads) {
    fed.keepalives += splitter.feed(read, [&](std::string_view doc) { fed.documents.emplace_back(doc); });
  }
  return fed;
}

// Each read is passed to one feed() call; request_expected_after is the splitter's
// request_expected() after the last read.
struct SplitCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> documents;
  int keepalives;
  bool request_expected_after;
};

class SplitTable : public ::testing::TestWithParam<SplitCase> {};

// Every case also checks pending() is zero, so no case may leave bytes held inside the splitter.
TEST_P(SplitTable, CutsDocumentsAndCountsKeepAlives) {
  const SplitCase& c = GetParam();
  testing_support::LogCapture log(ZELTO_DBG_DBG);
  DocumentSplitter splitter;
  const Fed fed = feed_all(splitter, c.reads);
  EXPECT_EQ(fed.documents, c.documents);
  EXPECT_EQ(fed.keepalives, c.keepalives);
  EXPECT_EQ(splitter.request_expected(), c.request_expected_after);
  EXPECT_EQ(splitter.pending(), 0u);
}

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

// In the first case the reads "<", a zero byte and "\n" each count as a keep-alive, giving 3. In
// the CRLF case each document keeps its CR while the LF ends up neither in a document nor in the
// keep-alive count.
const SplitCase kSplitCases[] = {
    {"OneByteIsKeepAliveWhateverItsValue", {"<", kKeepAlive, "\n"}, {}, 3, true},
    {"TwoDocumentsInOneRead", {kReq + "\n" + kRsp + "\n"}, {kReq + "\n", kRsp + "\n"}, 0, false},
    {"DocumentEndingAtEndOfRead", {kReq, kRsp}, {kReq, kRsp}, 0, false},
    {"DocumentSplitOverTwoReadsIsJoined", {kReq.substr(0, 20), kReq.substr(20) + "\n"}, {kReq + "\n"}, 0, false},
    {"DocumentSplitInsideRootName",
     {kDecl + "\n<req", "uest><Mute/></request>\n"},
     {kDecl + "\n<request><Mute/></request>\n"},
     0,
     false},
    {"KeepAliveBetweenDocumentsInOneRead",
     {kReq + "\n" + kKeepAlive + kRsp + "\n"},
     {kReq + "\n", kRsp + "\n"},
     1,
     false},
    {"KeepAliveReadBetweenDocuments", {kReq + "\n", kKeepAlive, kRsp + "\n"}, {kReq + "\n", kRsp + "\n"}, 1, false},
    {"KeepAliveBeforeDocumentInOneRead", {"x" + kReq + "\n"}, {kReq + "\n"}, 1, false},
    {"KeepAliveInsideUnfinishedDocumentIsCounted",
     {kReq.substr(0, 30) + kKeepAlive, kReq.substr(30)},
     {kReq},
     1,
     false},
    {"RootlessDocumentCutAtDtmf", {kRootlessDtmf}, {kRootlessDtmf}, 0, false},
    {"RootlessDocumentWaitsForDtmfEnd",
     {kRootlessDtmf.substr(0, 50), kRootlessDtmf.substr(50)},
     {kRootlessDtmf},
     0,
     false},
    {"RootAfterDeclarationWithoutSeparatorCutAtRequestEnd",
     {kNoSeparatorRoot + "\n"},
     {kNoSeparatorRoot + "\n"},
     0,
     false},
    {"RootIsMatchedIgnoringCase",
     {kDecl + "\n<REQUEST><Mute/></request>\n"},
     {kDecl + "\n<REQUEST><Mute/></request>\n"},
     0,
     false},
    {"ResponseRootWaitsForItsOwnEnd",
     {kDecl + "\n<response><Dtmf>1</Dtmf>\n", "</response>\n"},
     {kDecl + "\n<response><Dtmf>1</Dtmf>\n</response>\n"},
     0,
     false},
    {"RootlessAfterResponseTakesResponseEnd",
     {kRsp + "\n", kDecl + "\n<Dtmf>3</Dtmf>\n</response>\n"},
     {kRsp + "\n", kDecl + "\n<Dtmf>3</Dtmf>\n</response>\n"},
     0,
     false},
    {"OnlyWhiteSpaceSeparatorIsTakenWithDocument", {kReq + "<" + kReq.substr(1)}, {kReq, kReq}, 0, false},
    {"CarriageReturnLineFeedBetweenDocuments", {kReq + "\r\n" + kRsp + "\r\n"}, {kReq + "\r", kRsp + "\r"}, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Split, SplitTable, ::testing::ValuesIn(kSplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// After a response, a rootless document is cut at "</response>" rather than left waiting.
TEST(DocumentSplitter, RootlessDocumentAfterResponseIsCutAtResponseEnd) {
  DocumentSplitter splitter;
  const std::string rootless = kDecl + "<Status>Zelto</Status></response>";
  const Fed fed = feed_all(splitter, {kRsp + "\n", rootless + "\n"});
  ASSERT_EQ(fed.documents.size(), 2u);
  EXPECT_EQ(fed.documents[1], rootless + "\n");
}

// A rootless document followed by a request in the same read is not cut at the Dtmf end tag; it
// runs on to the request's end and takes both in as one document.
TEST(DocumentSplitter, RootlessDocumentWithRequestEndLaterTakesInTheFollowingDocument) {
  DocumentSplitter splitter;
  const std::string both = kRootlessDtmf + kReq + "\n";
  const Fed fed = feed_all(splitter, {both});
  EXPECT_EQ(fed.documents, std::vector<std::string>{both});
}

// The lone "<" counts as a keep-alive. The rest lacks its "<", so the broken declaration is passed
// over without a count, and the first document emitted begins at the root tag; the next full
// document still arrives whole.
TEST(DocumentSplitter, FirstByteReadAloneIsAKeepAliveAndTheRestRecoversWithTheNextDocument) {
  DocumentSplitter splitter;
  const Fed fed = feed_all(splitter, {kReq.substr(0, 1), kReq.substr(1), kReq + "\n"});
  EXPECT_EQ(fed.keepalives, 1) << "the declaration's broken rest counts for nothing";
  EXPECT_EQ(fed.documents, (std::vector<std::string>{"<request><AnswerCall/></request>", kReq + "\n"}));
}

// The warning gives the bytes left after the first cut: the response plus its newline,
// kRsp.size()+1. The second cut leaves nothing, so only one such line is written.
TEST(DocumentSplitter, LogsTheCountLeftAfterEachOfSeveralDocuments) {
  testing_support::LogCapture log(ZELTO_DBG_WRN);
  DocumentSplitter splitter;
  feed_all(splitter, {kReq + "\n" + kRsp + "\n"});
  EXPECT_EQ(log.count("Found multiple requests " + std::to_string(kRsp.size() + 1)), 1);
  EXPECT_EQ(log.count("Found multiple requests"), 1);
}

TEST(DocumentSplitter, LogsFoundRequestAndResponseAtDebugLevel) {
  testing_support::LogCapture log(ZELTO_DBG_DBG);
  DocumentSplitter splitter;
  feed_all(splitter, {kReq + "\n" + kRsp + "\n"});
  EXPECT_EQ(log.count("Found Request"), 1);
  EXPECT_EQ(log.count("Found Response"), 1);
}

// A 3000-byte body in 1000-byte reads makes the document longer than any single read.
TEST(DocumentSplitter, JoinsALargeDocumentOverManyReads) {
  const std::string body(3000, 'g');
  const std::string doc = kDecl + "\n<request><Gruu>\n" + body + "\n</Gruu></request>\n";
  DocumentSplitter splitter;
  std::vector<std::string> reads;
  for (std::size_t at = 0; at < doc.size(); at += 1000) reads.push_back(doc.substr(at, 1000));
  const Fed fed = feed_all(splitter, reads);
  EXPECT_EQ(fed.documents, std::vector<std::string>{doc});
}

// unfinished is the prefix that decides which error is logged; dumped says whether the dropped
// text is echoed into the log.
struct OverflowCase {
  const char* name;
  std::string unfinished;
  const char* error;
  bool dumped;
};

class OverflowTable : public ::testing::TestWithParam<OverflowCase> {};

// The flood is kCarryBytes longer than its prefix, so the carried text must be dropped. The next
// read's "zz" is the dropped text's remainder: it is neither a keep-alive nor a document, and the
// good request after it is still cut out.
TEST_P(OverflowTable, DropsUnfinishedTextBeyondCarryOverAndRecovers) {
  const OverflowCase& c = GetParam();
  testing_support::LogCapture log(ZELTO_DBG_WRN);
  DocumentSplitter splitter;
  std::string flood = c.unfinished + std::string(DocumentSplitter::kCarryBytes, 'a');
  std::vector<std::string> reads;
  for (std::size_t at = 0; at < flood.size(); at += 1023) reads.push_back(flood.substr(at, 1023));
  reads.push_back("zz" + kReq + "\n");  // the dropped text's rest, then a good document
  const Fed fed = feed_all(splitter, reads);
  EXPECT_EQ(fed.documents, std::vector<std::string>{kReq + "\n"});
  EXPECT_EQ(fed.keepalives, 0) << "the rest of a dropped text is no keep-alive";
  EXPECT_EQ(log.count(c.error), 1);
  EXPECT_EQ(log.count("aaaaaaaa"), c.dumped ? 1 : 0);
  EXPECT_EQ(log.count("inline:"), 0);
}

void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }

// The third case holds "inline:" inside IppSrtpKey, so neither the run of 'a's nor the marker may
// be echoed.
const OverflowCase kOverflowCases[] = {
    {"NoDeclaration", "<", "Not able to parse Recv request from Tavix len 4096", true},
    {"NoEndMarker", kDecl + "\n<request>", "Unknown request received", true},
    {"KeyTextNeverDumped", kDecl + "\n<request><IppSrtpKey>inline:", "Unknown request received", false},
};

INSTANTIATE_TEST_SUITE_P(Overflow, OverflowTable, ::testing::ValuesIn(kOverflowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A phone that sends nothing but unparsable text: each dropped piece would write an error line
// and echo up to 4 KB, so a flood is throttled (a few lines a second, the rest counted in the
// next line that is written) instead of growing the log with the input.
TEST(DocumentSplitter, UnparsableFloodWritesABoundedNumberOfLines) {
  // unit is fed over and over; the first unit lacks a declaration and the second never reaches an
  // end marker.
  struct Case {
    const char* name;
    std::string unit;  // repeated to make the flood
    const char* error;
  };
  const Case cases[] = {
      {"no_declaration", "<" + std::string(1022, 'a'), "Not able to parse Recv request from Tavix len 4096"},
      {"no_end_marker", kDecl + "\n<request>" + std::string(980, 'a'), "Unknown request received"},
  };
  constexpr std::size_t kFloodBytes = 1300 * 1024;
  constexpr uint64_t kSeconds = 3;
  // For "no_declaration" the unit is 1023 bytes: 1331200 / 3 / 1023 gives 433 feeds per virtual
  // second, 1299 in all, 1328877 bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ManualClock clock(1000000);
    platform::set_clock(&clock);
    testing_support::LogCapture log(ZELTO_DBG_WRN);
    DocumentSplitter splitter;
    std::size_t fed = 0;
    for (uint64_t second = 0; second < kSeconds; ++second) {
      for (std::size_t i = 0; i < kFloodBytes / kSeconds / c.unit.size(); ++i) {
        splitter.feed(c.unit, [](std::string_view) {});
        fed += c.unit.size();
      }
      clock.advance(1000);
    }
    // Cleared before the checks so that the local clock is not left installed after this loop
    // pass.
    platform::set_clock(nullptr);
    const int errors = log.count(c.error);
    int echoes = 0;
    for (const std::string& line : log.lines()) echoes += line.find("aaaaaaaaaaaaaaaa") != std::string::npos ? 1 : 0;
    // The flood must be large enough to drop at least 300 carry-sized pieces, so the throttle
    // really has to leave lines out.
    EXPECT_GE(fed / DocumentSplitter::kCarryBytes, 300u);
    EXPECT_GE(errors, static_cast<int>(kOutsideInputBurst)) << "the first lines of a second are written";
    EXPECT_LE(errors, static_cast<int>(kSeconds * kOutsideInputMaxPerSecond));
    EXPECT_GE(echoes, errors) << "each written error line keeps its echo";
    // The echoes are all the log holds besides the error lines: at most one dropped piece each.
    EXPECT_LE(log.text().size(), static_cast<std::size_t>(errors) * 2 * DocumentSplitter::kCarryBytes);
    // Written lines after left-out ones carry the count of what was left out.
    EXPECT_GE(log.count(std::string(c.error) + " ("), 1) << log.text().substr(0, 2000);
    // The count of left-out lines is written inside the marker "(… left out)", as shown by the two
    // counts above.
    EXPECT_GE(log.count(" left out)"), 1);
  }
}

// Any text with the IppSrtpKey start or end tag, or with "inline:", is refused; an ordinary
// request is accepted.
TEST(LoggableLinkText, HidesAnyTextThatMayCarryTheKey) {
  EXPECT_TRUE(loggable_link_text("<request><Mute/></request>"));
  EXPECT_FALSE(loggable_link_text("<IppSrtpKey>\n"));
  EXPECT_FALSE(loggable_link_text("AES_CM_128_HMAC_SHA1_80 inline:QUFB"));
  EXPECT_FALSE(loggable_link_text("QUFB\n</IppSrtpKey></request>"));
}

}  // namespace
