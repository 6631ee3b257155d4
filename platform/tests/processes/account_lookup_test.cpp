#include "platform/processes/account_lookup.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "platform/files/machine_root.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

std::string host_name() {
  utsname names{};
  EXPECT_EQ(::uname(&names), 0);
  return names.nodename;
}

std::string own_user() {
  passwd* entry = ::getpwuid(::geteuid());
  EXPECT_NE(entry, nullptr);
  return entry ? entry->pw_name : "";
}

TEST(AccountLookup, ALocalUserOfThisHostHasItsTokensSid) {
  auto found = lookup_account_name(host_name() + "\\" + own_user());
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->sid, account_sid_for_uid(::geteuid()));
  EXPECT_EQ(found->domain, host_name());
  EXPECT_EQ(found->use, kSidTypeUser);
}

TEST(AccountLookup, AnotherDomainOrAnUnknownUserIsNotMapped) {
  for (const std::string& account : {"elsewhere\\" + own_user(), host_name() + "\\no-such-user-here",
                                    own_user(), host_name() + "\\"}) {
    auto found = lookup_account_name(account);
    ASSERT_FALSE(found.ok()) << account;
    EXPECT_EQ(found.error(), 1332u) << account;
  }
}

TEST(AccountLookup, AFaultIsTheCallsError) {
  test::TemporaryMachine machine;
  ASSERT_TRUE(set_injected_fault(machine.root(), "LookupAccountNameW", 5).ok());
  auto found = lookup_account_name(host_name() + "\\" + own_user());
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), 5u);
}

}  // namespace
}  // namespace quorvan::platform
