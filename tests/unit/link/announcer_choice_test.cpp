// Which announcer a session tries, on program time given by the test: an announcer whose attempt
// failed is left alone for a minute, and the phone last paired with goes first when it announces.
#include "link/pairing/announcer_choice.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

using namespace zelto::link;

namespace {

// The address in network order, as inet_pton writes it into s_addr; text that fails to parse
// leaves the zero-initialised 0.
uint32_t addr(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// A nonzero starting point for program time, so that each case's offsets add onto a failure time.
constexpr uint64_t kFailedAt = 100000;

TEST(AnnouncerHistory, AFailedAnnouncerIsHeldForAMinuteThenTriedAgain) {
  struct Case {
    uint64_t after_ms;
    bool held;
  };
  // The hold covers offsets below kFailedAnnouncerHoldMs and ends exactly at it.
  const Case cases[] = {{0, true},
                        {1, true},
                        {kFailedAnnouncerHoldMs - 1, true},
                        {kFailedAnnouncerHoldMs, false},
                        {kFailedAnnouncerHoldMs + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after_ms);
    AnnouncerHistory history;
    history.failed(addr("192.0.2.7"), kFailedAt);
    EXPECT_EQ(history.held(addr("192.0.2.7"), kFailedAt + c.after_ms), c.held);
    // A failure holds only the address that failed; a neighbouring address stays free.
    EXPECT_FALSE(history.held(addr("192.0.2.8"), kFailedAt + c.after_ms)) << "only that announcer";
  }
}

TEST(AnnouncerHistory, ANewFailureStartsTheMinuteAgainAndPairingEndsTheHold) {
  AnnouncerHistory history;
  history.failed(addr("192.0.2.7"), kFailedAt);
  // The second failure, at the moment the first hold ends, restarts the minute, so one millisecond
  // later the address is still held.
  history.failed(addr("192.0.2.7"), kFailedAt + kFailedAnnouncerHoldMs);
  EXPECT_TRUE(history.held(addr("192.0.2.7"), kFailedAt + kFailedAnnouncerHoldMs + 1));
  // Before any pairing, last_paired reports 0.
  EXPECT_EQ(history.last_paired(), 0u);
  // Pairing with an announcer ends its hold even inside the minute.
  history.paired(addr("192.0.2.7"));
  EXPECT_FALSE(history.held(addr("192.0.2.7"), kFailedAt + kFailedAnnouncerHoldMs + 1));
  EXPECT_EQ(history.last_paired(), addr("192.0.2.7"));
  history.paired(addr("192.0.2.9"));
  EXPECT_EQ(history.last_paired(), addr("192.0.2.9")) << "the last one paired with";
}

TEST(AnnouncerHistory, TheRememberedFailuresAreBoundedOldestForgottenFirst) {
  AnnouncerHistory history;
  // Counting is done in host order and converted back with htonl, so consecutive integers give
  // consecutive addresses.
  const uint32_t first = ntohl(addr("10.0.0.1"));
  const std::size_t announcers = kMaxHeldAnnouncers + 10;
  // Each failure gets a later time, so the order of the failures is known; ten more than the bound
  // are recorded.
  for (std::size_t i = 0; i < announcers; ++i) history.failed(htonl(first + static_cast<uint32_t>(i)), kFailedAt + i);
  const uint64_t now = kFailedAt + announcers;
  std::size_t held = 0;
  for (std::size_t i = 0; i < announcers; ++i)
    held += history.held(htonl(first + static_cast<uint32_t>(i)), now) ? 1 : 0;
  // Only the newest kMaxHeldAnnouncers failures are still held.
  EXPECT_EQ(held, kMaxHeldAnnouncers);
  EXPECT_FALSE(history.held(htonl(first), now)) << "the oldest failure was forgotten";
  EXPECT_TRUE(history.held(htonl(first + static_cast<uint32_t>(announcers - 1)), now));
}

TEST(AnnouncerChoice, WithoutAPhonePairedBeforeTheFirstAnnouncerIsTaken) {
  // 0 means no phone was paired before, so nothing is waited for.
  AnnouncerChoice choice(0);
  EXPECT_EQ(choice.offer(addr("192.0.2.7"), kFailedAt), AnnouncerChoice::Verdict::kTake);
}

TEST(AnnouncerChoice, ThePhoneLastPairedWithGoesFirstWhenItAnnouncesInTime) {
  const uint32_t phone = addr("192.0.2.2");
  struct Case {
    const char* what;
    uint64_t phone_after_ms;  // when the phone announces after the first other announcer
    bool phone_first;
  };
  const Case cases[] = {
      {"at once", 0, true}, {"just in time", kLastPairedWaitMs - 1, true}, {"too late", kLastPairedWaitMs, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnnouncerChoice choice(phone);
    // With a phone remembered, the first other announcer becomes the candidate, and the full
    // kLastPairedWaitMs wait starts from its offer.
    EXPECT_EQ(choice.offer(addr("192.0.2.50"), kFailedAt), AnnouncerChoice::Verdict::kCandidate);
    EXPECT_EQ(choice.wait_left(kFailedAt), kLastPairedWaitMs);
    EXPECT_EQ(choice.offer(addr("192.0.2.51"), kFailedAt + 1), AnnouncerChoice::Verdict::kPass) << "the first stays";
    const uint64_t then = kFailedAt + c.phone_after_ms;
    // The wait runs from the first candidate's offer, so at exactly kLastPairedWaitMs after it
    // wait_left is 0 and the phone is too late.
    const bool still_waiting = choice.wait_left(then) != 0;
    EXPECT_EQ(still_waiting, c.phone_first);
    // The session offers what it hears only while it still waits; after that it tries the first.
    if (still_waiting) {
      EXPECT_EQ(choice.offer(phone, then), AnnouncerChoice::Verdict::kTake);
    }
  }
}

}  // namespace
