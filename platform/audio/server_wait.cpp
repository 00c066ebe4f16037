/*
 * Keeps a per-thread stack of wait budgets through a thread_local pointer: each ServerWaitBudget
 * pushes itself when made and restores the outer one when it ends, and ServerWait::wait bounds
 * each semaphore wait by the smallest of the reply time-out, the budget's per-wait limit and what
 * is left of its total.
 */
#include "platform/audio/server_wait.h"

#include <algorithm>

#include "platform/audio/pulse_connection.h"

namespace platform::audio {

namespace {

thread_local ServerWaitBudget* current_budget = nullptr;

}  // namespace

ServerWaitBudget::ServerWaitBudget(std::chrono::milliseconds longest_wait, std::chrono::milliseconds total)
    : longest_wait_(longest_wait), total_(total), outer_(current_budget) {
  current_budget = this;
}

ServerWaitBudget::~ServerWaitBudget() { current_budget = outer_; }

bool ServerWaitBudget::ran_out_on_this_thread() { return current_budget != nullptr && current_budget->ran_out_; }

bool ServerWait::wait(std::binary_semaphore& answered) {
  ServerWaitBudget* budget = current_budget;
  // Without a budget only the fixed time-out applies.
  if (budget == nullptr) return answered.try_acquire_for(kServerReplyTimeout);
  if (!may_wait()) return answered.try_acquire();
  // Example: with a longer reply time-out, longest 200 ms, total 500 ms and 450 ms used, the bound
  // is 50 ms; a miss marks the budget run out, so later waits only try without blocking.
  const auto bound = std::min<std::chrono::steady_clock::duration>(
      {kServerReplyTimeout, budget->longest_wait_, budget->total_ - budget->used_});
  const auto start = std::chrono::steady_clock::now();
  const bool got = answered.try_acquire_for(bound);
  budget->used_ += std::chrono::steady_clock::now() - start;
  if (!got) budget->ran_out_ = true;
  return got;
}

bool ServerWait::may_wait() {
  ServerWaitBudget* budget = current_budget;
  if (budget == nullptr) return true;
  // Reaching the total counts as running out even when no wait failed.
  if (budget->used_ >= budget->total_) budget->ran_out_ = true;
  return !budget->ran_out_;
}

}  // namespace platform::audio
