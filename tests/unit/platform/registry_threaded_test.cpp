/*
 * Four writer threads each set fifteen DWORD values with distinct names under one current-user
 * key, while a reader thread keeps reading Stable, which was set before they started. The writers
 * are joined before the reader is told to stop, so its reads span the whole writing period.
 * Afterwards every value must read back with its own number.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/paths.h"
#include "platform/os/registry.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::Dword;
using platform::Hive;

// Writers in one process must not lose each other's values, and a reader running beside them
// must always find a whole file.
TEST(RegistryThreaded, ConcurrentWritersAndAReader) {
  testing_support::ScopedMachine machine;
  ASSERT_EQ(platform::reg_create_key(Hive::CurrentUser, "K"), 0);
  const Dword stable = 77;
  ASSERT_EQ(platform::reg_set_value(Hive::CurrentUser, "K", "Stable", platform::kRegDword, &stable, sizeof stable), 0);
  constexpr int kThreads = 4;
  constexpr int kValuesEach = 15;
  std::atomic<bool> writing{true};
  std::atomic<int> bad_reads{0};
  // A read that fails or sees anything but 77, such as one meeting a half-written file, counts as
  // bad.
  std::thread reader([&] {
    while (writing.load()) {
      Dword v = 0;
      Dword size = sizeof v;
      long rc = platform::reg_get_value(Hive::CurrentUser, "K", "Stable", platform::kRrfRtDword, nullptr, &v, &size);
      if (rc != 0 || v != stable) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed_writes{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &failed_writes] {
      for (int i = 0; i < kValuesEach; ++i) {
        // Each value has its own number: thread 2's fifth value (i = 4) is 204.
        Dword v = static_cast<Dword>(t * 100 + i);
        std::string name = "T" + std::to_string(t) + "_" + std::to_string(i);
        if (platform::reg_set_value(Hive::CurrentUser, "K", name, platform::kRegDword, &v, sizeof v) != 0) {
          ++failed_writes;
        }
      }
    });
  }
  for (std::thread& w : writers) w.join();
  writing = false;
  reader.join();
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kValuesEach; ++i) {
      std::string name = "T" + std::to_string(t) + "_" + std::to_string(i);
      Dword v = 0;
      Dword size = sizeof v;
      EXPECT_EQ(platform::reg_get_value(Hive::CurrentUser, "K", name, platform::kRrfRtDword, nullptr, &v, &size), 0)
          << name;
      EXPECT_EQ(v, static_cast<Dword>(t * 100 + i)) << name;
    }
  }
}

}  // namespace
