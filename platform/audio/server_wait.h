#pragma once
// How long the sound-server calls of one thread may wait for the server, in all. Every call that
// waits for the server's answer (a connect, a query, a stream's set-up) gives up after
// kServerReplyTimeout; a thread that must answer someone within a bound of its own (the
// sampling-rate service answering a request) also gives the calls of that piece of work a budget:
// each wait then gives up when the budget is used up, and once it is, calls that would wait fail at
// once as when no server answers (kAudclntEServiceNotRunning). So a server that stalls costs the
// piece of work the budget once, not the time-out of every call it would have made.
#include <chrono>

namespace platform::audio {

class ServerWaitBudget {
 public:
  // The budget of the calling thread's waits while the object lives (objects do not nest: an
  // inner one replaces the outer one until it ends). Create and end it on the same thread.
  explicit ServerWaitBudget(std::chrono::milliseconds total);
  ~ServerWaitBudget();
  ServerWaitBudget(const ServerWaitBudget&) = delete;
  ServerWaitBudget& operator=(const ServerWaitBudget&) = delete;

  std::chrono::milliseconds total() const { return total_; }
  // Whether a wait gave up because the budget was used up (or a call found it used up).
  bool ran_out() const { return ran_out_; }

 private:
  friend class ServerWait;
  std::chrono::milliseconds total_;
  std::chrono::steady_clock::duration used_{};
  bool ran_out_ = false;
  ServerWaitBudget* outer_ = nullptr;
};

}  // namespace platform::audio
