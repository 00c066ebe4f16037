/*
 * Keeps the run's single network-change sink behind a mutex. A second create returns true without
 * building another sink, and release moves the sink out under the lock before stopping it.
 */
#include "link/netwatch/network_sink.h"

#include <memory>
#include <mutex>
#include <new>

#include "link/netwatch/network_watch.h"

namespace zelto::link {

namespace {

std::mutex sink_lock;
std::unique_ptr<CEventSink> sink;  // under sink_lock

}  // namespace

bool create_network_sink(const WatchedLink& link) {
  std::lock_guard<std::mutex> guard(sink_lock);
  if (sink != nullptr) return true;
  sink.reset(new (std::nothrow) CEventSink(link));
  if (sink == nullptr) return false;
  sink->RegisterNetworkEventsHandler();
  return true;
}

void release_network_sink() {
  std::unique_ptr<CEventSink> released;
  {
    std::lock_guard<std::mutex> guard(sink_lock);
    released = std::move(sink);
  }
  if (released == nullptr) return;
  // Done after sink_lock is dropped, so a concurrent create never waits while the listener is
  // joined.
  released->UnRegisterNetworkEventsHandler();
}

}  // namespace zelto::link
