#include "platform/os/library.h"

#include <dlfcn.h>

#include "platform/os/win_types.h"

namespace platform {

// Only absolute paths: a library is never searched for in the working folder or the loader's
// path, so nobody can slip one in beside the program. dlerror() gives text, not a code, so every
// load failure is reported as a missing module, which is how the callers treat it.
void* load_library(const std::string& absolute_path) {
  if (absolute_path.empty() || absolute_path.front() != '/') {
    set_last_error(kErrorModNotFound);
    return nullptr;
  }
  void* library = dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) set_last_error(kErrorModNotFound);
  return library;
}

void* get_proc_address(void* library, const char* name) {
  if (library == nullptr) {
    set_last_error(kErrorInvalidHandle);
    return nullptr;
  }
  if (name == nullptr) {
    set_last_error(kErrorInvalidParameter);
    return nullptr;
  }
  dlerror();  // clear a stale message so that a failure below is this call's
  void* entry = dlsym(library, name);
  if (entry == nullptr) set_last_error(kErrorProcNotFound);
  return entry;
}

void free_library(void* library) {
  if (library != nullptr) dlclose(library);
}

}  // namespace platform
