#include "platform/audio/server_wait.h"

#include <algorithm>

#include "platform/audio/pulse_connection.h"

namespace platform::audio {

namespace {

thread_local ServerWaitBudget* current_budget = nullptr;

}  // namespace

ServerWaitBudget::ServerWaitBudget(std::chrono::milliseconds total) : total_(total), outer_(current_budget) {
  current_budget = this;
}

ServerWaitBudget::~ServerWaitBudget() { current_budget = outer_; }

bool ServerWait::wait(std::binary_semaphore& answered) {
  ServerWaitBudget* budget = current_budget;
  if (budget == nullptr) return answered.try_acquire_for(kServerReplyTimeout);
  const auto left = budget->total_ - budget->used_;
  if (left <= std::chrono::steady_clock::duration::zero()) {
    budget->ran_out_ = true;
    return answered.try_acquire();
  }
  const auto bound = std::min<std::chrono::steady_clock::duration>(kServerReplyTimeout, left);
  const auto start = std::chrono::steady_clock::now();
  const bool got = answered.try_acquire_for(bound);
  budget->used_ += std::chrono::steady_clock::now() - start;
  if (!got && bound < kServerReplyTimeout) budget->ran_out_ = true;
  return got;
}

bool ServerWait::may_wait() {
  ServerWaitBudget* budget = current_budget;
  if (budget == nullptr || budget->used_ < budget->total_) return true;
  budget->ran_out_ = true;
  return false;
}

}  // namespace platform::audio
