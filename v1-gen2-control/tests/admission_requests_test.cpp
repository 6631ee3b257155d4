#include "v1_gen2_control/admission_requests.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"
#include "platform/device_channel.hpp"
#include "testing/fake_device.hpp"
#include "testing/temporary_machine.hpp"

namespace quorvan::v1_gen2_control {
namespace {

using namespace std::chrono_literals;

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t seed) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(seed + i);
  return out;
}

const driver::Id16 kDriver = filled<16>(1);
const driver::Id16 kService = filled<16>(40);
const driver::Id16 kInstallation = filled<16>(90);
const driver::Bytes32 kImageDigest = filled<32>(120);

AdmissionBinding good_binding() {
  AdmissionBinding b;
  b.device = filled<32>(3);
  b.application_digest = filled<32>(5);
  b.descriptor_digest = filled<32>(7);
  b.installation = kInstallation;
  b.account = filled<16>(11);
  b.floor = 20;
  b.catalogue = 4;
  return b;
}

std::uint64_t u64_at(driver::ByteView bytes, std::size_t offset) {
  return base::load_le<std::uint64_t>(bytes.data() + offset);
}
std::uint32_t u32_at(driver::ByteView bytes, std::size_t offset) {
  return base::load_le<std::uint32_t>(bytes.data() + offset);
}

driver::Bytes policy_record(std::uint64_t request_id, std::uint64_t image_size,
                            const std::function<void(driver::Eak1&)>& change = {}) {
  auto header =
      build_installation_policy_header(request_id, kInstallation, image_size, kImageDigest);
  EXPECT_TRUE(header.ok());
  driver::Eak1 ack{request_id, 0, 15, 0, 0, 0, 0, kDriver, kService};
  if (change) change(ack);
  driver::Bytes record = header.ok() ? *header : driver::Bytes{};
  const auto answer = driver::encode(ack);
  record.insert(record.end(), answer.begin(), answer.end());
  return record;
}

TEST(InstallationPolicy, TheHeaderNamesTheInstallationAndAnImageOfAtMost256MiB) {
  struct Case {
    std::string name;
    std::uint64_t request_id;
    driver::Id16 installation;
    std::uint64_t size;
    driver::Bytes32 digest;
    bool built;
  };
  const std::vector<Case> cases = {
      {"one byte", 3, kInstallation, 1, kImageDigest, true},
      {"256 MiB", 3, kInstallation, 268435456, kImageDigest, true},
      {"empty image", 3, kInstallation, 0, kImageDigest, false},
      {"past 256 MiB", 3, kInstallation, 268435457, kImageDigest, false},
      {"no request id", 0, kInstallation, 10, kImageDigest, false},
      {"no installation", 3, {}, 10, kImageDigest, false},
      {"no digest", 3, kInstallation, 10, {}, false},
  };
  for (const auto& c : cases) {
    auto header = build_installation_policy_header(c.request_id, c.installation, c.size, c.digest);
    ASSERT_EQ(header.ok(), c.built) << c.name;
    if (!header.ok()) {
      EXPECT_EQ(header.error(), native_redemption_error()) << c.name;
      continue;
    }
    const driver::Bytes& h = *header;
    ASSERT_EQ(h.size(), 192u) << c.name;
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "GAI1");
    EXPECT_EQ(base::load_le<std::uint16_t>(&h[4]), 1);
    EXPECT_EQ(base::load_le<std::uint16_t>(&h[6]), 192);
    EXPECT_EQ(u64_at(h, 8), c.request_id);
    EXPECT_EQ(u32_at(h, 16), 8u);
    EXPECT_TRUE(std::all_of(h.begin() + 20, h.begin() + 56, [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::equal(kInstallation.begin(), kInstallation.end(), h.begin() + 56));
    EXPECT_EQ(u64_at(h, 72), c.size);
    EXPECT_TRUE(std::equal(kImageDigest.begin(), kImageDigest.end(), h.begin() + 80));
    EXPECT_TRUE(std::all_of(h.begin() + 112, h.end(), [](auto b) { return b == 0; })) << c.name;
  }
}

TEST(InstallationPolicy, TheRecordIsTheRequestFollowedByItsAcknowledgementAsAWhole) {
  struct Case {
    std::string name;
    std::function<void(driver::Bytes&)> change;
  };
  auto answered = [](std::function<void(driver::Eak1&)> change) {
    return [change](driver::Bytes& r) { r = policy_record(9, 4096, change); };
  };
  const std::vector<Case> cases = {
      {"one byte short", [](driver::Bytes& r) { r.pop_back(); }},
      {"one byte long", [](driver::Bytes& r) { r.push_back(0); }},
      {"other installation in the request", [](driver::Bytes& r) { r[60] ^= 1; }},
      {"other image size in the request", [](driver::Bytes& r) { r[72] += 1; }},
      {"other digest in the request", [](driver::Bytes& r) { r[100] ^= 1; }},
      {"a reserved request byte", [](driver::Bytes& r) { r[150] = 1; }},
      {"no request id",
       [](driver::Bytes& r) {
         std::fill(r.begin() + 8, r.begin() + 16, 0);
         std::fill(r.begin() + 192 + 8, r.begin() + 192 + 16, 0);
       }},
      {"answer to another request", answered([](driver::Eak1& a) { a.request_id = 10; })},
      {"refusing status", answered([](driver::Eak1& a) { a.status = 1; })},
      {"other operation", answered([](driver::Eak1& a) { a.operation = 8; })},
      {"subject", answered([](driver::Eak1& a) { a.subject = 1; })},
      {"object", answered([](driver::Eak1& a) { a.object = 1; })},
      {"sequence", answered([](driver::Eak1& a) { a.sequence = 1; })},
      {"granted time", answered([](driver::Eak1& a) { a.granted_ms = 1; })},
      {"other driver", answered([](driver::Eak1& a) { a.driver[0] ^= 1; })},
      {"other service", answered([](driver::Eak1& a) { a.service[0] ^= 1; })},
      {"a reserved answer byte", [](driver::Bytes& r) { r[192 + 52] = 1; }},
  };
  const driver::Bytes good = policy_record(9, 4096);
  EXPECT_TRUE(
      check_installation_policy_record(good, kInstallation, 4096, kImageDigest, kDriver, kService)
          .ok());
  // Equal identities are refused even when they are the expected ones.
  const driver::Bytes same = policy_record(9, 4096, [](driver::Eak1& a) { a.service = kDriver; });
  EXPECT_FALSE(
      check_installation_policy_record(same, kInstallation, 4096, kImageDigest, kDriver, kDriver)
          .ok());
  for (const auto& c : cases) {
    driver::Bytes record = good;
    c.change(record);
    auto checked = check_installation_policy_record(record, kInstallation, 4096, kImageDigest,
                                                    kDriver, kService);
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error(), native_redemption_error()) << c.name;
  }
}

const driver::Bytes kDescriptor(64, 0x5A);

driver::Bytes application_id(std::size_t bytes) {
  return driver::Bytes(bytes, 0x41);
}

TEST(AdmissionHeader, EachActionsRulesHoldBeforeAnythingIsBuilt) {
  struct Case {
    std::string name;
    AdmissionAction action;
    std::function<void(AdmissionBinding&)> binding;
    std::uint64_t selection;
    std::uint32_t lease_ms;
    std::size_t app_bytes;
    std::size_t descriptor_bytes;
    bool built;
  };
  const auto same = [](AdmissionBinding&) {};
  const std::vector<Case> cases = {
      {"select", AdmissionAction::select, same, 0, 0, 30, 64, true},
      {"select of 4096 bytes", AdmissionAction::select, same, 0, 0, 4096, 64, true},
      {"select of an odd length", AdmissionAction::select, same, 0, 0, 31, 64, false},
      {"select of 4098 bytes", AdmissionAction::select, same, 0, 0, 4098, 64, false},
      {"select without identifier", AdmissionAction::select, same, 0, 0, 0, 64, false},
      {"descriptor of 63 bytes", AdmissionAction::select, same, 0, 0, 30, 63, false},
      {"descriptor of 65 bytes", AdmissionAction::select, same, 0, 0, 30, 65, false},
      {"select naming a selection", AdmissionAction::select, same, 5, 0, 30, 64, false},
      {"lease of 1 ms", AdmissionAction::lease_direct, same, 5, 1, 0, 0, true},
      {"lease of 30000 ms", AdmissionAction::lease_direct, same, 5, 30000, 0, 0, true},
      {"lease of 0 ms", AdmissionAction::lease_direct, same, 5, 0, 0, 0, false},
      {"lease of 30001 ms", AdmissionAction::lease_direct, same, 5, 30001, 0, 0, false},
      {"status with a lease", AdmissionAction::status, same, 5, 10, 0, 0, false},
      {"status without selection", AdmissionAction::status, same, 0, 0, 0, 0, false},
      {"status with blobs", AdmissionAction::status, same, 5, 0, 30, 64, false},
      {"retirement from the start", AdmissionAction::retirement, same, 0, 0, 0, 0, true},
      {"installation policy", AdmissionAction::installation_policy, same, 5, 0, 0, 0, false},
      {"refusals", AdmissionAction::refusals, same, 5, 0, 0, 0, false},
      {"no floor", AdmissionAction::status, [](AdmissionBinding& b) { b.floor = 0; }, 5, 0, 0, 0,
       false},
      {"no device", AdmissionAction::status, [](AdmissionBinding& b) { b.device = {}; }, 5, 0, 0, 0,
       false},
      {"no account", AdmissionAction::status, [](AdmissionBinding& b) { b.account = {}; }, 5, 0, 0,
       0, false},
      {"no installation", AdmissionAction::status, [](AdmissionBinding& b) { b.installation = {}; },
       5, 0, 0, 0, false},
      {"no application digest", AdmissionAction::status,
       [](AdmissionBinding& b) { b.application_digest = {}; }, 5, 0, 0, 0, false},
      {"no descriptor digest", AdmissionAction::status,
       [](AdmissionBinding& b) { b.descriptor_digest = {}; }, 5, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    AdmissionBinding binding = good_binding();
    c.binding(binding);
    const driver::Bytes app = application_id(c.app_bytes);
    const driver::Bytes descriptor(c.descriptor_bytes, 0x5A);
    auto header =
        build_admission_header(7, c.action, binding, c.selection, 0, c.lease_ms, {app, descriptor});
    ASSERT_EQ(header.ok(), c.built) << c.name;
    if (!header.ok()) continue;
    const driver::Bytes& h = *header;
    ASSERT_EQ(h.size(), 192 + c.app_bytes + c.descriptor_bytes) << c.name;
    EXPECT_EQ(base::load_le<std::uint16_t>(&h[6]), h.size());
    EXPECT_EQ(u32_at(h, 16), static_cast<std::uint32_t>(c.action));
    EXPECT_EQ(u32_at(h, 20), c.lease_ms);
    EXPECT_EQ(u64_at(h, 32), c.selection);
    EXPECT_EQ(u64_at(h, 40), 20u);
    EXPECT_EQ(u64_at(h, 48), 4u);
    EXPECT_TRUE(std::equal(binding.account.begin(), binding.account.end(), h.begin() + 104));
    EXPECT_TRUE(std::equal(binding.descriptor_digest.begin(), binding.descriptor_digest.end(),
                           h.begin() + 152));
    EXPECT_EQ(u32_at(h, 184), c.app_bytes);
    EXPECT_EQ(u32_at(h, 188), c.descriptor_bytes);
    EXPECT_TRUE(std::equal(app.begin(), app.end(), h.begin() + 192)) << c.name;
  }
  // The unload reads: action 10 from any cursor, action 9 from the start only.
  EXPECT_TRUE(build_unload_read_header(7, AdmissionAction::refusals, good_binding(), 12).ok());
  EXPECT_TRUE(build_unload_read_header(7, AdmissionAction::unload_status, good_binding(), 0).ok());
  EXPECT_FALSE(build_unload_read_header(7, AdmissionAction::unload_status, good_binding(), 1).ok());
  EXPECT_FALSE(build_unload_read_header(7, AdmissionAction::status, good_binding(), 0).ok());
  EXPECT_FALSE(build_unload_read_header(0, AdmissionAction::refusals, good_binding(), 0).ok());
}

// A device that plays the driver's admission function for one opening.
struct Rig {
  explicit Rig(std::vector<testing::FakeStep> steps) {
    steps.insert(steps.begin(), testing::OpenStep{0});
    auto started = testing::FakeDevice::start(std::string(driver::kDeviceName), std::move(steps));
    if (!started.ok()) {
      failure = started.error().message;
      return;
    }
    device = std::move(started).value();
    auto opened = open_gen2_device();
    if (!opened.ok()) {
      failure = opened.error().text;
      return;
    }
    native = std::move(opened).value();
    native->registration = NativeRegistration{kDriver, kService, 0};
  }
  AdmissionClock clock() {
    return {[this] { return now; }, [this] { return std::optional<std::int64_t>(interrupt); }};
  }
  test::TemporaryMachine root;
  std::unique_ptr<testing::FakeDevice> device;
  std::shared_ptr<NativeDevice> native;
  std::string failure;
  std::chrono::steady_clock::time_point now{};
  std::int64_t interrupt = 1000;
};

testing::AnswerStep admission_answer(std::function<driver::Bytes(driver::ByteView)> reply) {
  return {driver::native_code(driver::function::kAdmission), [reply](driver::ByteView input) {
            return testing::FakeReply{0, reply(input), {}};
          }};
}

TEST(InstallationPolicy, TheQueryReturnsTheCheckedRecordAndSendsNoImpossibleImage) {
  Rig rig({admission_answer([](driver::ByteView input) {
    driver::Eak1 ack{u64_at(input, 8), 0, 15, 0, 0, 0, 0, kDriver, kService};
    return driver::encode(ack);
  })});
  ASSERT_TRUE(rig.failure.empty()) << rig.failure;
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{268435457}}) {
    auto refused = query_installation_policy(rig.native, kInstallation, size, kImageDigest);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), native_redemption_error());
  }
  EXPECT_TRUE(rig.device->inputs().empty());
  auto record =
      query_installation_policy(rig.native, kInstallation, 268435456, kImageDigest, rig.clock());
  ASSERT_TRUE(record.ok()) << record.error().text;
  ASSERT_EQ(rig.device->inputs().size(), 1u);
  EXPECT_EQ(driver::Bytes(record->begin(), record->begin() + 192), rig.device->inputs()[0]);
  EXPECT_TRUE(check_installation_policy_record(*record, kInstallation, 268435456, kImageDigest,
                                               kDriver, kService)
                  .ok());
  EXPECT_TRUE(rig.device->deviations().empty());
}

}  // namespace
}  // namespace quorvan::v1_gen2_control
