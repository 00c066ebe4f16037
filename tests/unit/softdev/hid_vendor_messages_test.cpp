/*
 * Drives the HID interface's vendor output reports through SET_REPORT requests made by the
 * fixture, then checks four things: the XML sent to the phone over the socket pair, the sign-in
 * window flag, the log, and the HID request queue. One table maps single-chunk framing bytes to
 * their effect. A second table splits a SIP URI, user name and password into chunks, sends them in
 * that order, and expects one well-formed, escaped SignInHelp document, with no credential text in
 * the log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "softdev/soft_device.h"
#include "tests/unit/softdev/hid_requests_fixture.h"

using namespace zelto::common;
using namespace zelto::softdev;

namespace {

using namespace hid_requests_testing;

// ---------------------------------------------------------------------------------------------
// Other vendor messages

struct VendorCase {
  // Gives the gtest case its name through PrintTo and the instantiation's name generator, so each
  // name must be a unique identifier.
  const char* name;
  uint8_t framing;
  // Bodies as sent_bodies returns them, with the framing lines removed; an empty list means
  // nothing reached the phone.
  std::vector<std::string> bodies;
  // The test sets the flag to 1 first, so 0 here shows the message cleared it and 1 shows it was
  // left alone.
  int signin_window_after;
  const char* log_line;
};
// Makes gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const VendorCase& c, std::ostream* os) { *os << c.name; }

class VendorTable : public HidRequestsTest, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(VendorTable, ActsOnTheMessageCode) {
  const VendorCase& c = GetParam();
  soft_device().signin_window.store(1);
  EXPECT_EQ(set_report(vendor_report(c.framing)), 1);
  // One reply record per SET_REPORT, whatever the message code.
  EXPECT_EQ(writer_.records().size(), 1u);
  EXPECT_EQ(sent_bodies(), c.bodies);
  EXPECT_EQ(soft_device().signin_window.load(), c.signin_window_after);
  EXPECT_EQ(log_.count(c.log_line), 1) << log_.text();
  // Vendor messages are answered at once and leave nothing queued for the interrupt endpoint.
  EXPECT_TRUE(take_hid_requests().empty());
}

// 0xC7 and 0xF7 differ only in bits 5 and 4, so both rows must act alike.
const VendorCase kVendorCases[] = {
    {"DismissSignInHelp", 0xC4, {"<DismissSignInHelp>\n</DismissSignInHelp>\n"}, 0, "HID Class Specific Request"},
    {"SignOutDeskphone", 0xC7, {"<DeskphoneSignout>\n</DeskphoneSignout>\n"}, 1, "signOutDeskphoneUser"},
    // Bits 5-4 are ignored.
    {"SignOutDeskphoneReservedBits", 0xF7, {"<DeskphoneSignout>\n</DeskphoneSignout>\n"}, 1, "signOutDeskphoneUser"},
    {"OtherCode", 0xC2, {}, 1, "Not Lync request"},
};
INSTANTIATE_TEST_SUITE_P(Hid, VendorTable, ::testing::ValuesIn(kVendorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Sign-in help credentials

// The chunks of one item: an only chunk when it fits, else first, middles and last.
std::vector<Bytes> credential_chunks(const std::string& item, uint16_t announced) {
  // The announced length goes first as two bytes, low byte first: 200 gives {0xC8, 0x00} and 600
  // gives {0x58, 0x02}.
  const auto length = Bytes{static_cast<uint8_t>(announced), static_cast<uint8_t>(announced >> 8)};
  constexpr uint8_t kCode = VENDOR_OUT_SIGNIN_CREDENTIALS;
  // An item that fits beside the length bytes travels in one only chunk.
  if (item.size() <= kVendorFirstPayloadBytes) {
    Bytes rest = length;
    rest.insert(rest.end(), item.begin(), item.end());
    return {vendor_report(VENDOR_CHUNK_ONLY | kCode, rest)};
  }
  std::vector<Bytes> out;
  Bytes first = length;
  first.insert(first.end(), item.begin(), item.begin() + kVendorFirstPayloadBytes);
  out.push_back(vendor_report(VENDOR_CHUNK_FIRST | kCode, first));
  // Later chunks carry up to kVendorLaterPayloadBytes each; the one that reaches the item's end is
  // marked last, so no empty last chunk is ever made.
  for (std::size_t at = kVendorFirstPayloadBytes; at < item.size(); at += kVendorLaterPayloadBytes) {
    const std::size_t n = std::min(kVendorLaterPayloadBytes, item.size() - at);
    const bool last = at + n >= item.size();
    out.push_back(vendor_report((last ? VENDOR_CHUNK_LAST : VENDOR_CHUNK_MIDDLE) | kCode,
                                Bytes(item.begin() + at, item.begin() + at + n)));
  }
  return out;
}

// Writes each byte as "0x%02x ", for example "ab" becomes "0x61 0x62 ", so the test can search the
// log for the bytes in that form too.
std::string hex_cells(const std::string& text) {
  std::string out;
  char cell[8];
  for (unsigned char ch : text) {
    std::snprintf(cell, sizeof cell, "0x%02x ", ch);
    out += cell;
  }
  return out;
}

// Whether xmllint takes the document as well-formed.
bool well_formed(const std::string& doc) {
  // The document goes to xmllint's standard input with its messages dropped; only the exit status
  // counts, and false comes back when the pipe cannot be opened.
  std::FILE* p = popen("xmllint --noout - 2>/dev/null", "w");
  if (p == nullptr) return false;
  std::fwrite(doc.data(), 1, doc.size(), p);
  return pclose(p) == 0;
}

struct SignInCase {
  const char* name;
  std::string sip_uri, user, password;
  std::string expect_sip_uri, expect_user, expect_password;  // escaped (and cut)
};
void PrintTo(const SignInCase& c, std::ostream* os) { *os << c.name; }

class SignInTable : public HidRequestsTest, public ::testing::WithParamInterface<SignInCase> {};

TEST_P(SignInTable, ThreeItemsMakeOneEscapedResponseAndNoneReachTheLog) {
  const SignInCase& c = GetParam();
  // A capture at the fullest level, so a credential logged at any level would show up.
  LogCapture full(ZELTO_DBG_FULL);
  soft_device().signin_window.store(1);
  std::size_t chunks = 0;
  for (const std::string* item : {&c.sip_uri, &c.user, &c.password}) {
    for (const Bytes& chunk : credential_chunks(*item, static_cast<uint16_t>(item->size()))) {
      // Checked before every chunk, so a document sent before the password's last chunk fails
      // here.
      EXPECT_TRUE(sent_documents().empty()) << "sent before the last chunk";
      EXPECT_EQ(set_report(chunk), 1);
      ++chunks;
    }
  }
  EXPECT_EQ(writer_.records().size(), chunks);
  const std::vector<std::string> docs = sent_documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_TRUE(well_formed(docs[0])) << docs[0];
  EXPECT_NE(docs[0].find("<SignInHelp>\n <AccountName sipuri=\"" + c.expect_sip_uri + "\" />\n<LoginCred username=\"" +
                         c.expect_user + "\" password=\"" + c.expect_password + "\" />\n</SignInHelp>\n"),
            std::string::npos)
      << docs[0];
  EXPECT_EQ(soft_device().signin_window.load(), 0);

  const std::string log = full.text();
  // Each chunk logs this line exactly once, with no item bytes in it.
  EXPECT_EQ(full.count("HID: SET Report case 3 !!!!!!"), static_cast<int>(chunks));
  for (const std::string* item : {&c.sip_uri, &c.user, &c.password}) {
    // Only the first four bytes are probed. A plain probe shorter than four, such as "u", could
    // match unrelated log text, so for those only the hex form is checked.
    const std::string probe = item->substr(0, std::min<std::size_t>(item->size(), 4));
    if (probe.size() == 4) {
      EXPECT_EQ(log.find(probe), std::string::npos) << probe;
    }
    EXPECT_EQ(log.find(hex_cells(probe)), std::string::npos) << probe;
  }

  // The slot index starts again: the next relay is a whole new one.
  for (const std::string item : {"a", "b", "c"})
    for (const Bytes& chunk : credential_chunks(item, 1)) set_report(chunk);
  // Three one-byte items make a fresh document whose sipuri is the first of them, which shows the
  // slot index went back to the start.
  const std::vector<std::string> again = sent_documents();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find("sipuri=\"a\" />\n<LoginCred username=\"b\" password=\"c\""), std::string::npos) << again[0];
}

// 200 bytes: a first chunk, five middle chunks and a last chunk; its length byte is 0xC8.
const std::string kLongUri = "sip:" + repeated("q", 187) + "@x.test<&";
// The URI is 4 + 187 + 9 = 200 bytes; its last two bytes escape to "&lt;" and "&amp;".
const std::string kLongUriEscaped = "sip:" + repeated("q", 187) + "@x.test&lt;&amp;";
// 600 bytes announced: the item is cut at 511 bytes.
const std::string kOverLong = repeated("Lm", 300);
// Every character escapes to 5 bytes: the escaped text is cut after whole entities (102 of them).
const std::string kManyAmpersands = repeated("&", 200);

// In the last row, 102 "&amp;" make 510 bytes and 103 would make 515, which is past 511, so the
// cut comes before the 103rd.
const SignInCase kSignInCases[] = {
    {"ThreeOnlyChunks", "sip:a@b.c", "u", "Pw<9&x", "sip:a@b.c", "u", "Pw&lt;9&amp;x"},
    {"ChunkedItem", kLongUri, "Us'er", "Qz\"r>", kLongUriEscaped, "Us&apos;er", "Qz&quot;r&gt;"},
    {"OverLongItemIsCut", kOverLong, "Ux", "Vy", kOverLong.substr(0, 511), "Ux", "Vy"},
    {"EscapesNeverSplitAnEntity", "sip:c@d", "Wk", kManyAmpersands, "sip:c@d", "Wk", repeated("&amp;", 102)},
};
INSTANTIATE_TEST_SUITE_P(Hid, SignInTable, ::testing::ValuesIn(kSignInCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Byte 2 of the first chunk is the low length byte, 0xC8. It is above 0x7F, so reading it as
// signed would log a negative length instead of 200.
TEST_F(HidRequestsTest, LengthBytesAreUnsignedLittleEndian) {
  ASSERT_EQ(kLongUri.size(), 200u);
  const std::vector<Bytes> chunks = credential_chunks(kLongUri, 200);
  ASSERT_EQ(chunks.size(), 7u);
  EXPECT_EQ(chunks[0][2], 0xC8);
  for (const Bytes& chunk : chunks) set_report(chunk);
  // With 200 bytes the item goes as one first chunk, five middles and one last, and each chunk
  // logs its own kind once.
  EXPECT_EQ(log_.count("First Chunk len 200"), 1);
  EXPECT_EQ(log_.count("Middle Chunk"), 5);
  EXPECT_EQ(log_.count("Last Chunk"), 1);
}

}  // namespace
