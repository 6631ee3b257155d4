// The installation withdrawal watch: which store failures it tolerates and for how long, when it
// checks, and that a store changed on disk ends the run at the installation stage.
#include "host_withdrawal_watch.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "quorvan_migration/store/store_snapshot.hpp"
#include "service_failure.hpp"
#include "testing/processes/run_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
using Check = base::Result<void, MigrationError>;
// Fixed base for the times handed to the debounce and the watch. Both take the time as an
// argument, so the tests step through whole seconds without sleeping.
const auto kStart = base::Clock::time_point{} + 1h;

Check ok() { return {}; }
Check failed(MigrationError error) { return base::fail(std::move(error)); }

TEST(StoreDebounce, TransientFailuresAreToleratedForTwoWholeSecondsAndAtLeastTwoChecks) {
  struct Step {
    std::chrono::milliseconds at;
    Check checked;
    std::optional<StoreCheck> judged;  // none: the failure is returned
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Native codes 32 and 33, and the Persistence error used in the third case, are failures that
  // get a span of tolerance. Native code 5 and Binding are returned on first sight.
  const auto sharing = MigrationError::native("Store.Read", 32);
  const auto lock = MigrationError::native("Store.Read", 33);
  // A run of failures ends once two whole seconds have passed since its first one and at least two
  // were tolerated before. After failures at 0, 1000 and 1999 ms, the one at 2000 ms is returned.
  // After 0 ms alone, the one at 5000 ms is only the second and still passes, so 5250 ms is the
  // first returned. A pass forgets the span: with a pass at 1750 ms, a failure at 3250 ms is
  // measured from 2500 ms.
  const Case cases[] = {
      {"a pass resets nothing to tolerate", {{0ms, ok(), StoreCheck::passed}}},
      {"sharing violations for one second",
       {{0ms, failed(sharing), StoreCheck::tolerated},
        {250ms, failed(sharing), StoreCheck::tolerated},
        {500ms, failed(sharing), StoreCheck::tolerated},
        {750ms, failed(sharing), StoreCheck::tolerated},
        {1000ms, failed(sharing), StoreCheck::tolerated}}},
      {"the first failure at two whole seconds ends it",
       {{0ms, failed(lock), StoreCheck::tolerated},
        {1000ms, failed(MigrationError::Persistence), StoreCheck::tolerated},
        {1999ms, failed(lock), StoreCheck::tolerated},
        {2000ms, failed(lock), std::nullopt}}},
      {"two failures are tolerated however long apart",
       {{0ms, failed(sharing), StoreCheck::tolerated},
        {5000ms, failed(sharing), StoreCheck::tolerated},
        {5250ms, failed(sharing), std::nullopt}}},
      {"a pass starts the span again",
       {{0ms, failed(sharing), StoreCheck::tolerated},
        {1500ms, failed(sharing), StoreCheck::tolerated},
        {1750ms, ok(), StoreCheck::passed},
        {2500ms, failed(sharing), StoreCheck::tolerated},
        {3000ms, failed(sharing), StoreCheck::tolerated},
        {3250ms, failed(sharing), StoreCheck::tolerated}}},
      {"another native code ends it at once",
       {{0ms, failed(MigrationError::native("Store.Read", 5)), std::nullopt}}},
      {"a changed file ends it at once", {{0ms, failed(MigrationError::Binding), std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One state for all steps of a case, since each answer depends on the failures before it, and
    // a new one per case so that no span carries over.
    StoreDebounce state;
    for (const auto& step : c.steps) {
      auto judged = debounce_store_failure(state, step.checked, kStart + step.at);
      if (step.judged) {
        ASSERT_TRUE(judged.ok()) << step.at.count();
        EXPECT_EQ(judged.value(), *step.judged) << step.at.count();
      } else {
        ASSERT_FALSE(judged.ok()) << step.at.count();
        EXPECT_EQ(judged.error(), step.checked.error());
      }
    }
  }
}

TEST(InstallationWithdrawalWatch, ChecksOnePeriodApartAndEndsWithTheInstallationStage) {
  std::vector<Check> answers{ok(), failed(MigrationError::native("Store.Read", 32)),
                             failed(MigrationError::Untrusted)};
  std::size_t checks = 0;
  // The answers are read with at(), so a fourth check would throw as well as show in the count.
  InstallationWithdrawalWatch watch([&] { return answers.at(checks++); }, kStart);
  // The first check is due one period of 250 ms after the start, not at the start itself.
  EXPECT_FALSE(watch.poll(kStart + 249ms));
  EXPECT_EQ(checks, 0u);
  EXPECT_FALSE(watch.poll(kStart + 250ms));  // passes
  EXPECT_EQ(checks, 1u);
  EXPECT_FALSE(watch.poll(kStart + 499ms));
  EXPECT_EQ(checks, 1u);
  EXPECT_FALSE(watch.poll(kStart + 600ms));  // tolerated
  // The next check is counted from the poll that made the last one: 600 + 250 = 850 ms, not from
  // the 500 ms at which that one fell due.
  EXPECT_EQ(watch.next_check(), kStart + 850ms);
  auto ended = watch.poll(kStart + 850ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(checks, 3u);
  EXPECT_EQ(service_exit_code(*ended), 0x47320020u);
  // An ended watch stays ended and checks no more.
  auto again = watch.poll(kStart + 10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->display(), ended->display());
  EXPECT_EQ(checks, 3u);
}

// Runs the install layout program and returns its result, zero on success. A TemporaryMachine has
// to be alive first, so that the store is laid out in the root from which it is then opened.
int lay_out() {
  return test::run_program(QUORVAN_INSTALL_LAYOUT);
}

TEST(InstallationWithdrawalWatch, AStoreFileChangedOnDiskEndsTheRun) {
  test::TemporaryMachine machine;
  ASSERT_EQ(lay_out(), 0);
  auto snapshot = migration::open_protected_install_store();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().debug();
  InstallationWithdrawalWatch watch(
      [&] { return migration::verify_store_file_identities(snapshot.value()); }, kStart);
  EXPECT_FALSE(watch.poll(kStart + 250ms));
  {
    // The inner block closes the stream, so the appended byte is written out before the next poll;
    // with the stream still open it could sit in its buffer and the check would see an unchanged
    // file.
    std::ofstream anchor(snapshot.value().directory().path() / migration::kAnchorFile,
                         std::ios::binary | std::ios::app);
    anchor << ' ';
  }
  auto ended = watch.poll(kStart + 500ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(service_exit_code(*ended), 0x47320020u);
}

}  // namespace
}  // namespace quorvan::v1_client_service
