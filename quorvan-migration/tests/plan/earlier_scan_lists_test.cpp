// The earlier-edition scan's lists: prefixes, the deeper-first order, the service entries with
// their flags, and the name tests of what earlier editions leave behind.
#include "quorvan_migration/plan/earlier_scan_lists.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/model/service_control.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

TEST(EarlierScanLists, PrefixesEndInExactlyOneBackslash) {
  // Trailing backslashes collapse before a single one is added, so "C:\A\B" with three behind it
  // and "C:\A\B" with none give the same prefix. Both stay in the result: duplicates are not
  // merged and the input order is kept. A forward slash does not count as the ending, so "C:/x/"
  // still gets a backslash after it.
  EXPECT_EQ(directory_prefixes({"C:\\A\\B\\\\\\", "C:\\A\\B", "", "\\\\", "C:/x/"}),
            (std::vector<std::string>{"C:\\A\\B\\", "C:\\A\\B\\", "\\", "\\", "C:/x/\\"}));
  // The parent is brought to one trailing backslash before each name is joined to it, and the
  // results follow the order of the names.
  EXPECT_EQ(child_directory_prefixes("C:\\Program Files\\\\", {"Quorvan", "Old Edition"}),
            (std::vector<std::string>{"C:\\Program Files\\Quorvan\\",
                                      "C:\\Program Files\\Old Edition\\"}));
}

TEST(EarlierScanLists, DeeperPathsSortFirst) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool a_first;
  };
  // The count of backslashes does not settle the order alone: "C:\A\B" goes ahead of "C:\A\"
  // though both hold two. Siblings such as "C:\A\B" and "C:\A\C" are not ordered by name.
  const Case cases[] = {
      {"C:\\A\\B\\c.inf", "C:\\A\\d.inf", true},
      {"C:\\A\\d.inf", "C:\\A\\B\\c.inf", false},
      {"C:\\A\\B\\", "C:\\A\\B", true},
      {"C:\\A\\B", "C:\\A\\", true},
      {"C:\\A\\", "C:\\A\\B", false},
      {"C:\\A\\B", "C:\\A\\C", false},
      {"", "\\", false},
      {"x", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(deeper_path_first(c.a, c.b), c.a_first);
  }
  std::vector<std::string> paths = {"C:\\A\\d.inf", "C:\\A\\B", "C:\\A\\B\\c.inf", "C:\\A\\"};
  // The comparator goes straight into a standard sort, so it must stay a strict weak ordering and
  // answer false for equal paths. "C:\A\d.inf" stands ahead of "C:\A\B" in the input and still
  // does in the result.
  std::stable_sort(paths.begin(), paths.end(), deeper_path_first);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"C:\\A\\B\\c.inf", "C:\\A\\d.inf", "C:\\A\\B", "C:\\A\\"}));
}

TEST(EarlierScanLists, TheTestEditionsDataNamesAreKnownExactly) {
  EXPECT_TRUE(earlier_data_names_allowed({}));
  EXPECT_TRUE(earlier_data_names_allowed({"kestrin.log", "aws-ip-ranges.json.new"}));
  EXPECT_TRUE(
      earlier_data_names_allowed({"kestrin-owned-routes.json.new", "kestrin.log.previous"}));
  // One unknown name refuses the whole list, even beside two known ones. "Kestrin.log" differs
  // from a known name only in its capital, so the match is by exact letter case.
  EXPECT_FALSE(
      earlier_data_names_allowed({"kestrin.log", "aws-ip-ranges.json.new", "Kestrin.log"}));
  EXPECT_FALSE(earlier_data_names_allowed({"kestrin.log.old"}));
  EXPECT_FALSE(earlier_data_names_allowed({" kestrin.log"}));
}

TEST(EarlierScanLists, TheEarlierUpdaterIsSeenOnlyInAFolderNamedQuorvan) {
  EXPECT_FALSE(earlier_updater_files_present({}));
  // The file name is matched in lower case only; the mixed-case spelling is missed even in the
  // right folder.
  EXPECT_FALSE(earlier_updater_files_present({{"Quorvan", {"QuorvanUpdate.exe"}}}));
  // The folder's capital letter counts too: a known file name does not help under "quorvan".
  EXPECT_FALSE(earlier_updater_files_present({{"quorvan", {"quorvanupdate.exe"}}}));
  EXPECT_TRUE(earlier_updater_files_present(
      {{"Other", {"manage-v1release.ps1"}}, {"Quorvan", {"readme.txt", "manage-v1release.ps1"}}}));
  EXPECT_TRUE(earlier_updater_files_present({{"Quorvan", {"quorvanupdate.exe"}}}));
}

TEST(EarlierScanLists, ServicesAreListedInKeyOrderWithTheirFlags) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service manager's registrations need root";
  test::TemporaryMachine machine;
  // Declared after the machine, the daemon is destroyed before it, so the root it works on
  // outlives it.
  test::ManagerProcess daemon(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(daemon.ready());
  auto client = platform::ServiceManagerClient::open();
  ASSERT_TRUE(client.ok());
  platform::ServiceConfig driver;
  driver.binary_path = "/bin/true";
  // This type is what the is_driver flag of the last entry rests on; the other two services keep
  // the default type.
  driver.service_type = platform::service::kKernelDriver;
  ASSERT_TRUE(client->create_service("QuorvanOldFilter", driver).ok());
  platform::ServiceConfig route;
  route.binary_path = "/bin/true";
  ASSERT_TRUE(client->create_service("quorvangen2routeservice", route).ok());
  // Signed by the product's signer or not, a program nobody vouches for is not the product's.
  ASSERT_TRUE(client->create_service("QuorvanHelper", route).ok());
  auto manager = open_service_manager();
  ASSERT_TRUE(manager.ok());
  // Each pair holds a lower-case key and the name to report. The entries come back in the order of
  // the keys and carry the second spelling, as "QuorvanHelper" for "quorvanhelper".
  const auto entries = scan_service_entries({{"quorvangen2routeservice", "quorvangen2routeservice"},
                                             {"quorvanhelper", "QuorvanHelper"},
                                             {"quorvanmissing", "QuorvanMissing"},
                                             {"quorvanoldfilter", "QuorvanOldFilter"}},
                                            *manager);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "quorvangen2routeservice");
  EXPECT_TRUE(entries[0].program_path);
  EXPECT_FALSE(entries[0].is_driver);
  EXPECT_FALSE(entries[0].product_signed);
  EXPECT_EQ(entries[1].name, "QuorvanHelper");
  EXPECT_TRUE(entries[1].program_path);
  EXPECT_FALSE(entries[1].product_signed);
  // A name with no registration still yields an entry, without a program path and with both flags
  // false. That is why three registered services give four entries.
  EXPECT_EQ(entries[2], (EarlierService{"QuorvanMissing", std::nullopt, false, false}));
  EXPECT_EQ(entries[3].name, "QuorvanOldFilter");
  EXPECT_TRUE(entries[3].is_driver);
  EXPECT_FALSE(entries[3].product_signed);
}

}  // namespace
}  // namespace quorvan::migration
