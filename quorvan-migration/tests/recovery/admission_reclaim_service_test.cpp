// The Admission Reclaim service's filtering pass on the machine's engine: the driver's admission
// objects are deleted together only when every one of them has the admission layout, and a
// refusal before the commit leaves every object as it was.

#include "quorvan_migration/recovery/admission_reclaim_service.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/model/filter_engine.hpp"
#include "platform/files/machine_root.hpp"
#include "quorvan_migration/wfp_namespaces.hpp"
#include "support/admission_layout.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

namespace wfp = platform::filtering;

// Both the layouts and the pass get this identifier, so they agree until a case changes the
// provider's data.
constexpr Id16 kInstallation = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
using testing::driver_layout;
using testing::Layout;
using testing::Left;
using testing::left_in_engine;
using testing::lay_down;
constexpr std::uint64_t kRetired = testing::kRetiredSelection;

// The default of 0 for left fits a completed pass. A refused case names the full number laid down,
// which shows that nothing was deleted.
struct Case {
  const char* name;
  std::function<void(Layout&)> change;
  std::optional<ReclaimStatus> status;  // else refused at `step`
  std::string step = {};
  std::size_t left = 0;  // admission objects left afterwards
};

TEST(AdmissionReclaimPass, OnlyObjectsOfTheAdmissionLayoutAreDeletedAndThenAllTogether) {
  // Comes to 16: one provider, one sublayer, six callouts, six filters and two contexts.
  const std::size_t all = driver_layout(kInstallation).size();
  const auto no_filters = [](Layout& l) {
    l.filters.clear();
    l.contexts.clear();
  };
  const std::vector<Case> cases = {
      {"the driver's layout", [](Layout&) {}, ReclaimStatus::reclaimed},
      {"a disabled provider", [](Layout& l) { l.provider.flags |= wfp::kProviderFlagDisabled; },
       ReclaimStatus::reclaimed},
      {"disabled and indexed filters",
       [](Layout& l) {
         for (auto& f : l.filters) f.flags |= wfp::kFilterFlagDisabled | wfp::kFilterFlagIndexed;
       },
       ReclaimStatus::reclaimed},
      {"connect filters of an earlier driver, persistent only",
       [](Layout& l) {
         // Assigned, not added, so persistent is the only flag left on each filter.
         for (auto& f : l.filters) f.flags = wfp::kFilterFlagPersistent;
       },
       ReclaimStatus::reclaimed},
      {"another installation's bare namespace",
       [&](Layout& l) {
         // With no filters or contexts, another installation's objects are still removed, and the
         // status tells that the identifier differed. The next case keeps them, so it is refused
         // with all 16 left.
         no_filters(l);
         l.provider.provider_data[0] ^= 0xFF;
       },
       ReclaimStatus::installation_mismatch},
      {"another installation's namespace with selections",
       [](Layout& l) { l.provider.provider_data[0] ^= 0xFF; }, std::nullopt, "mismatch", all},
      {"a provider with another flag", [](Layout& l) { l.provider.flags |= 0x2; }, std::nullopt,
       "shape", all},
      {"a provider of another service",
       [](Layout& l) { l.provider.service_name = "QuorvanGen2RouteServic"; }, std::nullopt,
       "shape", all},
      {"a sublayer that is not persistent", [](Layout& l) { l.sublayer.flags = 0; }, std::nullopt,
       "shape", all},
      {"a callout on another layer",
       [](Layout& l) { l.callouts[3].applicable_layer = wfp::Layer::stream_v4; }, std::nullopt,
       "shape", all},
      {"a missing callout",
       [](Layout& l) {
         // The filter at the same index goes along with the callout, so 16 - 2 = 14 objects are
         // laid down, and the refusal has to leave those 14.
         l.callouts.erase(l.callouts.begin() + 4);
         l.filters.erase(l.filters.begin() + 4);
       },
       std::nullopt, "partial", all - 2},
      {"a filter of weight 14", [](Layout& l) { l.filters[2].weight = 14; }, std::nullopt,
       "foreign", all},
      {"a filter whose context is not its key's",
       [](Layout& l) { l.filters[0].raw_context = kRetired; }, std::nullopt, "foreign", all},
      {"an inspection filter that permits while unregistered",
       [](Layout& l) { l.filters[3].flags |= wfp::kFilterFlagPermitIfCalloutUnregistered; },
       std::nullopt, "foreign", all},
      {"a context with provider data", [](Layout& l) { l.contexts[1].provider_data = {1}; },
       std::nullopt, "foreign", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TemporaryMachine machine;
    Layout layout = driver_layout(kInstallation);
    // The change comes before the layout is laid down, so the engine holds the changed objects and
    // the count afterwards is taken against the same layout.
    c.change(layout);
    lay_down(layout);
    // A fatal assertion inside lay_down returns only from lay_down, so without this check the pass
    // would run on a half-made layout. Returning here ends the whole test, not just this case.
    if (HasFatalFailure()) return;
    Observed seen;
    const ReclaimOutcome outcome = reclaim_admission_objects(kInstallation, seen);
    if (c.status) {
      // The message reads the other alternative, where std::get would throw on success; gtest
      // evaluates it only when the assertion fails.
      ASSERT_TRUE(std::holds_alternative<ReclaimStatus>(outcome))
          << std::get<ReclaimRefusal>(outcome).step;
      EXPECT_EQ(std::get<ReclaimStatus>(outcome), *c.status);
      EXPECT_EQ(seen.filters, layout.filters.size());
      EXPECT_EQ(seen.contexts, layout.contexts.size());
    } else {
      ASSERT_TRUE(std::holds_alternative<ReclaimRefusal>(outcome));
      const auto& refusal = std::get<ReclaimRefusal>(outcome);
      EXPECT_EQ(refusal.step, c.step);
      // No call failed here. The check of the objects itself refused, so there is neither an
      // operation nor a code to report.
      EXPECT_EQ(refusal.operation, "");
      EXPECT_EQ(refusal.code, 0u);
      EXPECT_FALSE(refusal.changed);
    }
    // The observations are checked after completed and refused passes alike, so the pass has to
    // fill them in even when it refuses.
    EXPECT_EQ(seen.provider_flags, layout.provider.flags);
    EXPECT_EQ(seen.sublayer_weight, 0x6000);
    // Six places are kept even in the case with only five callouts. The eight descriptors likewise
    // keep their number, with the provider first and the sixth callout last.
    ASSERT_EQ(seen.callout_flags.size(), 6u);
    ASSERT_EQ(seen.security.size(), 8u);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(seen.security[0].rfind("provider=O:BAD:", 0), 0u) << seen.security[0];
    EXPECT_EQ(seen.security[7].rfind("callout6=", 0), 0u);
    const Left left = left_in_engine(layout);
    EXPECT_EQ(left.admission, c.left);
    EXPECT_TRUE(left.unrelated);
  }
}

TEST(AdmissionReclaimPass, NothingThereIsAlreadyAbsentAndASecondPassFindsNothing) {
  test::TemporaryMachine machine;
  const Layout layout = driver_layout(kInstallation);
  lay_down(layout);
  Observed first;
  ASSERT_EQ(std::get<ReclaimStatus>(reclaim_admission_objects(kInstallation, first)),
            ReclaimStatus::reclaimed);
  // A fresh Observed, so that what it holds comes from the second pass: no provider flags at all,
  // which is not the same as flags of 0, and six empty callout places.
  Observed second;
  const ReclaimOutcome again = reclaim_admission_objects(kInstallation, second);
  ASSERT_TRUE(std::holds_alternative<ReclaimStatus>(again));
  EXPECT_EQ(std::get<ReclaimStatus>(again), ReclaimStatus::already_absent);
  EXPECT_FALSE(second.provider_flags);
  EXPECT_EQ(second.callout_flags, std::vector<std::optional<std::uint32_t>>(6));
  EXPECT_TRUE(second.security.empty());
  EXPECT_TRUE(left_in_engine(layout).unrelated);
}

TEST(AdmissionReclaimPass, ACalloutADriverHoldsIsRefusedAsRegistered) {
  test::TemporaryMachine machine;
  const Layout layout = driver_layout(kInstallation);
  lay_down(layout);
  // This second engine shares the machine's store and plays the running driver. It stays in scope
  // until the test ends, so the callout is still registered while the pass runs.
  wfp::FilterEngine driver;
  ASSERT_EQ(driver.share_machine_store(), wfp::error::kSuccess);
  ASSERT_EQ(driver.register_callout(
                admission_callout_key(3), [](wfp::NotifyType, const wfp::Filter&) { return 0u; },
                nullptr),
            wfp::error::kSuccess);
  Observed seen;
  const ReclaimOutcome outcome = reclaim_admission_objects(kInstallation, seen);
  ASSERT_TRUE(std::holds_alternative<ReclaimRefusal>(outcome));
  EXPECT_EQ(std::get<ReclaimRefusal>(outcome).step, "registered");
  // Callout keys count from 1 and the flags from index 0, so key 3 shows up at index 2.
  EXPECT_EQ(seen.callout_flags[2], wfp::kCalloutFlagPersistent | wfp::kCalloutFlagRegistered);
  EXPECT_EQ(left_in_engine(layout).admission, layout.size());
}

// A failing call names itself; before the commit nothing changed, after it the refusal says so.
TEST(AdmissionReclaimPass, AFailingCallIsNamedWithItsCodeAndWhetherTheCommitHadHappened) {
  // A failed commit still leaves all 16 objects and reports no change. The abort row differs: the
  // objects are gone and changed is true, so that abort happens after the commit, in the step that
  // verifies the result.
  const struct {
    const char* fault;
    std::uint32_t code;
    std::string step;
    bool changed;
    std::size_t left;
  } cases[] = {
      {"FwpmEngineOpen0", 5, "open", false, 16},
      {"FwpmEngineOpen0.null", 1, "open", false, 16},
      {"FwpmTransactionBegin0", 0x80320012, "begin", false, 16},
      {"FwpmCalloutGetByKey0", 0x80320035, "read", false, 16},
      {"FwpmFilterEnum0", 8, "enumerate", false, 16},
      {"FwpmProviderContextDestroyEnumHandle0", 6, "enumerate", false, 16},
      {"FwpmProviderContextDeleteByKey0", 5, "delete", false, 16},
      {"FwpmTransactionCommit0", 0x80320012, "commit", false, 16},
      {"FwpmTransactionAbort0", 0x8032000C, "verify", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    test::TemporaryMachine machine;
    const Layout layout = driver_layout(kInstallation);
    lay_down(layout);
    // Set only after the layout is laid down and cleared before the count, since both work on the
    // engine whose calls would fail.
    ASSERT_TRUE(platform::set_injected_fault(machine.root(), c.fault, c.code).ok());
    Observed seen;
    const ReclaimOutcome outcome = reclaim_admission_objects(kInstallation, seen);
    ASSERT_TRUE(platform::set_injected_fault(machine.root(), c.fault, std::nullopt).ok());
    ASSERT_TRUE(std::holds_alternative<ReclaimRefusal>(outcome));
    const auto& refusal = std::get<ReclaimRefusal>(outcome);
    EXPECT_EQ(refusal.step, c.step);
    // Drops the suffix, so FwpmEngineOpen0.null becomes FwpmEngineOpen0. Without a dot, find gives
    // npos and the whole name stays.
    const std::string call = std::string(c.fault).substr(0, std::string(c.fault).find('.'));
    EXPECT_EQ(refusal.operation, call + ".admission_reclaim");
    EXPECT_EQ(refusal.code, std::string(c.fault).ends_with(".null") ? 6u : c.code);
    EXPECT_EQ(refusal.changed, c.changed);
    EXPECT_EQ(left_in_engine(layout).admission, c.left);
  }
}

TEST(AdmissionReclaimPass, AServiceStartedWithArgumentsOrFromAnotherImageRefusesFirst) {
  test::TemporaryMachine machine;
  const Layout layout = driver_layout(kInstallation);
  lay_down(layout);
  Observed seen;
  // The number counts the service's own name too, so 2 means one extra argument and 1 means none.
  const ReclaimOutcome with_arguments = run_admission_reclaim_pass(2, seen);
  ASSERT_TRUE(std::holds_alternative<ReclaimRefusal>(with_arguments));
  EXPECT_EQ(std::get<ReclaimRefusal>(with_arguments).step, "arguments");
  // This test program is not the staged copy in the working folder.
  const ReclaimOutcome elsewhere = run_admission_reclaim_pass(1, seen);
  ASSERT_TRUE(std::holds_alternative<ReclaimRefusal>(elsewhere));
  EXPECT_EQ(std::get<ReclaimRefusal>(elsewhere).step, "image");
  // Both refusals come before anything is observed, so even the provider's flags stay unset.
  EXPECT_EQ(seen, Observed{});
  EXPECT_EQ(left_in_engine(layout).admission, layout.size());
}

// With 1066 as the exit code, Windows takes the second number as the service's own code. Here 0
// and 0 mean a completed pass whose result was written, 1066 and 1 a refusal that was written, and
// 1066 and 2 a result that was not.
TEST(AdmissionReclaimPass, AResultIsWrittenOnlyIntoTheWorkingFolderAndTheStopCodeSaysHow) {
  test::TemporaryMachine machine;
  const ReclaimOutcome refused = ReclaimRefusal{"driver", "", 0, false};
  // No working folder: nothing written.
  EXPECT_EQ(write_admission_reclaim_result(refused, {}), (ReclaimStop{1066, 2}));
  auto folder = admission_reclaim_directory();
  ASSERT_TRUE(folder.ok());
  std::filesystem::create_directories(folder.value());
  std::filesystem::permissions(folder.value(), std::filesystem::perms::owner_all);
  // A folder made otherwise than the installer makes it, without the store's descriptor, is not
  // written into either.
  EXPECT_EQ(write_admission_reclaim_result(refused, {}), (ReclaimStop{1066, 2}));
  EXPECT_FALSE(std::filesystem::exists(folder.value() / "reclaim.result"));
  // The working folder as the installer makes it, under the store's policy.
  ASSERT_TRUE(quorvan::testing::describe_machine_folders(machine.root()));
  for (const auto& made : {folder->parent_path(), folder.value()}) {
    ASSERT_TRUE(quorvan::testing::describe_as_product(made)) << made;
  }
  EXPECT_EQ(write_admission_reclaim_result(refused, {}), (ReclaimStop{1066, 1}));
  // A different result already there is never replaced.
  EXPECT_EQ(write_admission_reclaim_result(ReclaimStatus::reclaimed, {}), (ReclaimStop{1066, 2}));
  // The refusal written above has to go first, since it differs from the result that follows.
  std::filesystem::remove(folder.value() / "reclaim.result");
  EXPECT_EQ(write_admission_reclaim_result(ReclaimStatus::reclaimed, {}), (ReclaimStop{0, 0}));
  auto read = read_admission_reclaim_result();
  ASSERT_TRUE(read.ok());
  EXPECT_NE(read->find("\"status\":\"reclaimed\""), std::string::npos);
}

}  // namespace
}  // namespace quorvan::migration
