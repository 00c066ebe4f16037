/*
 * Keeps a table of named events that holds each event only weakly. create checks a fault point,
 * then, under one lock, returns the live event of that name or makes and records a new one. open
 * only looks the name up.
 */
#include "platform/os/event_names.h"

#include "platform/os/fault.h"

namespace platform {

namespace {

constexpr std::string_view kCreateFaultPrefix = "event_create:";

}  // namespace

Event EventNames::create(std::string_view name, ResetMode mode, bool initially_set) {
  std::string fault(kCreateFaultPrefix);
  fault += name;
  // The fault is taken before the lock, so an injected failure leaves the table untouched.
  if (take_fault(fault)) {
    set_last_error(kErrorNotEnoughMemory);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(names_lock);
  if (Event existing = live_locked(name)) {
    set_last_error(kErrorAlreadyExists);
    return existing;
  }
  Event e = make_event(name, mode, initially_set);
  if (!e) return nullptr;
  // insert_or_assign overwrites an entry whose event has died, so a freed name is reused.
  names.insert_or_assign(std::string(name), e);
  set_last_error(kErrorSuccess);
  return e;
}

Event EventNames::open(std::string_view name) {
  std::lock_guard<std::mutex> guard(names_lock);
  Event existing = live_locked(name);
  set_last_error(existing ? kErrorSuccess : kErrorFileNotFound);
  return existing;
}

Event EventNames::live_locked(std::string_view name) const {
  auto it = names.find(name);
  return it == names.end() ? nullptr : it->second.lock();
}

}  // namespace platform
