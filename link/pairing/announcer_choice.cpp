/*
 * Keeps failed announcers and the last paired phone under one lock, and picks one announcer per
 * session. failed() prunes expired holds and then the oldest failures, so the map stays within
 * kMaxHeldAnnouncers. held() compares a failure's time with the hold. AnnouncerChoice gets
 * last_paired() when it is built. It takes that phone at once, and otherwise keeps the first
 * announcer heard until its wait runs out.
 */
#include "link/pairing/announcer_choice.h"

#include <algorithm>

namespace zelto::link {

void AnnouncerHistory::failed(uint32_t addr_be, uint64_t now_ms) {
  std::lock_guard<std::mutex> guard(history_lock_);
  // Expired holds are forgotten first, then, while still full, the oldest failure.
  std::erase_if(failed_at_, [now_ms](const auto& entry) { return now_ms - entry.second >= kFailedAnnouncerHoldMs; });
  // The loop runs only for a new address. An address already held is refreshed in place and evicts
  // no other entry.
  while (failed_at_.size() >= kMaxHeldAnnouncers && failed_at_.count(addr_be) == 0) {
    const auto oldest = std::min_element(failed_at_.begin(), failed_at_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    failed_at_.erase(oldest);
  }
  failed_at_[addr_be] = now_ms;
}

bool AnnouncerHistory::held(uint32_t addr_be, uint64_t now_ms) const {
  std::lock_guard<std::mutex> guard(history_lock_);
  const auto it = failed_at_.find(addr_be);
  return it != failed_at_.end() && now_ms - it->second < kFailedAnnouncerHoldMs;
}

void AnnouncerHistory::paired(uint32_t addr_be) {
  std::lock_guard<std::mutex> guard(history_lock_);
  failed_at_.erase(addr_be);
  last_paired_be_ = addr_be;
}

uint32_t AnnouncerHistory::last_paired() const {
  std::lock_guard<std::mutex> guard(history_lock_);
  return last_paired_be_;
}

AnnouncerChoice::Verdict AnnouncerChoice::offer(uint32_t addr_be, uint64_t now_ms) {
  // A zero means there has been no pairing yet, so every announcer is taken at once. The
  // last-paired phone is taken even after a candidate is kept.
  if (last_paired_be_ == 0 || addr_be == last_paired_be_) return Verdict::kTake;
  if (has_candidate_) return Verdict::kPass;
  has_candidate_ = true;
  // Example: a candidate at 10000 ms gives 12500. wait_left(11000) is then 1500, and it is 0 from
  // 12500 on.
  choose_by_ms_ = now_ms + kLastPairedWaitMs;
  return Verdict::kCandidate;
}

uint64_t AnnouncerChoice::wait_left(uint64_t now_ms) const {
  if (!has_candidate_ || now_ms >= choose_by_ms_) return 0;
  return choose_by_ms_ - now_ms;
}

}  // namespace zelto::link
