#pragma once
// Which announcing phone a session tries. Anyone on the segment can announce a phone at its own
// address, and each address that is not a phone costs a session seconds of refused connections and
// tunnel retries; a neighbour with many addresses could keep the real phone waiting without end.
// So an announcer whose attempt failed is not tried again for a while, and the phone last paired
// with goes first whenever it announces; otherwise the first announcement heard is taken.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace zelto::link {

// How long an announcer whose attempt failed is left alone (program time).
inline constexpr uint64_t kFailedAnnouncerHoldMs = 60000;
// How long a session that heard another announcer first keeps listening for the phone last paired
// with: a little more than the phone's announcement interval (1 s).
inline constexpr uint64_t kLastPairedWaitMs = 2500;
// Failed announcers remembered at once; past that the oldest failure is forgotten first.
inline constexpr std::size_t kMaxHeldAnnouncers = 1024;

// What the program remembers of announcers across sessions. Any thread; its lock guards it.
class AnnouncerHistory {
 public:
  // The attempt at the announcer at `addr_be` (network order) failed at `now_ms`.
  void failed(uint32_t addr_be, uint64_t now_ms);
  // Whether the announcer is left alone at `now_ms`.
  bool held(uint32_t addr_be, uint64_t now_ms) const;
  // A session associated with the phone at `addr_be`; it is no longer held.
  void paired(uint32_t addr_be);
  // The phone last paired with (network order); 0 before the first pairing.
  uint32_t last_paired() const;

 private:
  mutable std::mutex history_lock_;
  std::map<uint32_t, uint64_t> failed_at_;  // under history_lock_
  uint32_t last_paired_be_ = 0;             // under history_lock_
};

// The choice of one session among the announcers it hears (each one trustworthy and not held).
class AnnouncerChoice {
 public:
  explicit AnnouncerChoice(uint32_t last_paired_be) : last_paired_be_(last_paired_be) {}

  enum class Verdict {
    kTake,       // try this announcer now
    kCandidate,  // the first one heard: tried unless the last-paired phone announces in time
    kPass,       // a candidate is kept already
  };
  Verdict offer(uint32_t addr_be, uint64_t now_ms);
  // Whether a candidate is kept.
  bool has_candidate() const { return has_candidate_; }
  // Program time left to wait for the last-paired phone (0: try the candidate now).
  uint64_t wait_left(uint64_t now_ms) const;

 private:
  const uint32_t last_paired_be_;
  bool has_candidate_ = false;
  uint64_t choose_by_ms_ = 0;
};

}  // namespace zelto::link
