/*
 * Checks the lock that InstanceLock::create takes on a name. The name becomes a world-usable lock
 * file in the lock folder. A second holder, in another process or in this one, is told the lock
 * already exists. The lock ends on release, on destruction, when another lock is moved over it,
 * and when its process exits. try_in_child forks a process that tries the lock and reports what it
 * saw through its exit code. Bad names, and a lock folder that cannot be made, fail with an error
 * code instead of a lock.
 */
#include "platform/os/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/os/paths.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::InstanceLock;

constexpr const char* kName = "Global\\CORVALA_ZELTO_APP";

// Returns the permission bits together with the setuid, setgid and sticky bits. It returns
// 0xFFFFFFFF when stat fails, so a missing path never equals an expected mode.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

// What a child process saw when it tried to take the lock.
enum ChildResult { kHeld = 10, kAlreadyExisted = 11, kOtherFailure = 12 };

// The child takes the lock and leaves through _exit, so no destructors or atexit handlers from the
// parent's state run twice. The parent gets the ChildResult code, or -1 if fork or waitpid fails
// or the child did not exit normally.
int try_in_child(const char* name) {
  pid_t pid = fork();
  if (pid == 0) {
    InstanceLock lock = InstanceLock::create(name);
    _exit(lock.held() ? kHeld : lock.already_existed() ? kAlreadyExisted : kOtherFailure);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(InstanceLock, NameMapsToAWorldUsableLockFile) {
  testing_support::ScopedMachine machine;
  // With umask 022, group and other write bits would be masked away, so the 01777 folder and 0666
  // file checked below show that create sets these modes itself.
  const mode_t old_mask = umask(022);
  InstanceLock lock = InstanceLock::create(kName);
  umask(old_mask);
  ASSERT_TRUE(lock.held());
  EXPECT_FALSE(lock.already_existed());
  EXPECT_EQ(lock.last_error(), 0u);
  EXPECT_EQ(mode_of(platform::paths::lock_dir()), 01777u);
  EXPECT_EQ(mode_of(platform::paths::lock_dir() + "/CORVALA_ZELTO_APP.lock"), 0666u);

  // "Local\\" and no prefix name the same lock.
  EXPECT_TRUE(InstanceLock::create("Local\\CORVALA_ZELTO_APP").already_existed());
  // Both calls find the lock held by lock, so all three name forms map to one file.
  EXPECT_TRUE(InstanceLock::create("CORVALA_ZELTO_APP").already_existed());
}

TEST(InstanceLock, SecondOwnerIsToldItAlreadyExists) {
  testing_support::ScopedMachine machine;
  InstanceLock first = InstanceLock::create(kName);
  ASSERT_TRUE(first.held());

  EXPECT_EQ(try_in_child(kName), kAlreadyExisted);
  // flock conflicts between open files, so a second create in this process conflicts too.
  InstanceLock second = InstanceLock::create(kName);
  EXPECT_FALSE(second.held());
  EXPECT_TRUE(second.already_existed());
  EXPECT_EQ(second.last_error(), platform::kErrorAlreadyExists);
  // Another name is independent.
  EXPECT_EQ(try_in_child("Global\\SOMETHING_ELSE"), kHeld);

  // release frees the lock while the object still exists, so a child can now take it.
  first.release();
  EXPECT_FALSE(first.held());
  EXPECT_EQ(try_in_child(kName), kHeld);
  first.release();  // twice is harmless
}

// The child takes the lock and reports y or n over one pipe. It then blocks on the other pipe
// until the parent has checked, and exits without releasing.
TEST(InstanceLock, LockEndsWithItsOwnerProcess) {
  testing_support::ScopedMachine machine;
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    InstanceLock lock = InstanceLock::create(kName);
    char c = lock.held() ? 'y' : 'n';
    (void)!write(to_parent[1], &c, 1);
    (void)!read(to_child[0], &c, 1);  // until the parent has looked
    _exit(0);                         // no release: the lock ends with the process
  }
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // While the child lives, its lock refuses the parent.
  EXPECT_TRUE(InstanceLock::create(kName).already_existed());
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Once waitpid has reaped the child, its lock is gone, although it was never released.
  EXPECT_TRUE(InstanceLock::create(kName).held());
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
}

TEST(InstanceLock, MovingKeepsOneOwnerAndDestructionReleases) {
  testing_support::ScopedMachine machine;
  {
    InstanceLock a = InstanceLock::create(kName);
    InstanceLock b(std::move(a));
    // The moved-from lock holds nothing, so its destructor cannot release b's lock.
    EXPECT_FALSE(a.held());
    EXPECT_TRUE(b.held());
    InstanceLock c;
    c = std::move(b);
    EXPECT_TRUE(c.held());
    EXPECT_EQ(try_in_child(kName), kAlreadyExisted);
    // Assigning over a held lock releases it.
    c = InstanceLock::create("Global\\OTHER");
    EXPECT_TRUE(c.held());
    // Assigning the new lock released the old one on kName.
    EXPECT_EQ(try_in_child(kName), kHeld);
  }
  // Leaving the scope destroyed c, which freed Global\OTHER.
  EXPECT_EQ(try_in_child("Global\\OTHER"), kHeld);
}

TEST(InstanceLock, BadNamesAndFoldersFailWithAReason) {
  testing_support::ScopedMachine machine;
  // Each of these is rejected: empty, a prefix alone, a slash, a backslash after the prefix, or
  // two dots. None is held or reported as already existing, and each gives kErrorInvalidParameter.
  for (const char* name : {"", "Global\\", "Global\\a/b", "Global\\..", "Local\\..\\x", "a\\b", "x..y"}) {
    SCOPED_TRACE(name);
    InstanceLock lock = InstanceLock::create(name);
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(lock.already_existed());
    EXPECT_EQ(lock.last_error(), platform::kErrorInvalidParameter);
  }
  // The runtime folder cannot be made: a file stands where it should be.
  testing_support::write_file(machine.root() + "/run", "not a folder");
  InstanceLock lock = InstanceLock::create(kName);
  EXPECT_FALSE(lock.held());
  EXPECT_FALSE(lock.already_existed());
  // A file in place of the runtime folder is reported as a missing path, not as a bad parameter.
  EXPECT_EQ(lock.last_error(), platform::kErrorPathNotFound);
}

}  // namespace
