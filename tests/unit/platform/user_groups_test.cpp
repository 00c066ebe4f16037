// Group membership from the machine's user database (Debian's own root, nobody and their groups).
#include "platform/os/user_groups.h"

#include <gtest/gtest.h>

namespace {

constexpr uid_t kRoot = 0, kNobody = 65534;
// A uid the test expects no account to hold, so user_in_group must answer false for it rather than
// fail.
constexpr uid_t kNoSuchUser = 3999999999u;

// group_id_by_name gives an empty optional for an unknown name. Membership is checked both ways
// for nobody, so a function that always answered true would fail.
TEST(UserGroups, AUserIsInItsOwnGroupAndInNoGroupItDoesNotBelongTo) {
  const auto root_group = platform::group_id_by_name("root");
  const auto nogroup = platform::group_id_by_name("nogroup");
  ASSERT_TRUE(root_group.has_value());
  ASSERT_TRUE(nogroup.has_value());
  EXPECT_FALSE(platform::group_id_by_name("no-such-group-here").has_value());
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    bool member;
  } cases[] = {
      {"root in root", kRoot, *root_group, true},
      {"nobody in its own group", kNobody, *nogroup, true},
      {"nobody in root", kNobody, *root_group, false},
      {"a user the database does not know", kNoSuchUser, *nogroup, false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::user_in_group(c.uid, c.gid), c.member) << c.name;
}

}  // namespace
