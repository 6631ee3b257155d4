// An application's admission: the fenced executable checked around its identifier, siblings
// reusing the table's admission only when everything matches, and the table keeping the newest
// selection whatever order the driver's answers come in.
#include "v1_client_service/scope_admission.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"
#include "platform/model/device_channel.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/gen2_failure_step.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace fs = std::filesystem;

// The driver's select as scripted by the test: each call takes the next answer.
class ScriptedSelect final : public NativeAdmissionSelect {
 public:
  std::vector<base::Result<std::uint64_t, ServiceError>> answers;
  std::vector<AdmissionBinding> bindings;

  base::Result<std::uint64_t, ServiceError> select(const AdmissionBinding& binding,
                                                   const std::vector<std::uint8_t>&,
                                                   const std::vector<std::uint8_t>&) override {
    bindings.push_back(binding);
    auto answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  base::Result<void, ServiceError> unselect(const AdmissionBinding&, std::uint64_t) override {
    return base::fail(ServiceError::message("not asked here"));
  }
  base::Result<std::vector<v1_gen2_control::RetiredSelection>, ServiceError> enumerate(
      const AdmissionBinding&) override {
    return base::fail(ServiceError::message("not asked here"));
  }
};

AdmissionRequest request_for(std::shared_ptr<const void> owner) {
  AdmissionRequest r;
  r.digest[0] = 0x42;
  r.executable_path = "C:\\games\\game.exe";
  r.owner = std::move(owner);
  r.binding.installation[0] = 1;
  r.binding.account[0] = 2;
  r.binding.floor = 5;
  r.application_id = {'c', 0, 0, 0};
  return r;
}

TEST(ApplicationAdmission, ANewerSelectionReplacesTheEntryAndRetiresTheOldFlag) {
  auto select = std::make_shared<ScriptedSelect>();
  select->answers = {std::uint64_t{10}, std::uint64_t{7}, std::uint64_t{12}};
  ApplicationAdmissionTable table;
  auto owner = std::make_shared<int>(0);
  const auto request = request_for(owner);

  auto first = admit_application(request, select, table);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->admission->selection, 10u);
  // An older selection answered later leaves the newer entry; its caller still gets its own.
  auto older = admit_application(request, select, table);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->admission->selection, 7u);
  EXPECT_EQ(table.entries.at(request.digest).admission->selection, 10u);
  EXPECT_TRUE(first->live->load());

  auto newer = admit_application(request, select, table);
  ASSERT_TRUE(newer);
  EXPECT_FALSE(first->live->load());
  EXPECT_TRUE(newer->live->load());
  EXPECT_EQ(table.entries.at(request.digest).admission->selection, 12u);
  EXPECT_EQ(select->bindings.size(), 3u);
  // Only the admission that took the entry hands back the one it replaced, for its retirement.
  EXPECT_FALSE(first->replaced);
  EXPECT_FALSE(older->replaced);
  EXPECT_EQ(newer->replaced, first->admission);

  // A sibling now shares the newest admission and sends nothing.
  auto sibling_request = request;
  sibling_request.sibling = true;
  auto sibling = admit_application(sibling_request, select, table);
  ASSERT_TRUE(sibling);
  EXPECT_EQ(sibling->admission, newer->admission);
  EXPECT_EQ(sibling->live, newer->live);
  EXPECT_EQ(select->bindings.size(), 3u);
}

TEST(ApplicationAdmission, ASiblingMustMatchTheEntryInEveryRespect) {
  auto select = std::make_shared<ScriptedSelect>();
  select->answers = {std::uint64_t{3}};
  ApplicationAdmissionTable table;
  auto owner = std::make_shared<int>(0);
  auto sibling = request_for(owner);
  sibling.sibling = true;

  auto missing = admit_application(sibling, select, table);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "sibling admission missing");
  EXPECT_EQ(failure_step_of(missing.error()), Gen2FailureStep::sibling_authority);

  auto admitted = admit_application(request_for(owner), select, table);
  ASSERT_TRUE(admitted);

  struct Case {
    const char* name;
    std::function<void(AdmissionRequest&)> change;
  };
  const Case cases[] = {
      {"another owner", [](AdmissionRequest& r) { r.owner = std::make_shared<int>(0); }},
      {"another floor", [](AdmissionRequest& r) { r.binding.floor = 6; }},
      {"another account", [](AdmissionRequest& r) { r.binding.account[15] = 9; }},
      {"another path", [](AdmissionRequest& r) { r.executable_path = "C:\\games\\Game.exe"; }},
  };
  for (const Case& c : cases) {
    auto changed = sibling;
    c.change(changed);
    auto refused = admit_application(changed, select, table);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().display(), "sibling admission binding differs") << c.name;
    EXPECT_EQ(failure_step_of(refused.error()), Gen2FailureStep::sibling_authority) << c.name;
  }
  admitted->live->store(false);
  auto retired = admit_application(sibling, select, table);
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().display(), "sibling admission binding differs");
  EXPECT_EQ(select->bindings.size(), 1u);
}

TEST(ApplicationAdmission, ARetryRefusalIsABarrierAndOtherRefusalsStayThemselves) {
  auto select = std::make_shared<ScriptedSelect>();
  select->answers = {base::fail(ServiceError::of(IoError::windows(1237))),
                     base::fail(ServiceError::of(IoError::windows(5)))};
  ApplicationAdmissionTable table;
  const auto request = request_for(std::make_shared<int>(0));

  auto barrier = admit_application(request, select, table);
  ASSERT_FALSE(barrier);
  EXPECT_NE(barrier.error().find_in_chain<BarrierPending>(), nullptr);
  EXPECT_EQ(barrier.error().display(), "previous route of this application is still draining");
  EXPECT_EQ(failure_step_of(barrier.error()), Gen2FailureStep::select_admission);

  auto denied = admit_application(request, select, table);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().find_in_chain<BarrierPending>(), nullptr);
  ASSERT_NE(denied.error().find_in_chain<IoError>(), nullptr);
  EXPECT_EQ(denied.error().find_in_chain<IoError>()->windows_error, 5u);
  EXPECT_EQ(failure_step_of(denied.error()), Gen2FailureStep::select_admission);
  EXPECT_TRUE(table.entries.empty());
}

// The driver's select through the device: a draining route is a barrier, then a later select
// enters the table with the driver's selection; its release is the driver's unselect of that
// selection under the authorization the driver holds now.
TEST(ApplicationAdmission, TheDriversSelectAndItsReleaseGoThroughTheDevice) {
  test::TemporaryMachine machine;
  const driver::Id16 driver_id{1, 2, 3}, service_id{4, 5, 6};
  const std::uint32_t admission = driver::native_code(driver::function::kAdmission);
  // The acknowledgement of a status (authorization 4) or an unselect: operation 7 + action.
  const auto acknowledged = [&](std::uint64_t authorization) {
    return testing::AnswerStep{admission, [&, authorization](std::span<const std::uint8_t> in) {
                                 driver::Eak1 ack{base::load_le<std::uint64_t>(in.data() + 8),
                                                  0,
                                                  base::load_le<std::uint32_t>(in.data() + 16) + 7,
                                                  0,
                                                  base::load_le<std::uint64_t>(in.data() + 32),
                                                  authorization,
                                                  0,
                                                  driver_id,
                                                  service_id};
                                 return testing::FakeReply{0, driver::encode(ack), {}};
                               }};
  };
  std::vector<testing::FakeStep> steps{
      testing::OpenStep{0}, testing::status_answer(admission, platform::ntstatus::kRetry),
      // The driver's status, asked to explain the refusal, is not available.
      testing::status_answer(driver::native_code(driver::function::kCapability),
                             platform::ntstatus::kAccessDenied),
      testing::AnswerStep{admission,
                          [&](std::span<const std::uint8_t> in) {
                            driver::Eak1 ack{base::load_le<std::uint64_t>(in.data() + 8),
                                             0,
                                             8,
                                             0,
                                             33,
                                             0,
                                             0,
                                             driver_id,
                                             service_id};
                            return testing::FakeReply{0, driver::encode(ack), {}};
                          }},
      acknowledged(4), acknowledged(4)};
  auto device = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
  ASSERT_TRUE(device.ok());
  auto native = v1_gen2_control::open_gen2_device();
  ASSERT_TRUE(native.ok());
  (*native)->registration = v1_gen2_control::NativeRegistration{driver_id, service_id, 0};

  AdmissionRequest request = request_for(std::make_shared<int>(0));
  request.binding.device[0] = 3;
  request.binding.application_digest[0] = 4;
  request.binding.descriptor_digest[0] = 5;
  request.security_descriptor.assign(64, 7);
  ApplicationAdmissionTable table;
  const auto select = driver_admission_select(*native);

  auto barrier = admit_application(request, select, table);
  ASSERT_FALSE(barrier);
  EXPECT_NE(barrier.error().find_in_chain<BarrierPending>(), nullptr);
  EXPECT_TRUE(table.entries.empty());

  auto admitted = admit_application(request, select, table);
  ASSERT_TRUE(admitted) << admitted.error().display();
  EXPECT_EQ(admitted->admission->selection, 33u);
  EXPECT_EQ(table.entries.size(), 1u);

  auto released = release_native_admission(*admitted->admission);
  ASSERT_TRUE(released) << released.error().display();
  const auto inputs = (*device)->inputs();
  ASSERT_GE(inputs.size(), 2u);
  const auto& unselect = inputs.back();
  EXPECT_EQ(base::load_le<std::uint32_t>(unselect.data() + 16), 6u);
  EXPECT_EQ(base::load_le<std::uint64_t>(unselect.data() + 24), 4u);
  EXPECT_EQ(base::load_le<std::uint64_t>(unselect.data() + 32), 33u);
  EXPECT_EQ(base::load_le<std::uint32_t>(inputs[inputs.size() - 2].data() + 16), 5u);
  EXPECT_TRUE((*device)->deviations().empty());
}

// A refusal the driver's list explains is the error's text, with the device request's Windows
// code still in the chain, so a retry refusal is still a barrier.
TEST(ApplicationAdmission, AnExplainedRefusalStandsAheadOfTheDeviceError) {
  const v1_gen2_control::AdmissionRefusal refusal{1237, 0x0b10, 0xc000022d, 1, 2, 3};
  const ServiceError error = admission_service_error({platform::IoError::windows(1237), refusal});
  EXPECT_EQ(error.display(), "Gen2 admission refused at driver step 0x0b10 status 0xc000022d");
  const auto* carried = error.find_in_chain<v1_gen2_control::AdmissionRefusal>();
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(*carried, refusal);
  auto select = std::make_shared<ScriptedSelect>();
  select->answers = {base::fail(error)};
  ApplicationAdmissionTable table;
  auto barrier = admit_application(request_for(std::make_shared<int>(0)), select, table);
  ASSERT_FALSE(barrier);
  EXPECT_NE(barrier.error().find_in_chain<BarrierPending>(), nullptr);
  // Without an explanation the device request's own error is the whole error.
  const ServiceError plain = admission_service_error({platform::IoError::windows(5), std::nullopt});
  EXPECT_EQ(plain.find_in_chain<v1_gen2_control::AdmissionRefusal>(), nullptr);
  ASSERT_NE(plain.find_in_chain<IoError>(), nullptr);
  EXPECT_EQ(plain.find_in_chain<IoError>()->windows_error, 5u);
}

TEST(ApplicationAdmission, TheExecutableIsVerifiedAroundItsIdentifier) {
  test::TemporaryMachine machine;
  fs::create_directories(machine.root() / "C");
  std::ofstream(machine.root() / "C" / "Game.exe") << "game";
  auto fenced = platform::fence_game_executable("C:\\Game.exe");
  ASSERT_TRUE(fenced) << fenced.error().message;
  auto fence = std::make_shared<platform::FencedExecutable>(std::move(fenced).value());

  auto verified = verify_application_executable(fence);
  ASSERT_TRUE(verified) << verified.error().display();
  auto expected = platform::wfp_app_id_from_executable(fence->canonical);
  ASSERT_TRUE(expected);
  EXPECT_EQ(verified->application_id, *expected);
  EXPECT_EQ(verified->fence, fence);

  std::ofstream(machine.root() / "C" / "Game.exe") << "changed game";
  auto changed = verify_application_executable(fence);
  ASSERT_FALSE(changed);
  EXPECT_EQ(failure_step_of(changed.error()), Gen2FailureStep::file_validation);

  auto none = verify_application_executable(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "game executable changed while fenced");
  EXPECT_EQ(failure_step_of(none.error()), Gen2FailureStep::file_validation);
}

}  // namespace
}  // namespace quorvan::v1_client_service
