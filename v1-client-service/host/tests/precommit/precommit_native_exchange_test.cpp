// The precommit worker's native stages against a scripted driver, an installed recovery program
// and a real install store: each sample answer is the driver's record and policy as the
// installing program reads them.

#include "precommit_native_exchange.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"
#include "platform/security/crypto.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/operations/native_precommit.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/ids.hpp"
#include "testing/rigs/precommit_driver.hpp"
#include "testing/machine/recovery_root.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
using Variant = MigrationError::Variant;
namespace fn = driver::function;

using testing::id16;

const driver::Id16 kDriver = id16(0x10);
const driver::Id16 kService = id16(0x40);
const driver::Id16 kInstallation = id16(200);
constexpr std::uint64_t kParentCreated = 4242;

// The installing program as the worker sees it: its creation time, which a restart changes.
class ParentOnly final : public PrecommitEnvironment {
 public:
  std::uint64_t created = kParentCreated;
  base::Result<void, MigrationError> require_elevated_live_process(std::uint32_t) override {
    return {};
  }
  base::Result<std::uint64_t, MigrationError> live_process_creation_time(std::uint32_t) override {
    return created;
  }
  base::Result<void, MigrationError> verify_own_service_process() override { return {}; }
  base::Result<void, MigrationError> run_worker(const PrecommitWorkerInputs&) override {
    return {};
  }
};

// A machine with the installed recovery program, an install store for the installation and a
// fake driver device following `steps` after its opening.
struct Rig {
  explicit Rig(std::vector<testing::FakeStep> steps) {
    if (!recovery.ready) return;
    migration::Journal genesis;
    genesis.schema = 1;
    genesis.transaction = id16(1);
    genesis.sequence = 1;
    genesis.boot = id16(2);
    genesis.phase = migration::JournalPhase::quiesce;
    genesis.origin = migration::JournalOrigin::fresh;
    genesis.candidate.fill(3);
    auto store = migration::bootstrap_install_store(kInstallation, genesis);
    if (!store.ok()) return;
    store_.emplace(std::move(store).value());
    steps.insert(steps.begin(), testing::OpenStep{0});
    auto device = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
    if (!device.ok()) return;
    device_ = std::move(device).value();
    inputs.detail = &detail;
    inputs.parent_created = kParentCreated;
    inputs.installation = kInstallation;
    inputs.candidate = recovery.write_record();
    inputs.parent_pid = 1;
    inputs.samples = &samples;
    ready = true;
  }

  ~Rig() { (void)finish(); }

  // The exchange on its own thread, as the run starts it on the blocking pool.
  void start() {
    worker = std::thread([this] {
      result = run_precommit_native_exchange(environment, inputs);
      samples.close();
    });
  }
  std::optional<base::Result<std::vector<std::uint8_t>, MigrationError>> sample() {
    auto slot = std::make_shared<SampleSlot>();
    if (!samples.push(slot)) return std::nullopt;
    return slot->wait(base::Clock::now() + 10s);
  }
  base::Result<void, MigrationError> finish() {
    samples.close();
    if (worker.joinable()) worker.join();
    return result.value_or(base::fail(MigrationError::plain(Variant::Evidence)));
  }

  testing::RecoveryRoot recovery;
  std::optional<migration::ProtectedInstallStore> store_;
  std::unique_ptr<testing::FakeDevice> device_;
  ParentOnly environment;
  PrecommitDetailSlot detail;
  SampleQueue samples;
  PrecommitWorkerInputs inputs;
  std::thread worker;
  std::optional<base::Result<void, MigrationError>> result;
  bool ready = false;
};

std::vector<testing::FakeStep> identity_steps() {
  return testing::handshake_steps(kDriver, kService);
}

std::vector<testing::FakeStep> with_samples(testing::PrecommitDriver& driver, int count) {
  auto steps = identity_steps();
  for (int i = 0; i < count; ++i) {
    for (auto& step : driver.pass()) steps.push_back(step);
    steps.push_back(driver.installation_policy());
  }
  return steps;
}

TEST(PrecommitNativeExchange, EachSampleIsTheDriversRecordAndPolicyAsTheInstallerReadsThem) {
  testing::PrecommitDriver driver(kDriver, kService, id16(0x70));
  Rig rig(with_samples(driver, 2));
  ASSERT_TRUE(rig.ready);
  const auto recovery_sha256 = platform::sha256(std::string_view(testing::kRecoveryProgramBytes));
  rig.start();
  for (int n = 0; n < 2; ++n) {
    auto answer = rig.sample();
    ASSERT_TRUE(answer.has_value() && answer->ok()) << n;
    auto reply = migration::check_precommit_sample_reply(answer->value());
    ASSERT_TRUE(reply.ok()) << reply.error().debug();
    EXPECT_TRUE(migration::handoff_descriptor_is_current(reply->record).ok());
    EXPECT_EQ(reply->policy.size(), 288u);
    EXPECT_TRUE(std::equal(kInstallation.begin(), kInstallation.end(), reply->policy.begin() + 56))
        << "the policy names this installation";
    // ... and the installed recovery program, the image the driver attests it for.
    EXPECT_EQ(base::load_le<std::uint64_t>(reply->policy.data() + 72),
              testing::kRecoveryProgramBytes.size());
    EXPECT_TRUE(std::equal(recovery_sha256.begin(), recovery_sha256.end(),
                           reply->policy.begin() + 80));
  }
  // The window closing the requests ends the exchange with success.
  auto ended = rig.finish();
  EXPECT_TRUE(ended.ok()) << ended.error().debug();
  EXPECT_TRUE(rig.device_->deviations().empty());
}

TEST(PrecommitNativeExchange, ARestartedInstallerIsRefusedBeforeAnyDriverRequest) {
  Rig rig(identity_steps());
  ASSERT_TRUE(rig.ready);
  rig.environment.created = kParentCreated + 1;
  rig.start();
  auto ended = rig.finish();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), MigrationError::plain(Variant::Binding));
  EXPECT_EQ(rig.device_->steps_taken(), 0u);
}

TEST(PrecommitNativeExchange, AFailedIdentityStageIsItsStageWithTheCauseLeftForTheRecord) {
  constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;
  Rig rig({testing::status_answer(driver::native_code(fn::kServiceBinding), kStatusAccessDenied)});
  ASSERT_TRUE(rig.ready);
  rig.start();
  auto ended = rig.finish();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error(), MigrationError::native("RoutePrecommit.ObserverEnrollment", 5));
  EXPECT_TRUE(rig.detail.detail.has_value());
}

TEST(PrecommitNativeExchange, ARecoveryProgramReplacedBetweenSamplesEndsTheExchange) {
  testing::PrecommitDriver driver(kDriver, kService, id16(0x70));
  Rig rig(with_samples(driver, 1));
  ASSERT_TRUE(rig.ready);
  rig.start();
  auto first = rig.sample();
  ASSERT_TRUE(first.has_value() && first->ok());
  // Another file of the same bytes under the program's name.
  std::filesystem::remove(rig.recovery.program());
  testing::put_file(rig.recovery.program(), testing::kRecoveryProgramBytes);
  // The worker lets the request go unanswered and ends with the recovery image's stage.
  EXPECT_FALSE(rig.sample().has_value());
  auto ended = rig.finish();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().text(), "RoutePrecommit.RecoveryImage");
}

}  // namespace
}  // namespace quorvan::v1_client_service
