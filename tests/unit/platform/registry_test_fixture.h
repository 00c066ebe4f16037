#pragma once
// The registry as the tests use it: typed reads and writes of one value through the platform calls,
// and a fixture with a machine folder of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/paths.h"
#include "platform/os/registry.h"
#include "tests/support/temp_dir.h"

namespace registry_testing {

using platform::Dword;
using platform::Hive;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char* kKey = "SOFTWARE\\Corvala\\Corvala Zelto Vevivuzir";
constexpr Dword kBigBuffer = 512;

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes text(std::string_view s) {  // a string value as returned: with its terminating zero
  Bytes b = bytes_of(s);
  b.push_back(0);
  return b;
}

struct ReadResult {
  long rc = -1;
  Dword type = 0xDEAD;
  Bytes data;
};

inline ReadResult read_value(Hive hive, std::string_view key, std::string_view name,
                             Dword flags = platform::kRrfRtAny) {
  ReadResult r;
  Bytes buf(kBigBuffer, 0xEE);
  Dword size = kBigBuffer;
  r.rc = platform::reg_get_value(hive, key, name, flags, &r.type, buf.data(), &size);
  if (r.rc == 0) r.data.assign(buf.begin(), buf.begin() + size);
  return r;
}

inline long write_value(Hive hive, std::string_view key, std::string_view name, Dword type, const Bytes& data) {
  return platform::reg_set_value(hive, key, name, type, data.data(), static_cast<Dword>(data.size()));
}

class RegistryTest : public ::testing::Test {
 protected:
  testing_support::ScopedMachine machine_;
  void write_machine(const std::string& content) { write_file(platform::paths::machine_registry_file(), content); }
  std::string machine_text() { return read_file(platform::paths::machine_registry_file()); }
};

}  // namespace registry_testing
