// The precommit exchange end to end: the install library opens a lease on a real store and drives
// its side of the pipe; the route service's precommit run, with the production checks of the
// installing process (elevation, creation time), proves the lease and answers 32 samples.

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/runtime.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/service_control.hpp"
#include "precommit_run.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/operations/precommit_lease.hpp"
#include "service_failure.hpp"
#include "testing/ids.hpp"
#include "testing/required.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace ev = migration::evidence;

using testing::id16;

// A fresh install's store moved on to "verify_driver".
migration::ProtectedInstallStore verifying_store() {
  migration::Journal genesis;
  genesis.schema = 1;
  genesis.transaction = id16(1);
  genesis.sequence = 1;
  genesis.boot = id16(2);
  genesis.phase = migration::JournalPhase::quiesce;
  genesis.origin = migration::JournalOrigin::fresh;
  genesis.candidate.fill(3);
  auto store = migration::bootstrap_install_store(id16(200), genesis);
  quorvan::testing::required(store);
  for (const migration::JournalEvidence& step :
       {migration::JournalEvidence(ev::Quiesced{{true, true, true, true, true}}),
        migration::JournalEvidence(ev::DriverInstalled{true, false})}) {
    const migration::Journal current = store->slots().ledger.tail;
    auto next = migration::advance_install_journal(current, migration::binding_of(current), step);
    quorvan::testing::required(next);
    EXPECT_TRUE(migration::check_journal_successor(*store, current, *next).ok());
  }
  EXPECT_EQ(store->slots().ledger.tail.phase, migration::JournalPhase::verify_driver);
  return std::move(store.value());
}

// The production checks of the installing process; this test process stands in for the route
// service's own identity, and the worker answers every sample.
class ExchangeEnvironment final : public PrecommitEnvironment {
 public:
  std::unique_ptr<PrecommitEnvironment> production = make_precommit_environment();

  base::Result<void, MigrationError> require_elevated_live_process(std::uint32_t pid) override {
    return production->require_elevated_live_process(pid);
  }
  base::Result<std::uint64_t, MigrationError> live_process_creation_time(
      std::uint32_t pid) override {
    return production->live_process_creation_time(pid);
  }
  base::Result<void, MigrationError> verify_own_service_process() override { return {}; }
  base::Result<void, MigrationError> run_worker(const PrecommitWorkerInputs& inputs) override {
    for (std::uint8_t n = 1;; ++n) {
      std::shared_ptr<SampleSlot> slot;
      auto next = inputs.samples->next(base::Clock::now() + 250ms, slot);
      if (next == SampleQueue::Next::closed) return {};
      if (next == SampleQueue::Next::idle) {
        --n;
        continue;
      }
      auto record = write_precommit_sample_record(Bytes(kPrecommitSampleBytes, n),
                                                  Bytes(kPrecommitPolicyBytes, inputs.installation[0]));
      if (!record.ok()) return base::fail(record.error());
      if (!slot->answer(Bytes(record.value().begin(), record.value().end()))) return {};
    }
  }
};

TEST(PrecommitExchange, TheInstallLibrarysLeaseIsProvedAndSampledByThePrecommitRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "the installing program runs elevated";
  test::TemporaryMachine machine;
  auto store = verifying_store();
  auto lease = migration::open_precommit_lease(store);
  ASSERT_TRUE(lease.ok()) << lease.error().debug();

  ExchangeEnvironment environment;
  auto runtime = base::Runtime::build(2);
  ASSERT_TRUE(runtime.ok());
  base::StopFlag::Sender stop(false);
  PrecommitDetailSlot detail;
  PrecommitRunInputs inputs;
  const auto arguments = migration::precommit_service_arguments(lease->record());
  inputs.arguments = {"QuorvanGen2RouteService", arguments[0], arguments[1], arguments[2]};
  inputs.report = [](std::uint32_t, std::uint32_t, std::uint32_t,
                     std::chrono::milliseconds) -> base::Result<void, ServiceError> { return {}; };
  inputs.stop = stop.subscribe();
  inputs.detail = &detail;
  inputs.environment = &environment;
  inputs.runtime = runtime.value().get();
  std::optional<base::Result<void, ServiceError>> run;
  std::thread service([&] { run = run_route_precommit(std::move(inputs)); });

  ASSERT_TRUE(lease->pipe().connect(std::chrono::steady_clock::now() + 10s).ok());
  auto proved = migration::prove_precommit_lease(*lease);
  ASSERT_TRUE(proved.ok()) << proved.error().debug();
  ASSERT_TRUE(migration::check_precommit_reservation(*lease, store).ok());
  std::vector<Bytes> replies;
  for (std::uint32_t n = 1; n <= migration::kMostLeaseSamples; ++n) {
    auto reply = migration::exchange_precommit_sample(*lease, store);
    ASSERT_TRUE(reply.ok()) << n << " " << reply.error().debug();
    replies.push_back(std::move(reply.value()));
  }
  auto refused = migration::exchange_precommit_sample(*lease, store);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::plain(MigrationError::Variant::PendingOperation));
  EXPECT_EQ(lease->lease_number(), 32u);
  auto last = migration::finish_precommit_exchange(*lease);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, Bytes{0x00});
  service.join();
  runtime.value()->shut_down(1s);

  ASSERT_TRUE(run.has_value() && run->ok()) << std::hex << service_exit_code(run->error());
  auto expected = write_precommit_sample_record(Bytes(kPrecommitSampleBytes, 32),
                                                Bytes(kPrecommitPolicyBytes, 200));
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(replies.back(), Bytes(expected.value().begin(), expected.value().end()));
}

TEST(PrecommitExchange, TheProductionChecksRefuseAProcessThatIsNotWhatTheyAskFor) {
  auto production = make_precommit_environment();
  // This test process runs outside the route service's identity.
  auto own = production->verify_own_service_process();
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error(), MigrationError::Untrusted);
  auto none = production->live_process_creation_time(0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), MigrationError::Untrusted);
  if (::geteuid() == 0) {
    EXPECT_TRUE(production->require_elevated_live_process(platform::current_process_id()).ok());
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
