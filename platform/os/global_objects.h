#pragma once
// Objects shared between processes by name ("Global\..."): a file mapping and auto-reset events.
//
// A name maps to a file in the global objects folder (/dev/shm, or <root>/dev/shm when the machine
// root is moved): the mapping "Global\ZeltoSharedMemory" is the file "ZeltoSharedMemory", an event
// "Global\X" the file "sem.X" holding one process-shared semaphore used as an auto-reset event.
//
// Only the owning side creates: stale files of the same name are removed first, then the files are
// made exclusively, owned by the creator, with the group and mode it asks for (set on the open
// descriptor, so the umask plays no part). The other side only opens, and refuses a file that is
// not owned by root or by itself, that others may read or write, whose mode is not the expected
// one, or whose size is wrong; a refusal is kErrorAccessDenied.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/os/win_types.h"

namespace platform {

std::string global_objects_dir();
// The file that holds the named object ("Global\" prefix removed; events get "sem.").
std::string global_mapping_path(std::string_view name);
std::string global_event_path(std::string_view name);

struct GlobalAccess {
  gid_t group = static_cast<gid_t>(-1);  // -1 keeps the creator's group
  unsigned mode = 0660;
};

// A mapped view of a named shared region.
class GlobalMapping {
 public:
  ~GlobalMapping();
  GlobalMapping(const GlobalMapping&) = delete;
  GlobalMapping& operator=(const GlobalMapping&) = delete;
  uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

  // CreateFileMapping + MapViewOfFile by the owner: nullptr with the system error in *error;
  // *map_failed (when given) tells whether the region was made and only mapping it failed.
  // Fault points "global_mapping_create" and "global_mapping_map".
  static std::unique_ptr<GlobalMapping> create(std::string_view name, std::size_t size,
                                               const GlobalAccess& access, Dword* error,
                                               bool* map_failed = nullptr);
  // Opens an existing region of exactly `size` bytes (see the checks above); *map_failed as for
  // create. Fault point "global_mapping_map".
  static std::unique_ptr<GlobalMapping> open(std::string_view name, std::size_t size,
                                             unsigned expected_mode, Dword* error,
                                             bool* map_failed = nullptr);
  // Removes the name (the view stays usable until destroyed).
  static void remove(std::string_view name);

 private:
  GlobalMapping(uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  uint8_t* data_;
  std::size_t size_;
};

// A named auto-reset event between processes.
class GlobalEvent {
 public:
  ~GlobalEvent();
  GlobalEvent(const GlobalEvent&) = delete;
  GlobalEvent& operator=(const GlobalEvent&) = delete;

  // Created clear. Fault point "global_event_create".
  static std::unique_ptr<GlobalEvent> create(std::string_view name, const GlobalAccess& access,
                                             Dword* error);
  static std::unique_ptr<GlobalEvent> open(std::string_view name, unsigned expected_mode, Dword* error);
  static void remove(std::string_view name);

  // SetEvent: signalled until one waiter takes it (setting a set event changes nothing).
  void set();
  // ResetEvent.
  void reset();
  // Waits up to `timeout_ms` of program time (platform/os/clock.h); kWaitObject0 when the signal
  // was taken, kWaitTimeout, or kWaitFailed.
  Dword wait(Dword timeout_ms);

 private:
  struct Shared;
  explicit GlobalEvent(Shared* shared) : shared_(shared) {}
  Shared* shared_;
};

}  // namespace platform
