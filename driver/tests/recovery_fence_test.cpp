// The recovery fence exchange: after the route service has gone, the recovery tool proves the
// native sequence floor with a status request, fences the installation, and the driver retires
// the route coordinator, removes the installation's admission objects and keeps the route
// service out from then on.

#include <gtest/gtest.h>

#include <fstream>

#include "admission_namespace.hpp"
#include "driver/driver_entry.hpp"
#include "driver/native_codes.hpp"
#include "testing/driver_rig.hpp"
#include "testing/temporary_directory.hpp"

namespace quorvan::driver {
namespace {

namespace rig = testing::driver_rig;
namespace kernel = platform::kernel;

constexpr kernel::ProcessId kRecovery = 200;

class RecoveryFence : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scope_.ok()) << scope_.error;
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
  std::optional<Efr2> answered(const rig::Outcome& outcome) {
    EXPECT_EQ(outcome.status, status::STATUS_SUCCESS);
    auto reply = decode_efr2(outcome.output);
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().message);
    if (outcome.status != status::STATUS_SUCCESS || !reply.ok()) return std::nullopt;
    return *reply;
  }

  ::quorvan::testing::TemporaryDirectory dir_;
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

}  // namespace
}  // namespace quorvan::driver
