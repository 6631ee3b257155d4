// The names a store folder and the Gen2 tree may hold, in each of the two modes of the check.
#include "quorvan_migration/store/leftover_entries.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/plan/install_reservation.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "support/machine_identity_fixture.hpp"
#include "support/sample_records.hpp"
#include "testing/required.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

TEST(LeftoverEntries, StoreNamesByMode) {
  const std::string lease = "public-precommit-" + std::string(31, '0') + "1.lease";
  struct Case {
    std::string name;
    bool before_ready;
    bool after_ready;
  };
  const std::vector<Case> cases = {
      {"slot0.log", true, true},
      {"Slot0.log", false, false},
      {"public-abandon.intent", true, true},
      {"installation.anchor", true, true},
      {"public-resume.binding", true, true},
      {"storage.ready", false, true},
      {"public-driver.intent", false, true},
      {"public-verifier.intent", false, true},
      {"superseded-credentials-3", true, true},
      {"superseded-", true, true},
      {"superseded", false, false},
      {lease, false, true},
      {"public-precommit-" + std::string(32, '0') + ".lease", false, false},
      {"stray", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store_name_known(c.name, false), c.before_ready);
    EXPECT_EQ(store_name_known(c.name, true), c.after_ready);
  }
  EXPECT_TRUE(gen2_name_known("Boundary", false));
  EXPECT_FALSE(gen2_name_known("Configuration", false));
  EXPECT_TRUE(gen2_name_known("Configuration", true));
  EXPECT_TRUE(gen2_name_known("Credentials", true));
  EXPECT_FALSE(gen2_name_known("Updates", true));
}

// A give-up of an install that only reserved the machine: nothing the check does not know, until
// a stray file appears in the store folder or in the Gen2 tree.
TEST(LeftoverEntriesOnAMachine, AReservedMachineHoldsOnlyKnownNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "the installing program runs elevated";
  test::TemporaryMachine machine;
  test::ManagerProcess daemon(machine.root(), QUORVAN_SERVICE_MANAGER);
  ASSERT_TRUE(daemon.ready());
  testing::lay_down_machine_identity(machine.root());
  (void)testing::lay_down_driver_store(machine.root());
  auto taken = reserve_public_install(testing::digest(3), testing::id16(1));
  quorvan::testing::required(taken);
  const auto checked = verify_no_leftover_entries(false);
  EXPECT_TRUE(checked.ok()) << checked.error().debug() << " " << current_failure_detail();

  const std::filesystem::path quorvan = machine.root() / "ProgramData" / "Quorvan";
  for (const std::filesystem::path& stray :
       {quorvan / "Installer-Gen2" / "stray", quorvan / "Gen2" / "Boundary" / "stray.dll"}) {
    SCOPED_TRACE(stray.string());
    std::filesystem::create_directories(stray.parent_path());
    std::ofstream(stray) << "x";
    set_current_failure_detail({});
    auto refused = verify_no_leftover_entries(false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), MigrationError::Untrusted);
    EXPECT_EQ(current_failure_detail(), kLeftoverNameUnrecognised);
    std::filesystem::remove(stray);
  }
}

}  // namespace
}  // namespace quorvan::migration
