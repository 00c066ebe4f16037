// The association's reply reader against scripted reads: how documents, keep-alive bytes and
// overlong replies come out of arbitrary read boundaries.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "link/pairing/assoc_reply_reader.h"

using namespace zelto::link;

namespace {

// Both documents end in "</response>\n" and begin with the same declaration, which is the boundary
// the reader splits on.
const std::string kGruuDoc =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<response protocolVersion=\"1\" requestId=\"2\" status=\"0\">\n<Gruu>\nsip:a@b;gruu\n</Gruu>\n</response>\n";
const std::string kPortDoc =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<response protocolVersion=\"1\" requestId=\"2\" status=\"0\">\n<MediaPort>5004</MediaPort>\n</response>\n";
// A read that fails.
const std::string kFail =
    "\x01"
    "FAIL";

// Replays scripted chunks as socket reads. A chunk longer than the requested length is cut, and
// its rest is put back for the next call, so no read returns more than the reader asked for. An
// empty queue returns 0 (end of stream), and asked records every requested length.
struct Script {
  std::deque<std::string> reads;
  std::vector<std::size_t> asked;
  long operator()(char* buf, std::size_t len, int* err) {
    asked.push_back(len);
    if (reads.empty()) return 0;
    std::string chunk = reads.front();
    reads.pop_front();
    // The failure marker sets the error to ECONNRESET and returns -1, like a failing recv.
    if (chunk == kFail) {
      *err = ECONNRESET;
      return -1;
    }
    if (chunk.size() > len) {
      reads.push_front(chunk.substr(len));
      chunk.resize(len);
    }
    std::memcpy(buf, chunk.data(), chunk.size());
    return static_cast<long>(chunk.size());
  }
};

// Every reply until the reader reports an end (0) or a failure (-1), then that result.
struct Outcome {
  std::vector<std::string> replies;
  long end = 0;
  int keepalives = 0;
};

// Calls next until it returns 0 or -1 and records that result as end. Before each call the buffer
// is filled with 'X', so a reply without a terminator at reply[n] shows up as a failure.
Outcome drain(std::deque<std::string> reads) {
  Script script{std::move(reads), {}};
  AssocReplyReader reader([&script](char* b, std::size_t l, int* e) { return script(b, l, e); });
  Outcome out;
  // A reply can be kAssocReplyMax long and still needs reply[n], so the buffer is
  // kAssocReplyBytes.
  char reply[kAssocReplyBytes];
  for (;;) {
    std::memset(reply, 'X', sizeof reply);
    const long n = reader.next(reply);
    if (n <= 0) {
      out.end = n;
      break;
    }
    EXPECT_LE(static_cast<std::size_t>(n), kAssocReplyMax);
    EXPECT_EQ(reply[n], '\0');
    out.replies.emplace_back(reply, static_cast<std::size_t>(n));
  }
  out.keepalives = reader.keepalives();
  // The reader never asks for more than kAssocReplyMax bytes in one read.
  for (std::size_t len : script.asked) EXPECT_LE(len, kAssocReplyMax);
  return out;
}

struct ReaderCase {
  const char* name;
  std::deque<std::string> reads;
  std::vector<std::string> replies;
  int keepalives;
  long end;
};

class ReaderCases : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ReaderCases, HandsOutWholeDocuments) {
  const ReaderCase& c = GetParam();
  const Outcome got = drain(c.reads);
  EXPECT_EQ(got.replies, c.replies);
  EXPECT_EQ(got.keepalives, c.keepalives);
  EXPECT_EQ(got.end, c.end);
}

// Keep-alive NUL bytes are counted but never handed out: one, then two, gives 3. A document
// missing its final line feed still ends at its end tag, and the stray "\n" is dropped from the
// next document. A partial document at end of stream is discarded and the end stays 0. A failed
// read ends with -1. A new declaration cuts off an abandoned document, here after 70 characters.
INSTANTIATE_TEST_SUITE_P(
    Reads, ReaderCases,
    ::testing::Values(ReaderCase{"one_per_read", {kGruuDoc, kPortDoc}, {kGruuDoc, kPortDoc}, 0, 0},
                      ReaderCase{"two_in_one_read", {kGruuDoc + kPortDoc}, {kGruuDoc, kPortDoc}, 0, 0},
                      ReaderCase{"split_in_declaration", {kGruuDoc.substr(0, 9), kGruuDoc.substr(9)}, {kGruuDoc}, 0, 0},
                      ReaderCase{"split_in_end_tag",
                                 {kGruuDoc.substr(0, kGruuDoc.size() - 4), kGruuDoc.substr(kGruuDoc.size() - 4)},
                                 {kGruuDoc},
                                 0,
                                 0},
                      ReaderCase{"split_across_two_documents",
                                 {kGruuDoc + kPortDoc.substr(0, 30), kPortDoc.substr(30)},
                                 {kGruuDoc, kPortDoc},
                                 0,
                                 0},
                      ReaderCase{"keepalive_alone_then_document", {std::string(1, '\0'), kGruuDoc}, {kGruuDoc}, 1, 0},
                      ReaderCase{"keepalives_joined_to_documents",
                                 {std::string(1, '\0') + kGruuDoc + std::string(2, '\0') + kPortDoc},
                                 {kGruuDoc, kPortDoc},
                                 3,
                                 0},
                      ReaderCase{"end_tag_without_line_feed_then_one",
                                 {kGruuDoc.substr(0, kGruuDoc.size() - 1), "\n" + kPortDoc},
                                 {kGruuDoc.substr(0, kGruuDoc.size() - 1), kPortDoc},
                                 0,
                                 0},
                      ReaderCase{"closed_mid_document", {kGruuDoc.substr(0, 40)}, {}, 0, 0},
                      ReaderCase{"failed_read_after_a_document", {kGruuDoc, kFail}, {kGruuDoc}, 0, -1},
                      ReaderCase{"failed_read_mid_document", {kPortDoc.substr(0, 20), kFail}, {}, 0, -1},
                      ReaderCase{"abandoned_document_cut_at_next_declaration",
                                 {kGruuDoc.substr(0, 70) + kPortDoc},
                                 {kGruuDoc.substr(0, 70), kPortDoc},
                                 0,
                                 0}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

// 2500 body characters make a document longer than kAssocReplyMax, so it cannot come out as one
// reply.
std::string long_document(std::size_t body_chars) {
  return "<?xml version=\"1.0\"?>\n<response>\n<Gruu>\n" + std::string(body_chars, 'g') + "\n</Gruu>\n</response>\n";
}

TEST(AssocReplyReaderTest, OverlongReplyIsCutLikeSingleReadsAndTheNextDocumentStaysWhole) {
  const std::string big = long_document(2500);
  for (const std::deque<std::string>& reads :
       {std::deque<std::string>{big + kPortDoc},
        {big.substr(0, 1000), big.substr(1000, 1500), big.substr(2500) + kPortDoc}}) {
    const Outcome got = drain(reads);
    ASSERT_GE(got.replies.size(), 3u);
    // The first piece is exactly kAssocReplyMax characters, and the pieces joined together rebuild
    // the long document.
    EXPECT_EQ(got.replies.front(), big.substr(0, kAssocReplyMax));
    std::string joined;
    for (std::size_t i = 0; i + 1 < got.replies.size(); ++i) joined += got.replies[i];
    EXPECT_EQ(joined, big);
    // The document after the overlong one is still handed out whole.
    EXPECT_EQ(got.replies.back(), kPortDoc);
    EXPECT_EQ(got.keepalives, 0);
  }
}

TEST(AssocReplyReaderTest, UnterminatedFloodIsHandedOutInBoundedPiecesUntilTheNextDeclaration) {
  const std::string flood = "<response>" + std::string(3000, 'z');
  // There is no end tag, and the reads are 1023 bytes each. The flood comes out in bounded pieces
  // until kPortDoc's declaration begins a new document.
  const Outcome got = drain({flood.substr(0, 1023), flood.substr(1023, 1023), flood.substr(2046), kPortDoc});
  std::string joined;
  for (std::size_t i = 0; i + 1 < got.replies.size(); ++i) joined += got.replies[i];
  EXPECT_EQ(joined, flood);
  ASSERT_FALSE(got.replies.empty());
  EXPECT_EQ(got.replies.back(), kPortDoc);
  EXPECT_EQ(got.keepalives, 0);
}

TEST(AssocReplyReaderTest, FailureKeepsTheSocketError) {
  Script script{{kFail}, {}};
  AssocReplyReader reader([&script](char* b, std::size_t l, int* e) { return script(b, l, e); });
  char reply[kAssocReplyBytes];
  EXPECT_EQ(reader.next(reply), -1);
  // The error from the failing read is kept after next returns -1.
  EXPECT_EQ(reader.last_error(), ECONNRESET);
}

}  // namespace
