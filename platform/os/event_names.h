#pragma once
// A table of named events (CreateEvent / OpenEvent with a name), kept by the object whose threads
// meet through it rather than by the process: a program a test makes has names of its own.
//
// Creating a name that exists opens the existing object and keeps its reset mode and state (the
// first creator's attributes). The table holds no object alive: an event dies with its last
// handle, and its name is free again from then on, so a signal nobody holds is not kept for a
// later holder.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/os/event.h"

namespace platform {

class EventNames {
 public:
  EventNames() = default;
  EventNames(const EventNames&) = delete;
  EventNames& operator=(const EventNames&) = delete;

  // For a name that exists, the existing object is returned unchanged and get_last_error() is
  // kErrorAlreadyExists; otherwise it is 0. Returns nullptr (last error set) when no object can be
  // had. Fault point "event_create:<name>".
  Event create(std::string_view name, ResetMode mode, bool initially_set);
  // nullptr and kErrorFileNotFound when no live event of that name exists.
  Event open(std::string_view name);

 private:
  // The live object of `name`, or nullptr; with names_lock held.
  Event live_locked(std::string_view name) const;

  std::mutex names_lock;
  // name -> the object of that name; an entry whose object has died stands for a free name until
  // the next creator of the name replaces it.
  std::map<std::string, std::weak_ptr<EventObject>, std::less<>> names;  // under names_lock
};

}  // namespace platform
