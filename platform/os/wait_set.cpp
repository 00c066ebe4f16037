#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "platform/os/event.h"
#include "platform/os/wait_loop.h"

namespace platform {

namespace {

constexpr int kNoFd = -1;
// epoll reports the readiness bits poll does, at the same values.
constexpr uint32_t kReadinessBits = EPOLLIN | EPOLLERR | EPOLLHUP;

// Time-outs shorter than a millisecond still wait where the kernel cannot take nanoseconds.
int wait_ms(const timespec* limit) {
  if (limit == nullptr) return -1;
  constexpr long kNsPerMs = 1000000;
  constexpr long kMsPerSecond = 1000;
  return static_cast<int>(limit->tv_sec * kMsPerSecond + (limit->tv_nsec + kNsPerMs - 1) / kNsPerMs);
}

int epoll_wait_for(int epfd, epoll_event* events, int max, const timespec* limit) {
  const int n = ::epoll_pwait2(epfd, events, max, limit, nullptr);
  if (n >= 0 || errno != ENOSYS) return n;
  return ::epoll_wait(epfd, events, max, wait_ms(limit));
}

}  // namespace

// Level sets keep the poll list; edge sets (any object that acquires by edge) keep an epoll set
// whose entries are duplicates of the objects' descriptors, one per slot, so that the same object
// may stand in two slots and a replaced slot leaves nothing behind.
struct WaitSet::Impl {
  std::array<Waitable*, kMaxWaitObjects> objects{};
  std::array<pollfd, kMaxWaitObjects> fds{};
  size_t count = 0;
  Dword error = kErrorSuccess;
  int epfd = kNoFd;
  std::array<int, kMaxWaitObjects> slot_fds{};
  std::array<bool, kMaxWaitObjects> edge{};
  // Readiness an edge entry was told of and that was not taken yet.
  std::array<short, kMaxWaitObjects> pending{};

  ~Impl() {
    if (epfd == kNoFd) return;
    for (size_t i = 0; i < count; ++i) ::close(slot_fds[i]);
    ::close(epfd);
  }

  bool add_slot(size_t i) {
    slot_fds[i] = ::fcntl(objects[i]->wait_fd(), F_DUPFD_CLOEXEC, 0);
    if (slot_fds[i] < 0) return false;
    edge[i] = objects[i]->acquires_by_edge();
    pending[i] = 0;
    epoll_event ev{};
    ev.events = EPOLLIN | (edge[i] ? EPOLLET : 0u);
    ev.data.u32 = static_cast<uint32_t>(i);
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, slot_fds[i], &ev) == 0) return true;
    ::close(slot_fds[i]);
    slot_fds[i] = kNoFd;
    return false;
  }

  bool any_pending() const {
    for (size_t i = 0; i < count; ++i) {
      if (pending[i] != 0) return true;
    }
    return false;
  }

  Dword edge_wait(Dword timeout_ms);
};

Dword WaitSet::Impl::edge_wait(Dword timeout_ms) {
  for (size_t i = 0; i < count && objects[i]->acquires_without_polling(); ++i) {
    if (edge[i] ? objects[i]->acquire_edge(POLLIN) : objects[i]->try_acquire()) {
      pending[i] = 0;
      return kWaitObject0 + static_cast<Dword>(i);
    }
  }
  return wait_until(timeout_ms, [this](const timespec* limit) -> std::optional<Dword> {
    // With a readiness in hand the others are only looked at, so that a lower one still wins.
    const timespec at_once{};
    const bool looking = any_pending();
    std::array<epoll_event, kMaxWaitObjects> events;
    const int n = epoll_wait_for(epfd, events.data(), static_cast<int>(count), looking ? &at_once : limit);
    if (n < 0 && errno != EINTR) {
      set_last_error(error_from_errno(errno));
      return kWaitFailed;
    }
    std::array<short, kMaxWaitObjects> ready{};
    for (int k = 0; k < n; ++k) ready[events[k].data.u32] = static_cast<short>(events[k].events & kReadinessBits);
    for (size_t i = 0; i < count; ++i) {
      ready[i] |= pending[i];
      pending[i] = 0;
    }
    for (size_t i = 0; i < count; ++i) {
      if (ready[i] == 0) continue;
      if (!(edge[i] ? objects[i]->acquire_edge(ready[i]) : objects[i]->acquire_ready(ready[i]))) continue;
      for (size_t j = i + 1; j < count; ++j) {
        if (edge[j]) pending[j] = ready[j];
      }
      return kWaitObject0 + static_cast<Dword>(i);
    }
    return std::nullopt;
  });
}

WaitSet::WaitSet(std::span<Waitable* const> objects) : impl_(std::make_unique<Impl>()) {
  impl_->error = wait_list_error(objects);
  if (impl_->error != kErrorSuccess) return;
  bool by_edge = false;
  for (size_t i = 0; i < objects.size(); ++i) {
    impl_->objects[i] = objects[i];
    impl_->fds[i] = wait_poll_entry(objects[i]);
    by_edge = by_edge || objects[i]->acquires_by_edge();
  }
  if (!by_edge) {
    impl_->count = objects.size();
    return;
  }
  impl_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl_->epfd < 0) {
    impl_->error = error_from_errno(errno);
    impl_->epfd = kNoFd;
    return;
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    if (!impl_->add_slot(i)) {
      impl_->error = error_from_errno(errno);
      break;
    }
    impl_->count = i + 1;
  }
  if (impl_->error != kErrorSuccess) impl_->count = 0;
}

WaitSet::~WaitSet() = default;

size_t WaitSet::size() const { return impl_->count; }

bool WaitSet::replace(size_t index, Waitable* object) {
  if (index >= impl_->count || !wait_object_valid(object)) return false;
  Impl& s = *impl_;
  if (s.epfd != kNoFd) {
    Waitable* const old = s.objects[index];
    const int old_fd = s.slot_fds[index];
    const bool old_edge = s.edge[index];
    s.objects[index] = object;
    if (!s.add_slot(index)) {
      s.objects[index] = old;
      s.slot_fds[index] = old_fd;
      s.edge[index] = old_edge;
      return false;
    }
    ::epoll_ctl(s.epfd, EPOLL_CTL_DEL, old_fd, nullptr);
    ::close(old_fd);
  }
  s.objects[index] = object;
  s.fds[index] = wait_poll_entry(object);
  return true;
}

Dword WaitSet::wait(Dword timeout_ms) {
  if (impl_->error != kErrorSuccess) {
    set_last_error(impl_->error);
    return kWaitFailed;
  }
  if (impl_->epfd != kNoFd) return impl_->edge_wait(timeout_ms);
  return wait_polled(std::span<Waitable* const>(impl_->objects.data(), impl_->count), impl_->fds.data(), timeout_ms);
}

}  // namespace platform
