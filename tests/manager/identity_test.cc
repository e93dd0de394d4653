#include "manager/identity.h"

#include <gtest/gtest.h>

#include <string>

namespace manager {
namespace {

// The manager is one account: "manager", or "manager@" + the installation's
// own domain, in any case. Every id that only looks like it is someone else.
TEST(IsManagerUserTest, OnlyTheManagerOfThisDomain) {
  const struct {
    std::string id;
    bool manager;
  } cases[] = {
      {"manager", true},
      {"MANAGER", true},
      {"manager@example.org", true},
      {"Manager@Example.ORG", true},
      {"manager@other.example", false},  // another installation's manager
      {"managerial@example.org", false},
      {"managerial", false},  // its first seven characters are "manager"
      {"manager2", false},
      {"xmanager", false},
      {"jo@manager", false},
      {"manager@", false},
      {"manager@example.org.evil", false},
      {" manager", false},
      {"manager ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsManagerUser(c.id, "example.org"), c.manager) << '"' << c.id << '"';
    EXPECT_EQ(IsManagerUser(c.id, "Example.Org"), c.manager) << '"' << c.id << "\" (domain case)";
  }
}

TEST(IsManagerUserTest, WithoutOwnDomainOnlyTheBareId) {
  EXPECT_TRUE(IsManagerUser("Manager", ""));
  EXPECT_FALSE(IsManagerUser("manager@", ""));
  EXPECT_FALSE(IsManagerUser("manager@example.org", ""));
}

TEST(SameUserIdTest, WholeIdsWithTheOwnDomainForBareOnes) {
  EXPECT_TRUE(SameUserId("jo", "JO@example.org", "example.org"));
  EXPECT_TRUE(SameUserId("Jo@Example.org", "jo@example.ORG", "example.org"));
  EXPECT_FALSE(SameUserId("jo@a.example", "jo@b.example", "example.org"));
  EXPECT_FALSE(SameUserId("manager", "manager@other.example", "example.org"));
  EXPECT_FALSE(SameUserId("jo", "jo@example.org", ""));
  EXPECT_FALSE(SameUserId("jo", "joe", "example.org"));
}

}  // namespace
}  // namespace manager
