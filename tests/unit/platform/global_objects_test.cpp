// Named objects shared between processes: names and files, what the creator makes, what an opener
// refuses, and faults. Events and the exchange with a real second process are in
// global_event_test.cpp, races between threads in global_objects_threaded_test.cpp.
#include "platform/os/global_objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/fault.h"
#include "platform/os/paths.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/platform/global_objects_fixture.h"

namespace platform {
namespace {

using namespace global_objects_testing;

// Any owner that is neither root nor the test (which runs as root).
constexpr uid_t kOtherOwner = 1;

// Sets the process-wide umask for the lifetime of the object and puts the previous mask back on
// destruction, so one test's mask does not leak into the tests that follow.
class ScopedUmask {
 public:
  // ::umask returns the mask it replaces, so this one call both installs the test's mask and
  // captures the one to restore.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Uses lstat so that a symbolic link is reported as itself rather than as its target. A failed
// call records a non-fatal failure naming the path and returns the zeroed struct, so the checks
// that follow fail on it.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Shows that the "Global\\" and "Local\\" prefixes, or no prefix at all, lead to the same file
// under <root>/dev/shm, and that event files carry a "sem." prefix. The folder follows ZELTO_ROOT
// at the time of each call.
TEST(GlobalObjects, NamesMapToFilesOfTheSharedFolder) {
  {
    testing_support::ScopedMachine machine;
    const std::string dir = machine.root() + "/dev/shm";
    EXPECT_EQ(global_objects_dir(), dir);
    EXPECT_EQ(global_mapping_path(kMappingName), dir + "/ZeltoSharedMemory");
    EXPECT_EQ(global_mapping_path("Local\\ZeltoSharedMemory"), dir + "/ZeltoSharedMemory");
    EXPECT_EQ(global_mapping_path("ZeltoSharedMemory"), dir + "/ZeltoSharedMemory");
    EXPECT_EQ(global_event_path(kRequestEvent), dir + "/sem.CORVALA_ZELTO_WRITE_EVENT");
  }
  // Copied into a string before setenv runs, because setenv may invalidate the pointer that getenv
  // returned.
  const char* saved = std::getenv("ZELTO_ROOT");
  const std::string saved_root = saved != nullptr ? saved : "";
  ::setenv("ZELTO_ROOT", "/", 1);
  EXPECT_EQ(global_objects_dir(), "/dev/shm");
  EXPECT_EQ(global_event_path(kReplyEvent), "/dev/shm/sem.CORVALA_ZELTO_READ_EVENT");
  // Restores either the earlier value or its absence, so later tests see the environment they
  // started with.
  if (saved != nullptr) {
    ::setenv("ZELTO_ROOT", saved_root.c_str(), 1);
  } else {
    ::unsetenv("ZELTO_ROOT");
  }
}

TEST(GlobalObjects, NamesThatAreNoFileOfTheFolderAreRefused) {
  testing_support::ScopedMachine machine;
  // An empty name, a prefix with nothing after it, a '/', a ".." and a backslash past the prefix
  // all name no file of the folder. Each must yield an empty path and kErrorInvalidParameter.
  for (const char* name : {"", "Global\\", "Local\\", "Global\\a/b", "../x", "Global\\..", "a\\b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(global_mapping_path(name), "");
    Dword error = 0;
    EXPECT_EQ(GlobalMapping::create(name, kMappingSize, app_users_access(), &error), nullptr);
    EXPECT_EQ(error, kErrorInvalidParameter);
    EXPECT_EQ(GlobalMapping::open(name, kMappingSize, kSharedMode, &error), nullptr);
    EXPECT_EQ(error, kErrorInvalidParameter);
    EXPECT_EQ(GlobalEvent::create(name, app_users_access(), &error), nullptr);
    EXPECT_EQ(error, kErrorInvalidParameter);
    // This is checked after the event create, so it shows that GlobalEvent::create also sets the
    // last error.
    EXPECT_EQ(get_last_error(), kErrorInvalidParameter);
  }
}

// The owner's group and mode are on the files whatever the creator's umask.
TEST(GlobalObjects, CreatedFilesHaveTheAskedGroupAndModeDespiteTheUmask) {
  testing_support::ScopedMachine machine;
  // With a mask of 077 a mode passed to the file's creation would lose every group bit. The 0660
  // checked below therefore needs the mode to be applied after the file exists.
  ScopedUmask mask(077);
  // Starts non-zero so that kErrorSuccess proves create wrote the out parameter.
  Dword error = 1;
  auto mapping = GlobalMapping::create(kMappingName, kMappingSize, app_users_access(), &error);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(error, kErrorSuccess);
  auto event = GlobalEvent::create(kRequestEvent, app_users_access(), &error);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(error, kErrorSuccess);

  const struct stat m = stat_of(global_mapping_path(kMappingName));
  EXPECT_TRUE(S_ISREG(m.st_mode));
  EXPECT_EQ(m.st_mode & 07777, kSharedMode);
  EXPECT_EQ(m.st_gid, kAppUsersGroup);
  EXPECT_EQ(m.st_uid, ::geteuid());
  EXPECT_EQ(m.st_size, static_cast<off_t>(kMappingSize));
  const struct stat e = stat_of(global_event_path(kRequestEvent));
  EXPECT_EQ(e.st_mode & 07777, kSharedMode);
  EXPECT_EQ(e.st_gid, kAppUsersGroup);
  // The folder itself is expected at 0755, whatever mode the files inside it have.
  EXPECT_EQ(stat_of(global_objects_dir()).st_mode & 07777, 0755u);

  // Without a group the creator's own stays.
  auto own = GlobalMapping::create("Global\\Other", kMappingSize, GlobalAccess{}, &error);
  ASSERT_NE(own, nullptr);
  // GlobalAccess{} keeps the creator's effective group and still gives mode 0660.
  EXPECT_EQ(stat_of(global_mapping_path("Global\\Other")).st_gid, ::getegid());
  EXPECT_EQ(stat_of(global_mapping_path("Global\\Other")).st_mode & 07777, 0660u);
}

// Plants a 0666 regular file holding stray bytes at the mapping path, and a symbolic link to a
// file outside the folder at the event path. Create must put fresh objects in their place and
// leave the link's target untouched.
TEST(GlobalObjects, CreateReplacesAStaleFileOrLink) {
  testing_support::ScopedMachine machine;
  const std::string path = global_mapping_path(kMappingName);
  testing_support::write_file(path, "left over by a service that died");
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const std::string target = machine.root() + "/victim";
  testing_support::write_file(target, "not to be touched");
  ASSERT_EQ(::symlink(target.c_str(), global_event_path(kRequestEvent).c_str()), 0);

  Dword error = 1;
  auto mapping = GlobalMapping::create(kMappingName, kMappingSize, app_users_access(), &error);
  ASSERT_NE(mapping, nullptr);
  auto event = GlobalEvent::create(kRequestEvent, app_users_access(), &error);
  ASSERT_NE(event, nullptr);

  const struct stat m = stat_of(path);
  EXPECT_EQ(m.st_size, static_cast<off_t>(kMappingSize));
  EXPECT_EQ(m.st_mode & 07777, kSharedMode);
  // ASSERT stops at the first non-zero byte and reports its index, instead of failing up to 1024
  // times.
  for (std::size_t i = 0; i < kMappingSize; ++i) ASSERT_EQ(mapping->data()[i], 0) << i;
  EXPECT_TRUE(S_ISREG(stat_of(global_event_path(kRequestEvent)).st_mode));
  EXPECT_EQ(testing_support::read_file(target), "not to be touched");
}

TEST(GlobalObjects, OpenerSeesTheCreatorsBytesBothWays) {
  testing_support::ScopedMachine machine;
  Dword error = 1;
  auto owner = GlobalMapping::create(kMappingName, kMappingSize, app_users_access(), &error);
  ASSERT_NE(owner, nullptr);
  auto client = GlobalMapping::open(kMappingName, kMappingSize, kSharedMode, &error);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(error, kErrorSuccess);
  ASSERT_EQ(client->size(), kMappingSize);

  // The two writes touch both ends of the 1024 bytes (offsets 0 and 1019..1023), one in each
  // direction.
  std::memcpy(client->data(), "request", 7);
  EXPECT_EQ(std::memcmp(owner->data(), "request", 7), 0);
  std::memcpy(owner->data() + kMappingSize - 5, "reply", 5);
  EXPECT_EQ(std::memcmp(client->data() + kMappingSize - 5, "reply", 5), 0);

  // A removed name keeps the views working but cannot be opened any more.
  GlobalMapping::remove(kMappingName);
  // remove deletes the name only. The two views made before it still share their bytes.
  EXPECT_FALSE(testing_support::file_exists(global_mapping_path(kMappingName)));
  owner->data()[0] = 'R';
  EXPECT_EQ(client->data()[0], 'R');
  EXPECT_EQ(GlobalMapping::open(kMappingName, kMappingSize, kSharedMode, &error), nullptr);
  // After removal, open reports the name as missing rather than refusing access.
  EXPECT_EQ(error, kErrorFileNotFound);
}

// What an opener finds in place of the object, made by `spoil` after a correct create.
struct RefusalCase {
  const char* label;
  std::function<void(const std::string& path)> spoil;
  // The size passed to open. It differs from kMappingSize only in the "wrong size" case.
  std::size_t open_size;
  // The error expected both in the out parameter and as the last error.
  Dword expected;
};

TEST(GlobalObjects, OpenRefusesObjectsItCannotTrust) {
  // Group write is required (0640 is refused), any bit for others is refused (0644, 0662, 0666),
  // and the owner must be the opening user. The size must match exactly whether smaller or larger.
  // Links, folders and pipes are refused even when a link points at a good file. Only a missing
  // file gives kErrorFileNotFound.
  const RefusalCase cases[] = {
      {"world-writable", [](const std::string& p) { ::chmod(p.c_str(), 0666); }, kMappingSize,
       kErrorAccessDenied},
      {"others may read", [](const std::string& p) { ::chmod(p.c_str(), 0644); }, kMappingSize,
       kErrorAccessDenied},
      {"others may only write", [](const std::string& p) { ::chmod(p.c_str(), 0662); }, kMappingSize,
       kErrorAccessDenied},
      {"group may not write", [](const std::string& p) { ::chmod(p.c_str(), 0640); }, kMappingSize,
       kErrorAccessDenied},
      {"owned by another user", [](const std::string& p) { ::chown(p.c_str(), kOtherOwner, -1); },
       kMappingSize, kErrorAccessDenied},
      {"wrong size", [](const std::string&) {}, kMappingSize / 2, kErrorAccessDenied},
      {"grown", [](const std::string& p) { ::truncate(p.c_str(), kMappingSize * 2); }, kMappingSize,
       kErrorAccessDenied},
      {"a symbolic link to a good file",
       [](const std::string& p) {
         // The link is made to point at the creator's own correct file, so only its being a link
         // can cause the refusal.
         const std::string real = p + ".real";
         ::rename(p.c_str(), real.c_str());
         ::symlink(real.c_str(), p.c_str());
       },
       kMappingSize, kErrorAccessDenied},
      {"a folder",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ::mkdir(p.c_str(), 0660);
       },
       kMappingSize, kErrorAccessDenied},
      {"a named pipe",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ::mkfifo(p.c_str(), 0660);
       },
       kMappingSize, kErrorAccessDenied},
      {"missing", [](const std::string& p) { ::unlink(p.c_str()); }, kMappingSize, kErrorFileNotFound},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh machine for each case, so every case starts from a correct create with no files left
    // by the previous one.
    testing_support::ScopedMachine machine;
    Dword error = 0;
    auto owner = GlobalMapping::create(kMappingName, kMappingSize, app_users_access(), &error);
    ASSERT_NE(owner, nullptr);
    c.spoil(global_mapping_path(kMappingName));
    // Cleared first, so the check below shows that open itself set the last error.
    set_last_error(kErrorSuccess);
    EXPECT_EQ(GlobalMapping::open(kMappingName, c.open_size, kSharedMode, &error), nullptr);
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(get_last_error(), c.expected);

    // The same rules hold for events (whose size is the object's own).
    auto event = GlobalEvent::create(kRequestEvent, app_users_access(), &error);
    ASSERT_NE(event, nullptr);
    // GlobalEvent::open takes no size, and the spoil of the "wrong size" case does nothing, so
    // that case is skipped for events.
    if (c.open_size == kMappingSize) {
      c.spoil(global_event_path(kRequestEvent));
      EXPECT_EQ(GlobalEvent::open(kRequestEvent, kSharedMode, &error), nullptr);
      EXPECT_EQ(error, c.expected);
    }
  }
}

// The expected mode must match the file: a 0600 file is refused to an opener expecting 0660 but
// accepted to one expecting 0600. A 0666 file stays refused even when 0666 is the mode asked for.
TEST(GlobalObjects, OpenWantsTheModeItExpects) {
  testing_support::ScopedMachine machine;
  Dword error = 0;
  GlobalAccess owner_only;
  owner_only.mode = 0600;
  auto owner = GlobalMapping::create(kMappingName, kMappingSize, owner_only, &error);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(GlobalMapping::open(kMappingName, kMappingSize, kSharedMode, &error), nullptr);
  EXPECT_EQ(error, kErrorAccessDenied);
  EXPECT_NE(GlobalMapping::open(kMappingName, kMappingSize, 0600, &error), nullptr);
  // Asking for a mode that lets others in does not make such a file acceptable.
  ASSERT_EQ(::chmod(global_mapping_path(kMappingName).c_str(), 0666), 0);
  EXPECT_EQ(GlobalMapping::open(kMappingName, kMappingSize, 0666, &error), nullptr);
  EXPECT_EQ(error, kErrorAccessDenied);
}

// Each fault injected here is used up by the one call that fails, as the successful calls after
// each failure show. Every failure must leave no file behind.
TEST(GlobalObjects, FaultPointsFailWithoutLeavingFiles) {
  testing_support::ScopedMachine machine;
  Dword error = 0;
  // Starts true so the false below proves create wrote it.
  bool map_failed = true;
  // The create point fails before any mapping is tried: access denied, and map_failed stays false.
  inject_fault("global_mapping_create");
  EXPECT_EQ(GlobalMapping::create(kMappingName, kMappingSize, app_users_access(), &error, &map_failed),
            nullptr);
  EXPECT_EQ(error, kErrorAccessDenied);
  EXPECT_EQ(get_last_error(), kErrorAccessDenied);
  EXPECT_FALSE(map_failed);
  EXPECT_FALSE(testing_support::file_exists(global_mapping_path(kMappingName)));

  // The map point fails after the file was made. It reports kErrorNotEnoughMemory with map_failed
  // set, and the file must still be gone.
  inject_fault("global_mapping_map");
  EXPECT_EQ(GlobalMapping::create(kMappingName, kMappingSize, app_users_access(), &error, &map_failed),
            nullptr);
  EXPECT_EQ(error, kErrorNotEnoughMemory);
  EXPECT_TRUE(map_failed);
  EXPECT_FALSE(testing_support::file_exists(global_mapping_path(kMappingName)));

  inject_fault("global_event_create");
  EXPECT_EQ(GlobalEvent::create(kRequestEvent, app_users_access(), &error), nullptr);
  EXPECT_EQ(error, kErrorAccessDenied);
  EXPECT_FALSE(testing_support::file_exists(global_event_path(kRequestEvent)));

  // The opener's view can fail too.
  auto owner = GlobalMapping::create(kMappingName, kMappingSize, app_users_access(), &error);
  ASSERT_NE(owner, nullptr);
  inject_fault("global_mapping_map");
  EXPECT_EQ(GlobalMapping::open(kMappingName, kMappingSize, kSharedMode, &error, &map_failed), nullptr);
  EXPECT_EQ(error, kErrorNotEnoughMemory);
  EXPECT_TRUE(map_failed);
  EXPECT_NE(GlobalMapping::open(kMappingName, kMappingSize, kSharedMode, &error, &map_failed), nullptr);
  EXPECT_FALSE(map_failed);
  GlobalMapping::remove(kMappingName);
  // A missing file is not a mapping failure, so map_failed is cleared.
  EXPECT_EQ(GlobalMapping::open(kMappingName, kMappingSize, kSharedMode, &error, &map_failed), nullptr);
  EXPECT_FALSE(map_failed);
  // Clears the faults so no injection left over here can reach the tests that follow.
  clear_faults();
}

}  // namespace
}  // namespace platform
