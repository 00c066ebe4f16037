#pragma once
// How long the sound-server calls of one thread may wait for the server. Every call that waits for
// the server's answer (a connect, a query, a stream's set-up) gives up after kServerReplyTimeout.
// A thread that must answer someone within a bound of its own (the sampling-rate service answering
// a request) gives the calls of that piece of work a budget as well: a shorter bound for each wait,
// and a bound for all its waits together. A wait that runs out of either means the server is hung
// (or as good as hung) for the rest of that piece of work: from then on its calls that would wait
// fail at once, as when no server answers (kAudclntEServiceNotRunning). So a server that stalls
// costs the piece of work one wait, not the time-out of every call it would have made, while a
// server that answers every call, however slowly under load, is never given up on early.
#include <chrono>

namespace platform::audio {

class ServerWaitBudget {
 public:
  // The budget of the calling thread's waits while the object lives (an inner one replaces the
  // outer one until it ends). Create and end it on the same thread.
  ServerWaitBudget(std::chrono::milliseconds longest_wait, std::chrono::milliseconds total);
  ~ServerWaitBudget();
  ServerWaitBudget(const ServerWaitBudget&) = delete;
  ServerWaitBudget& operator=(const ServerWaitBudget&) = delete;

  // Whether a wait ran out of the budget: the server is taken as hung for the rest of the work.
  bool ran_out() const { return ran_out_; }
  // The same for the calling thread's budget; false when it has none.
  static bool ran_out_on_this_thread();

 private:
  friend class ServerWait;
  std::chrono::milliseconds longest_wait_;
  std::chrono::milliseconds total_;
  std::chrono::steady_clock::duration used_{};
  bool ran_out_ = false;
  ServerWaitBudget* outer_ = nullptr;
};

}  // namespace platform::audio
