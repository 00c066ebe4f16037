// Local stream sockets: whom a listener serves, which folders may hold one, and the listener's
// lock, stale names and what it refuses to remove.
#include "platform/net/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

using namespace platform;

namespace {

// Arbitrary ids, chosen so that the owner, the stranger and the two groups are all distinct.
constexpr uid_t kOwner = 4321;
constexpr gid_t kUsers = 777;
constexpr uid_t kStranger = 1000;
constexpr gid_t kOther = 100;

// Root is allowed even when no group is set, and so is the owner uid. Anyone else needs the access
// group to be set and to match their primary or a supplementary gid. A default-built peer is
// refused.
TEST(LocalSocket, PeerAllowedIsRootTheOwnerOrAMemberOfTheGroup) {
  struct Case {
    const char* name;
    PeerCredentials peer;
    std::optional<gid_t> group;
    bool allowed;
  };
  const Case cases[] = {
      {"root", {1, 0, 0, {}}, kUsers, true},
      {"the owner", {1, kOwner, kOther, {}}, kUsers, true},
      {"primary group", {1, kStranger, kUsers, {}}, kUsers, true},
      {"supplementary group", {1, kStranger, kOther, {kOther, 5, kUsers}}, kUsers, true},
      {"another group only", {1, kStranger, kOther, {kOther, 5}}, kUsers, false},
      {"no group on the machine", {1, kStranger, kUsers, {kUsers}}, std::nullopt, false},
      {"root without a group", {1, 0, 0, {}}, std::nullopt, true},
      {"unknown peer", {}, kUsers, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerAccess access;
    access.owner = kOwner;
    access.group = c.group;
    EXPECT_EQ(peer_allowed(c.peer, access), c.allowed);
  }
}

// check_own_folder returns 0 or an errno value. A folder that the group or others can write gives
// EACCES, even with the sticky bit. A non-folder, including a symlink to a good folder, gives
// ENOTDIR, and a missing path gives ENOENT. A folder owned by another user gives EPERM.
TEST(LocalSocket, TheFoldersThatMayHoldASocketAreTheOwnersAlone) {
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    unsigned mode;  // 0: not a folder
    int result;
  };
  const Case cases[] = {
      {"0755", 0755, 0},
      {"0700", 0700, 0},
      {"0775: the group writes", 0775, EACCES},
      {"0757: others write", 0757, EACCES},
      {"1777", 01777, EACCES},
      {"a file", 0, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = dir.path() + "/" + c.name;
    if (c.mode == 0) {
      testing_support::write_file(at, "");
    } else {
      // mkdir's mode is masked by the umask but chmod's is not, so the folder ends up with exactly
      // c.mode.
      ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
      ASSERT_EQ(chmod(at.c_str(), c.mode), 0);
    }
    EXPECT_EQ(check_own_folder(at), c.result);
  }
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink((dir.path() + "/0755").c_str(), link.c_str()), 0);
  EXPECT_EQ(check_own_folder(link), ENOTDIR);
  EXPECT_EQ(check_own_folder(dir.path() + "/missing"), ENOENT);
  // Only root can hand the folder to another user, so this case runs only as root.
  if (geteuid() == 0) {
    const std::string other = dir.path() + "/0755";
    ASSERT_EQ(chown(other.c_str(), kStranger, kOther), 0);
    EXPECT_EQ(check_own_folder(other), EPERM);
  }
}

class LocalListenerTest : public ::testing::Test {
 protected:
  LocalListenerSetup setup() const {
    LocalListenerSetup s;
    s.path = dir_.path() + "/s.sock";
    s.lock_path = dir_.path() + "/s.lock";
    s.mode = 0660;
    s.backlog = 4;
    return s;
  }
  testing_support::TempDir dir_;
};

// The second create fails at the lock step with EWOULDBLOCK. The socket's unchanged inode shows it
// did not remove and rebind the first listener's name.
TEST_F(LocalListenerTest, ASecondListenerFindsTheLockHeldAndLeavesTheFirstOnesSocket) {
  ListenFailure failure;
  auto first = LocalListener::create(setup(), &failure);
  ASSERT_TRUE(first) << failure.err;
  struct stat before {};
  ASSERT_EQ(lstat(setup().path.c_str(), &before), 0);
  EXPECT_TRUE(S_ISSOCK(before.st_mode));
  EXPECT_EQ(before.st_mode & 07777, 0660u);

  auto second = LocalListener::create(setup(), &failure);
  EXPECT_FALSE(second);
  EXPECT_EQ(failure.step, ListenStep::kLock);
  EXPECT_EQ(failure.err, EWOULDBLOCK);
  struct stat after {};
  ASSERT_EQ(lstat(setup().path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // The first one still takes connections; once it is gone, so is its name, and the next one
  // makes its own.
  int err = 0;
  const int client = connect_local(setup().path, 1000, &err);
  ASSERT_GE(client, 0) << err;
  const int served = first->accept_now(&err);
  EXPECT_GE(served, 0) << err;
  close_local(served);
  close_local(client);
  // Destroying the listener removes its socket name.
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(setup().path));
  EXPECT_TRUE(LocalListener::create(setup(), &failure));
}

// A socket with nothing listening on it is replaced. A folder, a file or a dangling link at the
// name is refused with kStale and EEXIST and left as it was.
TEST_F(LocalListenerTest, OnlyAStaleSocketAtTheNameIsReplaced) {
  struct Case {
    const char* name;
    void (*arrange)(const std::string& path);
    bool made;
  };
  const Case cases[] = {
      {"stale socket",
       [](const std::string& path) {
         // Binding and then closing leaves a socket file with no listener behind it, which is the
         // stale case.
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         close(fd);
       },
       true},
      {"folder", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, false},
      {"file", [](const std::string& path) { testing_support::write_file(path, "x"); }, false},
      {"link", [](const std::string& path) { ASSERT_EQ(symlink("/nonexistent", path.c_str()), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case left. A listener made in that case was destroyed at the
    // end of its iteration.
    std::filesystem::remove_all(setup().path);
    c.arrange(setup().path);
    struct stat before {};
    ASSERT_EQ(lstat(setup().path.c_str(), &before), 0);
    ListenFailure failure;
    auto listener = LocalListener::create(setup(), &failure);
    EXPECT_EQ(listener != nullptr, c.made);
    if (!c.made) {
      EXPECT_EQ(failure.step, ListenStep::kStale);
      EXPECT_EQ(failure.err, EEXIST);
      struct stat after {};
      ASSERT_EQ(lstat(setup().path.c_str(), &after), 0);
      // The same inode shows the refused entry was not touched.
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
  }
}

}  // namespace
