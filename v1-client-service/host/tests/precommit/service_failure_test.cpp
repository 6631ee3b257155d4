/*
 * Checks, on hand-built error chains, how a failure gets its stage, its Windows exit code and its
 * line of text. wrap_service_failure puts a HostFailure around a chain, and the exit code and text
 * tests start from what it returns. Failures with a RoutePrecommit tag take a second path: they
 * are classified, normalized and wrapped under stage 32, where the exit code is built from the
 * tag's stage and not from 32. Most tests run a table of cases and print the case's name when it
 * fails. The errors are built in memory, so no service or device is needed.
 */
#include "service_failure.hpp"

#include <gtest/gtest.h>

namespace quorvan::v1_client_service {
namespace {

// An error whose Windows code is given directly, so a case can tell a code found in the chain from
// a missing one.
ServiceError os_error(std::uint32_t code) {
  return ServiceError::of(IoError::windows(code));
}

// A MigrationError as the outer error, with the optional source as the next link below it in the
// chain.
ServiceError migration(MigrationError m, std::optional<ServiceError> source = std::nullopt) {
  return ServiceError::of(std::move(m), std::move(source));
}

// Returns a reference into e, so e must outlive the use of the result. Without a HostFailure it
// refers to the static default, which keeps the reference valid and makes the comparison fail
// instead of crashing on a null pointer.
const Failure& origin_of(const ServiceError& e) {
  static const Failure none{};
  auto* host = e.find<HostFailure>();
  return host ? host->origin() : none;
}

// A Windows code or an NTSTATUS in the chain makes the kind Native, and a chain with neither gives
// Refused. An NTSTATUS alone leaves native_code empty: it is kept in its own field and is not
// passed off as a Windows code.
TEST(WrapServiceFailure, TakesCodeOperationAndStatusFromTheChain) {
  struct Case {
    const char* what;
    ServiceError error;
    std::uint32_t stage;
    Failure want;
  };
  // Wrapped once under stage 33. The first case wraps it again with 42 and still expects 33, so an
  // outer handler can wrap without hiding where the failure began.
  auto existing = wrap_service_failure(33, ServiceError::message("config"));
  const Case cases[] = {
      {"already a service failure keeps its stage", existing, 42,
       Failure{33, FailureKind::Refused, std::nullopt}},
      {"context over an os error", os_error(5).context("opening"), 34,
       Failure{34, FailureKind::Native, 5}},
      {"no code and no status", ServiceError::message("plain"), 35,
       Failure{35, FailureKind::Refused, std::nullopt}},
      {"ntstatus only", ServiceError::of(IoError::native({"NtOpen", 0xC0000034})), 32,
       Failure{32, FailureKind::Native, std::nullopt}},
      {"precommit code when no os error",
       migration(MigrationError::native("RoutePrecommit.Sample", 87)), 32,
       Failure{32, FailureKind::Native, 87}},
  };
  for (const auto& c : cases) {
    auto wrapped = wrap_service_failure(c.stage, c.error);
    EXPECT_EQ(origin_of(wrapped), c.want) << c.what;
  }
  // The bootstrap operation comes from a context attached above the OS error, not from the stage
  // number.
  auto with_context = wrap_service_failure(
      32, os_error(2).with_context(BootstrapOperationContext(BootstrapOperation::DeviceOpen)));
  ASSERT_NE(with_context.find<HostFailure>(), nullptr);
  EXPECT_EQ(with_context.find<HostFailure>()->operation(), BootstrapOperation::DeviceOpen);
  // The status lies below a text context, so it has to be searched for along the chain; looking at
  // the outermost error would miss it.
  auto with_status = wrap_service_failure(
      32, ServiceError::of(IoError::native({"NtOpen", 0xC0000034})).context("x"));
  EXPECT_EQ(with_status.find<HostFailure>()->ntstatus(), (NativeStatus{"NtOpen", 0xC0000034}));
}

// Covers the four ways two optional failures combine. The earlier one decides stage and exit code,
// and the later one is carried along as a StatusPublicationFailure.
TEST(CombineServiceFailures, KeepsTheEarlierFailureFirst) {
  auto first = wrap_service_failure(35, ServiceError::message("run"));
  auto second = wrap_service_failure(41, os_error(6));
  // With no earlier failure the second is handed back as it is: stage 41 and no
  // StatusPublicationFailure around it.
  auto only_second = combine_service_failures(std::nullopt, second);
  ASSERT_TRUE(only_second.has_value());
  EXPECT_EQ(only_second->find<StatusPublicationFailure>(), nullptr);
  EXPECT_EQ(origin_of(*only_second).stage, 41u);
  EXPECT_FALSE(combine_service_failures(std::nullopt, std::nullopt).has_value());

  auto joined = combine_service_failures(first, second);
  ASSERT_TRUE(joined.has_value());
  auto* publication = joined->find<StatusPublicationFailure>();
  ASSERT_NE(publication, nullptr);
  // Both failures stay readable in the joined error: 41 with code 6 through the publication
  // failure, 35 through the HostFailure.
  EXPECT_EQ(publication->origin(), (Failure{41, FailureKind::Native, 6}));
  EXPECT_EQ(origin_of(*joined).stage, 35u);
  // 0x47320000 plus stage 35 (0x23) gives 0x47320023, so the later stage 41 does not reach the
  // exit code.
  EXPECT_EQ(service_exit_code(*joined), 0x47320023u);

  // A later failure that was never wrapped has no stage of its own and is recorded as 42, Refused.
  auto plain_second = combine_service_failures(first, ServiceError::message("later"));
  EXPECT_EQ(plain_second->find<StatusPublicationFailure>()->origin(),
            (Failure{42, FailureKind::Refused, std::nullopt}));
}

// The exit code has two forms. The usual one is 0x47320000 plus the stage, so 36 (0x24) gives
// 0x47320024, and an error without a HostFailure counts as stage 42 (0x2A). Under stage 32 a
// failure with a known precommit tag gives 0x47A0 plus the tag's stage in the upper half and the
// low 16 bits of its code in the lower half.
TEST(ServiceExitCode, EncodesStageOrPrecommitStage) {
  struct Case {
    const char* what;
    ServiceError error;
    std::uint32_t want;
  };
  // Tag stage 4 with code 5: 0x47A40005 when wrapped under 32, but plain 0x47320021 under 33,
  // because the precommit form belongs to stage 32 alone.
  auto device_open = [] {
    return migration(MigrationError::native("RoutePrecommit.DeviceOpen", 5));
  };
  // Serve has tag stage 10 (0xA), so code 0x12345 becomes 0x47AA2345; without the cut the code's
  // upper bits would spill into the stage digits. A tag with no stage, or no precommit failure at
  // all, falls back to 0x47320020.
  const Case cases[] = {
      {"stage 36", wrap_service_failure(36, ServiceError::message("x")), 0x47320024},
      {"not a service failure", ServiceError::message("x"), 0x4732002A},
      {"precommit under stage 32", wrap_service_failure(32, device_open()), 0x47A40005},
      {"precommit under stage 33", wrap_service_failure(33, device_open()), 0x47320021},
      {"code cut to 16 bits",
       wrap_service_failure(32, migration(MigrationError::native("RoutePrecommit.Serve", 0x12345))),
       0x47AA2345},
      {"same failure under 33",
       wrap_service_failure(33, migration(MigrationError::native("RoutePrecommit.Serve", 0x12345))),
       0x47320021},
      {"tag without a stage",
       wrap_service_failure(32, migration(MigrationError::native("Other", 5))), 0x47320020},
      {"stage 32 without a precommit failure",
       wrap_service_failure(
           32, ServiceError::message("outer").context("x").with_context(TextError("y")))
           .context("z"),
       0x47320020},
  };
  for (const auto& c : cases) EXPECT_EQ(service_exit_code(c.error), c.want) << c.what;
  // The precommit failure sits below another error here and must still be found.
  auto deep = wrap_service_failure(32, ServiceError::of(TextError("outer"), device_open()));
  EXPECT_EQ(service_exit_code(deep), 0x47A40005u);
}

// A tag must match in full and in case: an added character or lower case gives 0, the value for no
// stage. Real stages therefore start at 1.
TEST(PrecommitStageNumber, ComparesExactBytes) {
  const std::pair<const char*, int> cases[] = {
      {"RoutePrecommit.CurrentExecutable", 1},
      {"RoutePrecommit.DeviceOpen", 4},
      {"RoutePrecommit.RecoveryImage", 7},
      {"RoutePrecommit.Serve", 10},
      {"RoutePrecommit.WorkerJoin", 11},
      {"RoutePrecommit.Serve!", 0},
      {"routeprecommit.serve", 0},
      {"", 0},
  };
  for (auto [tag, stage] : cases) EXPECT_EQ(route_precommit_stage_number(tag), stage) << tag;
}

// The operation in the context picks the tag, and the Windows code below it becomes the code, or 0
// when there is no I/O error. Without a context, or with an operation that has no mapping, the
// result is Evidence with code 0, even over OS error 5.
TEST(ClassifyPrecommitFailure, MapsTheBootstrapOperation) {
  using V = MigrationError::Variant;
  struct Case {
    const char* what;
    ServiceError error;
    V variant;
    const char* tag;
    std::uint32_t code;
  };
  auto ctx = [](BootstrapOperation op, ServiceError e) {
    return e.with_context(BootstrapOperationContext(op));
  };
  // Worker join is the case to watch: RoutePrecommit.WorkerJoin is a known tag with stage 11, yet
  // the operation WorkerJoin still classifies as Evidence.
  const Case cases[] = {
      {"application id over os error 5", ctx(BootstrapOperation::WfpApplicationId, os_error(5)),
       V::Native, "RoutePrecommit.ApplicationId", 5},
      {"no io error", ctx(BootstrapOperation::WfpApplicationId, ServiceError::message("x")),
       V::Native, "RoutePrecommit.ApplicationId", 0},
      {"device open", ctx(BootstrapOperation::DeviceOpen, os_error(2)), V::Native,
       "RoutePrecommit.DeviceOpen", 2},
      {"no context", os_error(5), V::Evidence, "", 0},
      {"public contract", ctx(BootstrapOperation::PublicContract, os_error(5)), V::Evidence, "", 0},
      {"worker join", ctx(BootstrapOperation::WorkerJoin, os_error(5)), V::Evidence, "", 0},
  };
  for (const auto& c : cases) {
    auto m = classify_precommit_failure(c.error);
    EXPECT_EQ(m.variant(), c.variant) << c.what;
    EXPECT_EQ(m.text(), c.tag) << c.what;
    EXPECT_EQ(m.code(), c.code) << c.what;
  }
}

// A cause is attached only if it tells the same story as the outcome. Both causes name DeviceOpen,
// but the outcome has code 2, so the cause with code 3 is left out.
TEST(PrecommitServiceFailure, KeepsOnlyAMatchingCause) {
  auto outcome = MigrationError::native("RoutePrecommit.DeviceOpen", 2);
  auto cause = [](std::uint32_t code) {
    return os_error(code).with_context(BootstrapOperationContext(BootstrapOperation::DeviceOpen));
  };
  auto kept = precommit_service_failure(outcome, cause(2));
  auto dropped = precommit_service_failure(outcome, cause(3));
  ASSERT_NE(kept.find<HostFailure>(), nullptr);
  EXPECT_EQ(kept.find<HostFailure>()->origin(), (Failure{32, FailureKind::Native, 2}));
  EXPECT_EQ(kept.causes().size(), 3u);  // the precommit failure, the context, the os error
  // Only the precommit failure remains below the HostFailure; the context and the OS error went
  // with the rejected cause.
  EXPECT_EQ(dropped.causes().size(), 1u);
  EXPECT_EQ(service_exit_code(kept), 0x47A40002u);
}

// After normalizing, a failure is Native and has a tag with a stage, which the 0x47A0 exit code
// form depends on.
TEST(NormalizePrecommitFailure, GivesEveryFailureAStage) {
  using V = MigrationError::Variant;
  struct Case {
    MigrationError in;
    const char* tag;
    std::uint32_t code;
  };
  // Variants without a code of their own become Serve with a marked code from 0xE000 upwards, for
  // example 0xE007 for Evidence. A native failure with an unknown tag also becomes Serve and its
  // code is cut to 16 bits, 0x12345 to 0x2345. One with a known tag passes through with its full
  // code.
  const Case cases[] = {
      {MigrationError::plain(V::Evidence), "RoutePrecommit.Serve", 0xE007},
      {MigrationError::plain(V::UnsupportedOrigin), "RoutePrecommit.Serve", 0xE000},
      {MigrationError::contract_absent("t"), "RoutePrecommit.Serve", 0xE011},
      {MigrationError::native("Elsewhere", 0x12345), "RoutePrecommit.Serve", 0x2345},
      {MigrationError::native("RoutePrecommit.Sample", 0x12345), "RoutePrecommit.Sample", 0x12345},
  };
  for (const auto& c : cases) {
    auto out = normalize_precommit_failure(c.in);
    EXPECT_TRUE(out.is_native());
    EXPECT_EQ(out.text(), c.tag) << c.in.debug();
    EXPECT_EQ(out.code(), c.code) << c.in.debug();
  }
  // The opposite direction to route_precommit_stage_number: number 8 yields the tag. An I/O error
  // without a Windows code gives 0.
  EXPECT_EQ(precommit_native_failure(8, IoError::windows(5)).text(), "RoutePrecommit.Sample");
  EXPECT_EQ(precommit_native_failure(9, IoError::other("x")).code(), 0u);
}

// Marked codes such as 0xE001 are made up by the service, so they must not be reported as Windows
// errors. The search goes on down the chain to the next usable code.
TEST(FailureNativeCode, SkipsMarkedCodes) {
  struct Case {
    const char* what;
    ServiceError error;
    std::optional<std::uint32_t> want;
  };
  // Two linked failures, outer first, so the expected number shows which of them supplied the
  // code.
  auto chain = [](MigrationError outer, MigrationError inner) {
    return migration(std::move(outer), migration(std::move(inner)));
  };
  // Marking counts only under a tag with a stage: 0xE001 is skipped for DeviceOpen but taken for
  // X. For RecoveryImage, 0x10000 is skipped as well while 5 is taken.
  const Case cases[] = {
      {"marked code skipped",
       chain(MigrationError::native("RoutePrecommit.DeviceOpen", 0xE001),
             MigrationError::native("RoutePrecommit.Sample", 9)),
       9},
      {"large recovery image code skipped",
       chain(MigrationError::native("RoutePrecommit.RecoveryImage", 0x10000),
             MigrationError::native("X", 4)),
       4},
      {"small recovery image code taken",
       chain(MigrationError::native("RoutePrecommit.RecoveryImage", 5),
             MigrationError::native("X", 4)),
       5},
      {"unstaged tag keeps a marked code",
       chain(MigrationError::native("X", 0xE001), MigrationError::native("Y", 4)), 0xE001},
      {"other variants passed over",
       chain(MigrationError::plain(MigrationError::Variant::Binding),
             MigrationError::native("Y", 4)),
       4},
      {"none", ServiceError::message("x"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_native_code(c.error), c.want) << c.what;
}

TEST(ChainClassifiers, RecogniseTheirKindsAnywhere) {
  // Puts the wanted error under a text error and a context, so a classifier that looked only at
  // the outermost error would fail.
  auto deep = [](ServiceError inner) {
    return ServiceError::of(TextError("outer"), std::move(inner)).context("ctx");
  };
  EXPECT_TRUE(error_chain_matches_known_kind(deep(ServiceError::of(PreviousOwnerRetiring()))));
  EXPECT_TRUE(error_chain_matches_known_kind(deep(ServiceError::of(BarrierPending("1")))));
  EXPECT_FALSE(error_chain_matches_known_kind(deep(ServiceError::of(NoSession()))));
  EXPECT_EQ(classify_session_failure(deep(ServiceError::of(NoSession()))), 3);
  EXPECT_EQ(classify_session_failure(deep(ServiceError::of(EnrollmentPending()))), 2);
  // Both kinds are in this chain, with NoSession outermost, and its answer 3 wins over 2. A chain
  // with neither gives 255.
  EXPECT_EQ(classify_session_failure(
                ServiceError::of(NoSession(), ServiceError::of(EnrollmentPending()))),
            3);
  EXPECT_EQ(classify_session_failure(deep(ServiceError::message("x"))), 255);
}

// Compares whole lines, so a change to field order, spacing or a stage name fails here. The
// scm_code is the exit code in decimal: 1194459178 is 0x4732002A, stage 42, and 1201930245 is
// 0x47A40005.
TEST(ServiceFailureText, ListsEveryField) {
  struct Case {
    const char* what;
    ServiceError error;
    const char* want;
  };
  auto precommit = wrap_service_failure(
      32, ServiceError::of(MigrationError::native("RoutePrecommit.DeviceOpen", 5))
              .with_context(BootstrapOperationContext(BootstrapOperation::DeviceOpen)));
  // The run_exit field is appended only for RunExit and EpochPoisoned; the other fields are
  // printed in each case, with None when absent. An unwrapped error is shown as HostRun, in line
  // with its exit code.
  const Case cases[] = {
      {"no service failure", ServiceError::message("fixed normal service arguments"),
       "Gen2 service failure stage=HostRun kind=Refused native=None scm_code=1194459178 "
       "operation=None ntstatus=None installation=None pid=77 status_publication_failure=None"},
      {"run exit", wrap_service_failure(42, ServiceError::of(RunExit("completion_observer_ended"))),
       "Gen2 service failure stage=HostRun kind=Refused native=None scm_code=1194459178 "
       "operation=None ntstatus=None installation=None pid=77 status_publication_failure=None "
       "run_exit=completion_observer_ended"},
      {"epoch poisoned", wrap_service_failure(42, ServiceError::of(EpochPoisoned())),
       "Gen2 service failure stage=HostRun kind=Refused native=None scm_code=1194459178 "
       "operation=None ntstatus=None installation=None pid=77 status_publication_failure=None "
       "run_exit=native_epoch_poisoned"},
      {"precommit", precommit,
       "Gen2 service failure stage=HostInstallation kind=Native native=Some(5) scm_code=1201930245 "
       "operation=Some(DeviceOpen) ntstatus=None installation=Some(Native { operation: "
       "\"RoutePrecommit.DeviceOpen\", code: 5 }) pid=77 status_publication_failure=None"},
      {"ntstatus",
       wrap_service_failure(33, ServiceError::of(IoError::native({"NtOpen", 3221225524}))),
       "Gen2 service failure stage=HostConfiguration kind=Native native=None scm_code=1194459169 "
       "operation=None ntstatus=Some(NativeStatus { operation: \"NtOpen\", ntstatus: 3221225524 }) "
       "installation=None pid=77 status_publication_failure=None"},
      // The request pipe's own error keeps its Windows code through the stage failure.
      {"host pipe",
       wrap_service_failure(stage::kHostPipe,
                            ServiceError::of(platform::IoError::windows(5))),
       "Gen2 service failure stage=HostPipe kind=Native native=Some(5) scm_code=1194459170 "
       "operation=None ntstatus=None installation=None pid=77 status_publication_failure=None"},
      {"status publication",
       *combine_service_failures(wrap_service_failure(42, ServiceError::message("run")),
                                 wrap_service_failure(41, os_error(5))),
       "Gen2 service failure stage=HostRun kind=Refused native=None scm_code=1194459178 "
       "operation=None ntstatus=None installation=None pid=77 status_publication_failure=Some("
       "StatusPublicationFailure { origin: Failure { stage: HostFinalStatus, kind: Native, "
       "native_code: Some(5) }, failure: HostFailure { origin: Failure { stage: HostFinalStatus, "
       "kind: Native, native_code: Some(5) }, operation: None, ntstatus: None, source: Os { code: "
       "5, message: \"Access is denied.\" } } })"},
  };
  // The process id is passed in as 77, which keeps the expected text the same from run to run.
  for (const auto& c : cases) EXPECT_EQ(format_service_failure_text(c.error, 77), c.want) << c.what;
}

}  // namespace
}  // namespace quorvan::v1_client_service
