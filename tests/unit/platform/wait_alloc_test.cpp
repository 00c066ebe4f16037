// Waits run many times a second on the media and link threads: neither wait_any nor a WaitSet's
// wait may allocate. This executable's operator new counts the allocations of the thread that
// asks it to.
#include <cstddef>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "platform/os/event.h"
#include "platform/os/timer.h"

namespace {

thread_local bool counting = false;
thread_local std::size_t allocations = 0;

}  // namespace

namespace {

void* counted_alloc(std::size_t size) noexcept {
  if (counting) ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// Every form that the other forms do not reach, so that each block is freed by the library it
// came from (the sanitizers check that).
void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace platform {
namespace {

// Allocations made by `f` on this thread.
template <typename F>
std::size_t allocations_of(F&& f) {
  allocations = 0;
  counting = true;
  f();
  counting = false;
  return allocations;
}

TEST(WaitAllocations, NoWaitAllocates) {
  Event idle = create_event(ResetMode::Auto, false);
  Event ready = create_event(ResetMode::Manual, true);
  auto timer = WaitableTimer::create();
  ASSERT_TRUE(idle && ready && timer);
  Waitable* list[] = {idle.get(), timer.get(), ready.get()};
  WaitSet waits(list);
  wait_one(*idle, 0);  // the process clock is made at its first use
  Dword r[3] = {};
  EXPECT_EQ(allocations_of([&] { r[0] = wait_any(list, 0); }), 0u) << "signalled";
  EXPECT_EQ(allocations_of([&] { r[1] = wait_one(*idle, 0); }), 0u) << "timed out";
  EXPECT_EQ(allocations_of([&] { r[2] = waits.wait(0); }), 0u) << "wait set";
  EXPECT_EQ(r[0], kWaitObject0 + 2);
  EXPECT_EQ(r[1], kWaitTimeout);
  EXPECT_EQ(r[2], kWaitObject0 + 2);
}

}  // namespace
}  // namespace platform
