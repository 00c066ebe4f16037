#pragma once
// Run-time libraries (LoadLibrary / GetProcAddress / FreeLibrary), always by absolute path.
#include <string>

namespace platform {

// nullptr when the path is not absolute or the library cannot be loaded (last error set).
void* load_library(const std::string& absolute_path);
// nullptr (last error kErrorProcNotFound) when the library has no such entry.
void* get_proc_address(void* library, const char* name);
void free_library(void* library);

constexpr unsigned kErrorProcNotFound = 127;
constexpr unsigned kErrorModNotFound = 126;

}  // namespace platform
