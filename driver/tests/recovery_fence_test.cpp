// The recovery fence exchange: after the route service has gone, the recovery tool proves the
// native sequence floor with a status request, fences the installation, and the driver retires
// the route coordinator, removes the installation's admission objects and keeps the route
// service out from then on.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "admission_coordinator.hpp"
#include "admission_namespace.hpp"
#include "driver/driver_entry.hpp"
#include "driver/native_codes.hpp"
#include "route_coordinator.hpp"
#include "testing/rigs/driver_rig.hpp"
#include "testing/machine/temporary_directory.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::driver {
namespace {

namespace rig = testing::driver_rig;
namespace kernel = platform::kernel;

constexpr kernel::ProcessId kRecovery = 200;

class RecoveryFence : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scope_.ok()) << scope_.error;
    before_owner_leaves();
    // The route service's handle goes and its process ends; the recovery tool opens.
    scope_.kernel.io.cleanup(scope_.file, {rig::kRoute});
    scope_.kernel.io.close(scope_.file, {rig::kRoute});
    scope_.kernel.processes.exit(rig::kRoute);
    ASSERT_NE(scope_.driver->coordinator(), nullptr) << "the next owner's coordinator";
    const std::string image = (dir_.path() / "recovery").string();
    std::ofstream(image, std::ios::binary) << rig::kRecoveryImage;
    scope_.kernel.processes.start({kRecovery, image, rig::service_token(rig::kRecoverySid)});
    scope_.kernel.work.wait_idle();  // the image hash
    const auto opened = scope_.kernel.io.open(std::string(kDeviceLinkName), {kRecovery});
    ASSERT_EQ(opened.status, status::STATUS_SUCCESS);
    recovery_ = opened.file;
  }
  rig::Outcome exchange(const RecoveryRecord& r) {
    return rig::request(scope_.kernel, recovery_, function::kRecoveryFence, encode(r), kEfr2Bytes,
                        kRecovery);
  }
  static RecoveryRecord status_request(std::uint64_t id) {
    RecoveryRecord r;
    r.request_id = id;
    r.nonce = Id16{0x51, static_cast<std::uint8_t>(id)};
    return r;
  }
  // A fence over what the status reply reported.
  static RecoveryRecord fence_request(std::uint64_t id, const Efr2& reported) {
    RecoveryRecord r = status_request(id);
    r.fence = true;
    r.driver_instance = reported.driver_instance;
    r.recovery_session = reported.recovery_session;
    r.installation = Id16{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    r.binding_identity = Id16{0x61};
    r.binding_digest = Bytes32{0x62};
    r.floor = reported.floor;
    r.ceiling = reported.floor + 100;
    r.boot_id = reported.boot_id;
    r.boot_identity = reported.boot_identity;
    return r;
  }
  // What a test arranges while the route service still owns the device.
  virtual void before_owner_leaves() {}
  std::optional<Efr2> answered(const rig::Outcome& outcome) {
    EXPECT_EQ(outcome.status, status::STATUS_SUCCESS);
    auto reply = decode_efr2(outcome.output);
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().message);
    if (outcome.status != status::STATUS_SUCCESS || !reply.ok()) return std::nullopt;
    return *reply;
  }

  ::quorvan::testing::TemporaryDirectory dir_;
  test::TemporaryMachine machine_;
  rig::RoutedScope scope_{dir_.path()};
  kernel::FileId recovery_ = 0;
};

TEST_F(RecoveryFence, AStatusThenAFenceRetiresTheCoordinatorAndRemovesTheAdmissionObjects) {
  ASSERT_TRUE(scope_.kernel.wfp.provider(admission::kProvider).has_value());
  // A fence needs a status on this handle first.
  Efr2 guessed;
  guessed.driver_instance = scope_.driver->driver_instance();
  guessed.recovery_session = Id16{0x33};
  guessed.floor = 16;
  guessed.boot_id = scope_.kernel.boot_id;
  guessed.boot_identity = rig::kBootIdentity;
  EXPECT_EQ(exchange(fence_request(1, guessed)).status, status::STATUS_ACCESS_DENIED);
  const auto reported = answered(exchange(status_request(2)));
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->request_id, 2u);
  EXPECT_EQ(reported->kind, 0u);
  EXPECT_EQ(reported->detail, 0u);
  EXPECT_EQ(reported->nonce, (Id16{0x51, 2}));
  EXPECT_EQ(reported->driver_instance, scope_.driver->driver_instance());
  EXPECT_EQ(reported->boot_identity, rig::kBootIdentity);
  EXPECT_NE(reported->recovery_session, Id16{});
  // The highest generation seen: the retired coordinator's published policy (its fifth value,
  // 16) is above the selection's generation (12).
  EXPECT_EQ(reported->floor, 16u);
  EXPECT_EQ(reported->installation, Id16{});

  struct Refused {
    const char* name;
    RecoveryRecord request;
    std::uint32_t status = status::STATUS_ACCESS_DENIED;
  };
  RecoveryRecord low = fence_request(4, *reported);
  --low.floor;
  RecoveryRecord capped = fence_request(5, *reported);
  capped.ceiling = capped.floor;
  RecoveryRecord other_session = fence_request(6, *reported);
  other_session.recovery_session[0] ^= 1;
  const Refused refused[] = {
      {"a request id not above the last", status_request(2)},
      {"a floor below the reported one", low},
      {"a ceiling not above the floor, which no fence record holds", capped,
       status::STATUS_INVALID_PARAMETER},
      {"another recovery session", other_session},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(exchange(r.request).status, r.status) << r.name;
  }
  ASSERT_NE(scope_.driver->coordinator(), nullptr) << "a refused fence retires nothing";

  const RecoveryRecord fence = fence_request(10, *reported);
  const auto fenced = answered(exchange(fence));
  ASSERT_TRUE(fenced);
  EXPECT_EQ(fenced->kind, 2u);
  EXPECT_EQ(fenced->detail, 15u);
  EXPECT_EQ(fenced->installation, fence.installation);
  EXPECT_EQ(fenced->binding_digest, fence.binding_digest);
  EXPECT_EQ(fenced->ceiling, fence.ceiling);
  EXPECT_EQ(fenced->floor, reported->floor);
  EXPECT_EQ(scope_.driver->coordinator(), nullptr);
  EXPECT_FALSE(scope_.kernel.wfp.provider(admission::kProvider).has_value());

  // The same fence again only verifies; one with another binding is refused.
  RecoveryRecord again = fence;
  again.request_id = 11;
  again.nonce = Id16{0x77};
  EXPECT_TRUE(answered(exchange(again)));
  RecoveryRecord changed = fence;
  changed.request_id = 12;
  changed.binding_digest[31] ^= 1;
  EXPECT_EQ(exchange(changed).status, status::STATUS_ACCESS_DENIED);

  // The removal has started: the route service stays out after the recovery tool has gone.
  scope_.kernel.io.cleanup(recovery_, {kRecovery});
  scope_.kernel.io.close(recovery_, {kRecovery});
  scope_.kernel.processes.exit(kRecovery);
  EXPECT_EQ(scope_.kernel.io.open(std::string(kDeviceLinkName), {rig::kNextRoute}).status,
            status::STATUS_DELETE_PENDING);
}

// The enrolled coordinator retires with one of its callouts still named by a filter of another
// session, which the engine would call: it cannot be unregistered until that filter goes.
class RetiredCoordinator : public RecoveryFence {
 protected:
  void before_owner_leaves() override {
    const auto bindings = scope_.driver->coordinator()->service_bindings(4);
    ASSERT_FALSE(bindings.empty());
    holder_ = rig::hold_callout(scope_.kernel.wfp, bindings.front().callout_key);
    ASSERT_NE(holder_, 0u);
  }
  void let_go() { scope_.kernel.wfp.close_session(holder_); }
  bool printed(const std::string& text, int seconds = 5, std::uint32_t step_ms = 0) {
    return rig::printed(scope_.kernel, text, seconds, step_ms);
  }
  platform::filtering::SessionId holder_ = 0;
};

// The fence retires the coordinator and then waits for quiet: while a retired coordinator still
// drains, the recovery tool is told to repeat the same fence, and nothing is removed yet.
TEST_F(RetiredCoordinator, TheFenceWaitsUntilTheRetiredCoordinatorIsGone) {
  EXPECT_EQ(scope_.driver->lingering_coordinators(), 1u);
  const auto reported = answered(exchange(status_request(2)));
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->retired, 1u);
  const RecoveryRecord fence = fence_request(3, *reported);
  EXPECT_EQ(exchange(fence).status, status::STATUS_RETRY);
  EXPECT_TRUE(scope_.kernel.wfp.provider(admission::kProvider).has_value());
  let_go();
  RecoveryRecord again = fence;
  again.request_id = 4;
  const auto fenced = answered(exchange(again));
  ASSERT_TRUE(fenced);
  EXPECT_EQ(fenced->retired, 0u);
  EXPECT_EQ(scope_.driver->lingering_coordinators(), 0u);
  EXPECT_FALSE(scope_.kernel.wfp.provider(admission::kProvider).has_value());
}

// A retired coordinator still draining is reported after 10 s; after 30 s its drain goes on and
// it is parked, never freed while the engine may call it. Unload notes what it left waiting and
// frees the parked coordinator only once the engine lets it go.
TEST_F(RetiredCoordinator, UnloadNotesTheRetiredCoordinatorAndWaitsForTheParkedOne) {
  scope_.kernel.advance_ms(10000);
  EXPECT_TRUE(
      printed("Quorvan Gen2: retired coordinator still draining after 10 s (engine=0 "
              "parked=1 udp=1); routing is off, games connect direct\n"));
  std::thread unload([&] { scope_.driver->unload(); });
  // Unload's 30-second wait passes in the kernel's time.
  EXPECT_TRUE(printed("Quorvan Gen2: unload freeing 1 parked coordinator(s)\n", 10, 1000));
  EXPECT_TRUE(printed("Quorvan Gen2: unload precondition after ", 0));
  let_go();
  unload.join();
  bool noted = false;
  for (const auto& e : scope_.driver->admission()->ring()) {
    if (e.step != admission_step::G2A_STEP_UNLOAD_RETIRED_PENDING) continue;
    noted = true;
    // Still retired, or parked already, when the wait ended.
    EXPECT_EQ(e.observed + e.expected, 1u);
    EXPECT_EQ(e.kind, admission_step::G2A_KIND_STATE_REFUSED);
  }
  EXPECT_TRUE(noted);
  EXPECT_EQ(scope_.driver->lingering_coordinators(), 0u);
}

TEST_F(RecoveryFence, ABadShapeOrAnotherBootIsRefused) {
  Bytes efs1 = encode(RecoveryRecord{.version = 1, .request_id = 3});
  EXPECT_EQ(rig::request(scope_.kernel, recovery_, function::kRecoveryFence, efs1, kEfr2Bytes,
                         kRecovery)
                .status,
            status::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(rig::request(scope_.kernel, recovery_, function::kRecoveryFence,
                         encode(status_request(4)), kEfr2Bytes - 1, kRecovery)
                .status,
            status::STATUS_INVALID_PARAMETER);
  ++scope_.kernel.boot_id;
  EXPECT_EQ(exchange(status_request(5)).status, status::STATUS_ACCESS_DENIED);
}

// A witness rewritten with another identity after the start answers no status and no fence.
TEST_F(RecoveryFence, AWitnessRewrittenAfterTheStartIsRefused) {
  ASSERT_TRUE(rig::lay_boot_witness(Id16{0x77}));
  EXPECT_EQ(exchange(status_request(6)).status, status::STATUS_ACCESS_DENIED);
  ASSERT_TRUE(rig::lay_boot_witness(rig::kBootIdentity));
  const auto reported = answered(exchange(status_request(7)));
  ASSERT_TRUE(reported.has_value());
  ASSERT_TRUE(rig::lay_boot_witness(Id16{0x77}));
  EXPECT_EQ(exchange(fence_request(8, *reported)).status, status::STATUS_ACCESS_DENIED);
}

}  // namespace
}  // namespace quorvan::driver
