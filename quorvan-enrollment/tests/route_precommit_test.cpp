// The installing side of a precommit run against a scripted route service under the service
// manager: how a failed start and the finish are settled from the route service's exit, the
// stage each leaves on the thread, and the reading of exit codes and sample replies.

#include "quorvan_enrollment/recovery/route_precommit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include "platform/model/service_api.hpp"
#include "platform/model/service_manager.hpp"
#include "quorvan_migration/plan/guarded_steps.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/operations/precommit_outcome.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/ids.hpp"
#include "testing/wire/native_precommit_record.hpp"
#include "testing/required.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace m = quorvan::migration;
namespace ev = migration::evidence;
using Variant = MigrationError::Variant;
using Bytes = std::vector<std::uint8_t>;

const MigrationError kPending = MigrationError::plain(Variant::PendingOperation);

TEST(RouteServiceExit, DecodesToTheStageItNames) {
  struct Case {
    std::uint32_t win32, specific;
    m::DecodedExit decoded;
  };
  const Case cases[] = {
      {0, 0, {true, 0, 0}},
      {0, 5, {false, 33, 0}},
      {0, 0x473200FF, {false, 33, 0}},
      {1066, 0x47320001, {false, 32, 1}},
      {1066, 0x473200FF, {false, 32, 0xFF}},
      {1066, 0x47320000, {false, 33, 1066}},
      {1066, 0x47A70012, {false, 7, 0x12}},
      {1066, 0x47A1FFFF, {false, 1, 0xFFFF}},
      {1066, 0x47AB0001, {false, 11, 1}},
      {1066, 0x47A00012, {false, 33, 1066}},
      {1066, 0x47AC0012, {false, 33, 1066}},
      {1066, 0x47AF0012, {false, 33, 1066}},
      {1066, 0x47B10012, {false, 33, 1066}},
      {1067, 0, {false, 33, 1067}},
      {0x12345, 7, {false, 33, 0x2345}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m::decode_route_service_exit(c.win32, c.specific), c.decoded)
        << c.win32 << " " << std::hex << c.specific;
  }
  EXPECT_EQ(m::migration_error_code(MigrationError::native("StartServiceW.precommit", 0x10422)),
            0x0422u);
  EXPECT_EQ(m::migration_error_code(MigrationError::Untrusted), 0xE002u);
  EXPECT_EQ(m::migration_error_code(kPending), 0xE004u);
  EXPECT_EQ(m::migration_error_code(MigrationError::Binding), 0xE006u);
  EXPECT_EQ(m::migration_error_code(MigrationError::Evidence), 0xE007u);
}

TEST(PrecommitObservation, OnlyOneObservationOfSchemaOneIsRead) {
  auto reply = [](const char* schema, const char* tail) {
    std::string text = std::string("{\"schema\":") + schema + ",\"sample\":[";
    for (int i = 0; i < 384; ++i) text += i ? ",0" : "0";
    text += "],\"policy\":[";
    for (int i = 0; i < 288; ++i) text += i ? ",0" : "0";
    text += std::string("]}") + tail;
    return Bytes(text.begin(), text.end());
  };
  const m::Id16 installation{};
  const PolicyImage image{10, {}};
  for (const Bytes& bad : {reply("2", ""), reply("1", " x"), reply("1", "{}"), Bytes(4097, ' ')}) {
    auto result = verify_precommit_observation(bad, installation, image);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), MigrationError::Evidence);
  }
  // Whitespace after the record is allowed: the all-zero sample is then refused by the record
  // reader itself.
  auto spaced = verify_precommit_observation(reply("1", " \r\n\t"), installation, image);
  ASSERT_FALSE(spaced.ok());
  EXPECT_EQ(spaced.error(), m::parse_native_precommit_record(Bytes(384, 0)).error());
}

// The driver's record is taken only with a policy answered for this installation and the
// recovery program's image, acknowledged by the record's own two ids.
TEST(PrecommitObservation, ThePolicyMustNameTheInstallationAndTheRecoveryProgramImage) {
  auto reply = [](const Bytes& policy) {
    std::string text = "{\"schema\":1,\"sample\":[";
    const Bytes sample = testing::complete_handoff_precommit_record();
    for (std::size_t i = 0; i < sample.size(); ++i)
      text += (i ? "," : "") + std::to_string(sample[i]);
    text += "],\"policy\":[";
    for (std::size_t i = 0; i < policy.size(); ++i)
      text += (i ? "," : "") + std::to_string(policy[i]);
    text += "]}";
    return Bytes(text.begin(), text.end());
  };
  m::Id16 installation{};
  installation.fill(0x33);
  m::Digest32 recovery_image{};
  recovery_image.fill(0x44);
  m::Digest32 service_image{};
  service_image.fill(0x55);
  const PolicyImage image{4'096, recovery_image};
  const auto first = testing::id16(testing::kPrecommitBindingId);
  const auto second = testing::id16(testing::kPrecommitSecondId);
  auto accepted = verify_precommit_observation(
      reply(testing::installation_policy_record(installation, 4'096, recovery_image, first, second)),
      installation, image);
  ASSERT_TRUE(accepted.ok()) << accepted.error().debug();
  EXPECT_EQ(accepted->binding_id, first);

  m::Id16 other_installation = installation;
  other_installation[0] ^= 1;
  const struct {
    const char* what;
    Bytes policy;
  } refused[] = {
      {"the route service's image",
       testing::installation_policy_record(installation, 4'096, service_image, first, second)},
      {"another size",
       testing::installation_policy_record(installation, 4'097, recovery_image, first, second)},
      {"another installation", testing::installation_policy_record(other_installation, 4'096,
                                                                   recovery_image, first, second)},
      {"the ids swapped",
       testing::installation_policy_record(installation, 4'096, recovery_image, second, first)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto result = verify_precommit_observation(reply(c.policy), installation, image);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), MigrationError::Evidence);
  }
}

using testing::id16;

class RoutePrecommit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the installing program runs elevated";
    ASSERT_TRUE(daemon_.ready());
    auto boundary = m::gen2_boundary_dir();
    ASSERT_TRUE(boundary.ok());
    std::filesystem::create_directories(boundary.value());
    // A copy, not a link: the client's image path must be the installed program's.
    const auto program = boundary.value() / "QuorvanGen2RouteService.exe";
    std::filesystem::copy_file(QUORVAN_PRECOMMIT_ROUTE_SERVICE, program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    // The product's folder, laid down plainly with it, as its installer made it.
    ASSERT_TRUE(quorvan::testing::describe_machine_folders(machine_.root()));
    // The driver the route service depends on, loaded.
    {
      auto scm = platform::ServiceManagerClient::open();
      ASSERT_TRUE(scm.ok());
      ASSERT_TRUE(test::run_standin_driver(scm.value(), QUORVAN_TEST_SERVICE));
    }
    auto manager = m::open_service_manager();
    ASSERT_TRUE(manager.ok());
    ASSERT_TRUE(m::ensure_runtime_service(manager.value(), m::kRouteServiceKind).ok());
    manager_.emplace(std::move(manager.value()));

    m::Journal genesis;
    genesis.schema = 1;
    genesis.transaction = id16(1);
    genesis.sequence = 1;
    genesis.boot = id16(2);
    genesis.phase = m::JournalPhase::quiesce;
    genesis.origin = m::JournalOrigin::fresh;
    genesis.candidate.fill(3);
    auto store = m::bootstrap_install_store(id16(200), genesis);
    ASSERT_TRUE(store.ok());
    store_.emplace(std::move(store.value()));
    for (const m::JournalEvidence& step :
         {m::JournalEvidence(ev::Quiesced{{true, true, true, true, true}}),
          m::JournalEvidence(ev::DriverInstalled{true, false})}) {
      const m::Journal current = store_->slots().ledger.tail;
      auto next = m::advance_install_journal(current, m::binding_of(current), step);
      ASSERT_TRUE(next.ok());
      ASSERT_TRUE(m::check_journal_successor(*store_, current, *next).ok());
    }
    m::current_failure_code() = {};
  }

  void script(const std::string& text) {
    std::ofstream(machine_.root() / "precommit-route-service.script") << text;
  }

  // The start's exchange up to the lease's answer, as the start runs it.
  base::Result<void, MigrationError> exchange(m::PrecommitLease& lease,
                                              const platform::ServiceHandle& service) {
    const auto arguments = m::precommit_service_arguments(lease.record());
    if (!platform::ServiceApi::start(service, {arguments.begin(), arguments.end()}).ok()) {
      return base::fail(MigrationError::Persistence);
    }
    auto image = m::installed_route_service_image();
    if (!image.ok()) return base::fail(image.error());
    auto client = m::accept_route_service(lease, service, image.value());
    if (!client.ok()) return base::fail(client.error());
    return m::prove_precommit_lease(lease);
  }

  // A stopped run's process is gone before the next run starts.
  void await_process_gone() {
    auto client = platform::ServiceManagerClient::open();
    ASSERT_TRUE(client.ok());
    auto gone = client->wait_for_state(m::kRouteServiceName, platform::service::kRunning,
                                       std::chrono::seconds(30));
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().code, platform::win32::kServiceNotActive);
  }

  platform::ServiceHandle route_service() {
    auto service = m::open_runtime_service_for_kind(*manager_, m::kRouteServiceKind);
    quorvan::testing::required(service);
    return std::move(service.value());
  }

  test::TemporaryMachine machine_;
  test::ManagerProcess daemon_{machine_.root(), QUORVAN_SERVICE_MANAGER};
  std::optional<platform::ScManagerHandle> manager_;
  std::optional<m::ProtectedInstallStore> store_;
};

TEST_F(RoutePrecommit, AFailedStartIsRecordedAtTheStageTheExitNamesOnlyForALostExchange) {
  struct Case {
    const char* script;
    MigrationError exchange_error;
    m::CurrentFailure record;
  };
  const Case cases[] = {
      // The run lost its server: its own exit names the stage.
      {"digest none\nexit 1066 1202126866\n", kPending, {1, 7, 0x12}},
      // A refused answer: the exchange's own code, whatever the exit says.
      {"digest wrong\nexit 1066 1202126866\n", MigrationError::Binding, {1, 35, 0xE006}},
      {"digest short\nexit 0 0\n", MigrationError::Binding, {1, 35, 0xE006}},
      // A lost exchange with a clean exit.
      {"digest none\nexit 0 0\n", kPending, {1, 35, 0xE004}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    script(c.script);
    m::current_failure_code() = {};
    auto service = route_service();
    std::optional<m::PrecommitLease> lease;
    {
      auto opened = m::open_precommit_lease(*store_);
      ASSERT_TRUE(opened.ok()) << opened.error().debug();
      lease.emplace(std::move(opened.value()));
    }
    auto exchanged = exchange(*lease, service);
    ASSERT_FALSE(exchanged.ok());
    EXPECT_EQ(exchanged.error(), c.exchange_error) << exchanged.error().debug();
    lease.reset();
    EXPECT_EQ(m::settle_failed_precommit_start(service, exchanged.error()), kPending);
    EXPECT_EQ(m::current_failure_code(), c.record);
    await_process_gone();
  }
  // A refused start call is recorded with its Windows code.
  EXPECT_EQ(m::settle_failed_precommit_start(
                route_service(), MigrationError::native("StartServiceW.precommit", 1058)),
            kPending);
  EXPECT_EQ(m::current_failure_code(), (m::CurrentFailure{1, 35, 1058}));
}

TEST_F(RoutePrecommit, TheFinishIsSettledByItsAcknowledgementAndTheExit) {
  struct Case {
    const char* script;
    std::optional<MigrationError> result;  // none: the run finished
    m::CurrentFailure record;
  };
  const Case cases[] = {
      // The main road: acknowledged, stopped cleanly, nothing recorded.
      {"finish 00\nexit 0 0\n", std::nullopt, {}},
      {"finish 01\nexit 0 0\n", MigrationError::Evidence, {1, 38, 0xE007}},
      {"finish 0000\nexit 0 0\n", MigrationError::Evidence, {1, 38, 0xE007}},
      // A wrong acknowledgement wins over the exit, which still decides the record.
      {"finish 01\nexit 1066 1202126866\n", MigrationError::Evidence, {1, 7, 0x12}},
      {"finish 00\nexit 1066 1202126866\n", kPending, {1, 7, 0x12}},
      {"finish 00\nexit 0 9\n", kPending, {1, 33, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    script(c.script);
    m::current_failure_code() = {};
    auto service = route_service();
    std::optional<m::PrecommitLease> lease;
    {
      auto opened = m::open_precommit_lease(*store_);
      ASSERT_TRUE(opened.ok()) << opened.error().debug();
      lease.emplace(std::move(opened.value()));
    }
    auto exchanged = exchange(*lease, service);
    ASSERT_TRUE(exchanged.ok()) << exchanged.error().debug();
    auto finished = finish_route_precommit(std::move(*lease));
    lease.reset();
    if (!c.result) {
      EXPECT_TRUE(finished.ok()) << finished.error().debug();
      EXPECT_EQ(m::current_failure_code(), c.record);
      await_process_gone();
      continue;
    }
    ASSERT_FALSE(finished.ok());
    EXPECT_EQ(finished.error(), *c.result) << finished.error().debug();
    EXPECT_EQ(m::current_failure_code(), c.record);
    await_process_gone();
  }
}

TEST_F(RoutePrecommit, ASampleLostOnThePipeIsRecordedAndCounted) {
  script("sample " + std::string(4097, 'x') + "\n");
  auto service = route_service();
  auto lease = m::open_precommit_lease(*store_);
  ASSERT_TRUE(lease.ok());
  ASSERT_TRUE(exchange(lease.value(), service).ok());
  auto sample = sample_route_precommit(*store_, lease.value());
  ASSERT_FALSE(sample.ok());
  EXPECT_EQ(sample.error(), MigrationError::Evidence);
  EXPECT_EQ(m::current_failure_code(), (m::CurrentFailure{1, 37, 0xE007}));
  EXPECT_EQ(lease->lease_number(), 1u);
}

// The start's own checks come before any lease or service start: a context the store has left,
// and installed files that are not the release's, end it with nothing started.
TEST_F(RoutePrecommit, TheStartChecksTheContextAndTheInstalledFilesBeforeAnythingStarts) {
  auto boundary_path = m::gen2_boundary_dir();
  ASSERT_TRUE(boundary_path.ok());
  auto context_with = [&](const m::Binding& binding) {
    auto boundary = platform::ProtectedDirectory::open(boundary_path.value());
    quorvan::testing::required(boundary);
    auto manager = m::open_service_manager();
    quorvan::testing::required(manager);
    return m::InstallContext{
        {}, &*store_, binding, std::move(boundary.value()), std::move(manager.value())};
  };
  const m::Binding current = m::binding_of(m::current_journal(*store_));
  m::Binding moved = current;
  ++moved.sequence;
  auto left = context_with(moved);
  auto refused = start_route_precommit(left);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Binding);
  // An empty release names none of the installed files.
  auto unproved = context_with(current);
  auto files = start_route_precommit(unproved);
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error(), m::verify_installed_driver_files(unproved).error());

  auto client = platform::ServiceManagerClient::open();
  ASSERT_TRUE(client.ok());
  auto history = client->service_history(m::kRouteServiceName);
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(std::count(history->begin(), history->end(), std::string("started")), 0);
  const auto store_dir = machine_.root() / "ProgramData" / "Quorvan" / "Installer-Gen2";
  for (const auto& entry : std::filesystem::directory_iterator(store_dir)) {
    EXPECT_EQ(entry.path().filename().string().rfind("public-precommit-", 0), std::string::npos)
        << entry.path();
  }
  EXPECT_EQ(m::current_failure_code(), m::CurrentFailure{});
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
