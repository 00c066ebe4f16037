// The endpoints' property store: values round-trip through the store file, a read-only store
// refuses changes, and a usable stored device format becomes the mix format.
#include "platform/audio/core_audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/audio/endpoint_store.h"
#include "tests/unit/audio/core_audio_fixture.h"

namespace audio_test {
namespace {

using testing_support::PulseSetup;

constexpr PropertyKey kEngineValueA{{0xE4870E26, 0x3CC5, 0x4CD2, {0xBA, 0x46, 0xCA, 0x0A, 0x9A, 0x70, 0xED, 0x04}}, 1};

const WaveFormat kImageC = make_extensible(48000, 2, 32, 3, kSubtypeIeeeFloat);

// The store file with its hex lists joined back into one line each.
std::string store_text() {
  std::string text = testing_support::read_file(endpoint_store_file());
  for (size_t at; (at = text.find("\\\n  ")) != std::string::npos;) text.erase(at, 4);
  return text;
}

std::string hex_of(const std::vector<uint8_t>& bytes) {
  std::string out = "hex:";
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(b, sizeof b, "%02x", bytes[i]);
    out += (i == 0 ? "" : ",") + std::string(b);
  }
  return out;
}

TEST_F(Endpoints, PropertyStoreRoundTripsThroughTheStoreFile) {
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers", 44100, 2}};
  setup.sources = {{"mic", "Mic", 44100, 1}};
  start(setup);
  std::shared_ptr<PropertyStore> store;
  ASSERT_EQ(device("spk")->open_property_store(StoreAccess::ReadWrite, &store), kSOk);
  const PropVariant blob = blob_value(record_of(kImageC));
  ASSERT_EQ(store->set_value(kEngineFormatA, blob), kSOk);
  // Another writer changes the file between this store's open and its commit.
  ASSERT_EQ(write_endpoint_values(DataFlow::Capture, "mic", {{kEngineValueA, {1, 2, 3, 4, 5, 6, 7, 8}}}), 0);
  ASSERT_EQ(store->commit(), kSOk);

  const std::string text = store_text();
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Endpoints\\Render\\spk\\Properties]"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},0\"=" + hex_of(record_of(kImageC))), std::string::npos)
      << text;
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvala\\Endpoints\\Capture\\mic\\Properties]"),
            std::string::npos);
  EXPECT_NE(text.find("\"{e4870e26-3cc5-4cd2-ba46-ca0a9a70ed04},1\"=hex:01,02,03,04,05,06,07,08"), std::string::npos)
      << text;

  struct stat st {};
  ASSERT_EQ(stat(endpoint_store_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat((machine_.root() + "/var/lib/corvala").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The writers' lock is theirs alone: no other user can open it, and so none can hold the writers.
  ASSERT_EQ(stat((machine_.root() + "/var/lib/corvala/.endpoints.reg.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A fresh store of either endpoint reads what was written.
  std::shared_ptr<PropertyStore> again;
  ASSERT_EQ(device("spk")->open_property_store(StoreAccess::Read, &again), kSOk);
  PropVariant v;
  ASSERT_EQ(again->get_value(kEngineFormatA, &v), kSOk);
  EXPECT_EQ(v.vt, VarType::Blob);
  EXPECT_EQ(v.blob, record_of(kImageC));
  ASSERT_EQ(device("mic")->open_property_store(StoreAccess::Read, &again), kSOk);
  ASSERT_EQ(again->get_value(kEngineValueA, &v), kSOk);
  EXPECT_EQ(v.blob, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  // Clearing an endpoint leaves the other's keys.
  ASSERT_EQ(clear_endpoint_values(DataFlow::Render, "spk"), 0);
  EXPECT_TRUE(read_endpoint_values(DataFlow::Render, "spk").empty());
  EXPECT_EQ(read_endpoint_values(DataFlow::Capture, "mic").size(), 1u);
}

TEST_F(Endpoints, ReadOnlyStoreRefusesChanges) {
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers"}};
  start(setup);
  std::shared_ptr<PropertyStore> store;
  ASSERT_EQ(device("spk")->open_property_store(StoreAccess::Read, &store), kSOk);
  const PropVariant blob = blob_value(record_of(kImageA));
  EXPECT_EQ(store->set_value(kPkeyAudioEngineDeviceFormat, blob), kStgEAccessDenied);
  ASSERT_EQ(device("spk")->open_property_store(StoreAccess::ReadWrite, &store), kSOk);
  PropVariant name;
  name.vt = VarType::LpWStr;
  name.text = "Renamed";
  EXPECT_EQ(store->set_value(kPkeyDeviceFriendlyName, name), kEInvalidArg);
  EXPECT_FALSE(testing_support::file_exists(endpoint_store_file()));
}

TEST_F(Endpoints, StoredDeviceFormatBecomesTheMixFormatWhenUsable) {
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers", 44100, 2}};
  start(setup);
  const WaveFormat own = mix("spk");
  ASSERT_EQ(own.samples_per_sec, 44100u);

  WaveFormat unusable = kImageA;
  unusable.block_align = 3;
  struct Case {
    const char* what;
    std::vector<uint8_t> stored;
    WaveFormat expected;
  };
  const Case cases[] = {
      // Unusable values first: a 48 kHz stream may move the idle null sink to 48 kHz.
      {"inconsistent block align", record_of(unusable), own},
      {"too short", std::vector<uint8_t>(20, 0xFE), own},
      {"image A", record_of(kImageA), kImageA},
      {"image C", record_of(kImageC), kImageC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<PropertyStore> store;
    ASSERT_EQ(device("spk")->open_property_store(StoreAccess::ReadWrite, &store), kSOk);
    ASSERT_EQ(store->set_value(kPkeyAudioEngineDeviceFormat, blob_value(c.stored)), kSOk);
    ASSERT_EQ(store->commit(), kSOk);
    // The same client sees the new format, as the service's second query does.
    std::shared_ptr<AudioClient> ac = client("spk");
    WaveFormat f;
    ASSERT_EQ(ac->get_mix_format(&f), kSOk);
    EXPECT_EQ(f, c.expected);
    EXPECT_EQ(ac->initialize(ShareMode::Shared, kFlags, kThirtyMs, 0, f), kSOk);
  }
}

TEST_F(Endpoints, EmptyValueRemovesTheStoredValueAndTheDeviceFormatFollowsTheDeviceAgain) {
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers", 44100, 2}};
  start(setup);
  std::shared_ptr<PropertyStore> store;
  ASSERT_EQ(device("spk")->open_property_store(StoreAccess::ReadWrite, &store), kSOk);
  // Before anything is stored the device format is shown from the device, and is not the store's.
  PropVariant v;
  ASSERT_EQ(store->get_value(kPkeyAudioEngineDeviceFormat, &v), kSOk);
  EXPECT_EQ(v.blob, record_of(mix("spk")));
  EXPECT_FALSE(store->has_stored_value(kPkeyAudioEngineDeviceFormat));

  ASSERT_EQ(store->set_value(kPkeyAudioEngineDeviceFormat, blob_value(record_of(kImageA))), kSOk);
  ASSERT_EQ(store->set_value(kEngineValueA, blob_value({1, 2, 3, 4, 5, 6, 7, 8})), kSOk);
  ASSERT_EQ(store->commit(), kSOk);
  EXPECT_TRUE(store->has_stored_value(kPkeyAudioEngineDeviceFormat));
  EXPECT_EQ(mix("spk").samples_per_sec, 48000u);

  ASSERT_EQ(store->set_value(kPkeyAudioEngineDeviceFormat, PropVariant{}), kSOk);
  ASSERT_EQ(store->commit(), kSOk);
  EXPECT_FALSE(store->has_stored_value(kPkeyAudioEngineDeviceFormat));
  EXPECT_EQ(store_text().find("{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0"), std::string::npos) << store_text();
  // Only that key went: the other value of the endpoint stays.
  EXPECT_EQ(read_endpoint_values(DataFlow::Render, "spk").size(), 1u);
  EXPECT_EQ(mix("spk").samples_per_sec, 44100u);
}

TEST_F(Endpoints, StoreFileOfTheWrongKindOrSizeIsRefusedWithoutWaitingAndLeftAsItIs) {
  PulseSetup setup;
  setup.sinks = {{"spk", "Speakers", 44100, 2}};
  start(setup);
  const std::string path = endpoint_store_file();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  constexpr std::size_t kFiveMegabytes = 5 * 1024 * 1024;
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string problem;
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, path + " is a FIFO, not a regular file"},
      {"directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, path + " is a directory, not a regular file"},
      {"5 MB file",
       [&] {
         testing_support::write_file(path, "x");
         std::filesystem::resize_file(path, kFiveMegabytes);
       },
       path + " holds 5242880 bytes, more than the 4194304 it may hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    // Each call runs apart, so that one that waits is seen as such (and then let go).
    auto bounded = [&](auto call) {
      auto done = std::async(std::launch::async, call);
      if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the call waits on the store file";
        const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);  // lets a reader of the FIFO go
        if (writer >= 0) close(writer);
      }
      return done.get();
    };
    std::string problem;
    EXPECT_TRUE(bounded([&] { return read_endpoint_values(DataFlow::Render, "spk", &problem); }).empty());
    EXPECT_EQ(problem, c.problem);
    EXPECT_EQ(bounded([&] { return endpoint_store_problem(); }), c.problem);
    EXPECT_EQ(bounded([&] { return mix("spk").samples_per_sec; }), 44100u);
    EXPECT_EQ(bounded([&] { return write_endpoint_values(DataFlow::Render, "spk", {{kEngineValueA, {1}}}); }), EIO);
    EXPECT_EQ(bounded([&] { return clear_endpoint_values(DataFlow::Render, "spk"); }), EIO);
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    std::filesystem::remove_all(path);
  }
  // A missing file is an empty store, and no problem.
  EXPECT_EQ(endpoint_store_problem(), "");
}

}  // namespace
}  // namespace audio_test
