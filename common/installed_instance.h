#pragma once
// The program's one instance of something it installs at start (its settings, its shell events,
// the soft device's phone link), with a stand-in that answers while none is installed. Installed
// before threads start (or between tests), and constant-initialized so that it answers even during
// static initialization; the atomic keeps an installation visible to threads started afterwards
// without relying on that order alone.
#include <atomic>

namespace zelto::common {

template <typename T>
class InstalledInstance {
 public:
  explicit constexpr InstalledInstance(T& stand_in) : stand_in_(stand_in) {}
  InstalledInstance(const InstalledInstance&) = delete;
  InstalledInstance& operator=(const InstalledInstance&) = delete;

  T& get() const {
    T* p = current_.load(std::memory_order_acquire);
    return p != nullptr ? *p : stand_in_;
  }
  void install(T* p) { current_.store(p, std::memory_order_release); }
  T* installed() const { return current_.load(std::memory_order_acquire); }

 private:
  T& stand_in_;
  std::atomic<T*> current_{nullptr};
};

// Storage for a process-long instance that is never destroyed: a thread that a bounded join left
// behind may still reach it while the process ends and static objects are destroyed around it.
template <typename T>
union ProcessLifetime {
  constexpr ProcessLifetime() : value() {}
  ~ProcessLifetime() {}
  ProcessLifetime(const ProcessLifetime&) = delete;
  ProcessLifetime& operator=(const ProcessLifetime&) = delete;
  T value;
};

}  // namespace zelto::common
