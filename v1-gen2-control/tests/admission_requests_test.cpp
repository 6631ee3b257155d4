#include "v1_gen2_control/admission_requests.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"
#include "platform/model/device_channel.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/machine/temporary_machine.hpp"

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

// A refusal list as the driver writes it: entries first..first+count-1, each naming `request`.
driver::Bytes refusal_list(std::uint64_t request_id, std::uint64_t total, std::uint64_t first,
                           std::uint32_t count, std::uint64_t entry_request = 77,
                           std::uint64_t tick = 5000) {
  driver::Bytes out(2112, 0);
  std::copy_n("GAR1", 4, out.begin());
  base::store_le<std::uint16_t>(&out[4], 1);
  base::store_le<std::uint16_t>(&out[6], 64);
  base::store_le<std::uint64_t>(&out[8], request_id);
  std::copy(kDriver.begin(), kDriver.end(), out.begin() + 16);
  base::store_le<std::uint64_t>(&out[32], total);
  base::store_le<std::uint64_t>(&out[40], first);
  base::store_le<std::uint32_t>(&out[48], count);
  base::store_le<std::uint32_t>(&out[52], 64);
  base::store_le<std::uint32_t>(&out[56], 32);
  for (std::uint32_t i = 0; i < std::min<std::uint32_t>(count, 32); ++i) {
    std::uint8_t* e = &out[64 + 64 * i];
    base::store_le<std::uint64_t>(e, first + i);
    base::store_le<std::uint64_t>(e + 8, entry_request);
    base::store_le<std::uint64_t>(e + 16, tick);
    base::store_le<std::uint32_t>(e + 24, 0x0c04);
    base::store_le<std::uint32_t>(e + 28, 0xc0000022);
    base::store_le<std::uint32_t>(e + 32, 1);
    base::store_le<std::uint32_t>(e + 36, 2);
    base::store_le<std::uint32_t>(e + 48, 6);
  }
  return out;
}

TEST(RefusalList, TheWindowFollowsTheCursorAndTheNewestSequence) {
  struct Case {
    std::string name;
    std::uint64_t total, first;
    std::uint32_t count;
    std::uint64_t cursor;
    std::function<void(driver::Bytes&)> change;
    bool accepted;
  };
  const auto none = [](driver::Bytes&) {};
  const std::vector<Case> cases = {
      {"the newest 32 from the start", 40, 9, 32, 0, none, true},
      {"one too old", 40, 8, 32, 0, none, false},
      {"after cursor 20", 40, 21, 20, 20, none, true},
      {"after cursor 20 from 20", 40, 20, 21, 20, none, false},
      {"a short list from the start", 5, 1, 5, 0, none, true},
      {"nothing new", 40, 0, 0, 40, none, true},
      {"nothing new though the cursor is behind", 40, 0, 0, 39, none, false},
      {"an empty list naming a first", 40, 41, 0, 40, none, false},
      {"the all-ones cursor", 40, 9, 32, ~std::uint64_t{0}, none, false},
      {"more than 32 entries", 41, 9, 33, 0, none, false},
      {"entry 3 out of sequence", 40, 9, 32, 0,
       [](driver::Bytes& r) { base::store_le<std::uint64_t>(&r[64 + 3 * 64], 9 + 4); }, false},
      {"an entry's last bytes", 40, 9, 32, 0, [](driver::Bytes& r) { r[64 + 64 - 1] = 1; }, false},
      {"a byte past the entries", 5, 1, 5, 0, [](driver::Bytes& r) { r[64 + 5 * 64 + 8] = 1; },
       false},
      {"other driver", 40, 9, 32, 0, [](driver::Bytes& r) { r[16] ^= 1; }, false},
      {"other request", 40, 9, 32, 0, [](driver::Bytes& r) { r[8] ^= 1; }, false},
      {"entry size", 40, 9, 32, 0, [](driver::Bytes& r) { r[52] = 32; }, false},
      {"capacity", 40, 9, 32, 0, [](driver::Bytes& r) { r[56] = 16; }, false},
      {"reserved header bytes", 40, 9, 32, 0, [](driver::Bytes& r) { r[60] = 1; }, false},
      {"one byte short", 40, 9, 32, 0, [](driver::Bytes& r) { r.pop_back(); }, false},
  };
  for (const auto& c : cases) {
    driver::Bytes answer = refusal_list(31, c.total, c.first, c.count);
    c.change(answer);
    auto read = read_refusal_list(answer, 31, c.cursor, kDriver);
    ASSERT_EQ(read.ok(), c.accepted) << c.name;
    if (!read.ok()) {
      EXPECT_EQ(read.error(), native_redemption_error()) << c.name;
      continue;
    }
    ASSERT_EQ(read->size(), c.count) << c.name;
    for (std::uint32_t i = 0; i < c.count; ++i) EXPECT_EQ((*read)[i].sequence, c.first + i);
    if (c.count > 0) {
      EXPECT_EQ(read->back().step, 0x0c04u);
      EXPECT_EQ(read->back().ntstatus, 0xc0000022u);
      EXPECT_EQ(read->back().kind, 6u);
    }
  }
}

// A retirement answer naming the next selection `selection` of `binding`.
driver::Bytes retirement_answer(std::uint64_t request_id, const AdmissionBinding& binding,
                                std::uint64_t selection) {
  auto header =
      build_admission_header(request_id, AdmissionAction::retirement, binding, selection, 0, 0);
  EXPECT_TRUE(header.ok());
  driver::Bytes out = header.ok() ? *header : driver::Bytes(192, 0);
  base::store_le<std::uint16_t>(&out[6], 224);
  base::store_le<std::uint64_t>(&out[24], 3);  // the selection's authorization
  out.insert(out.end(), kDriver.begin(), kDriver.end());
  out.insert(out.end(), kService.begin(), kService.end());
  return out;
}
driver::Bytes retirement_end(std::uint64_t request_id) {
  driver::Bytes out(224, 0);
  std::copy_n("GAE1", 4, out.begin());
  base::store_le<std::uint16_t>(&out[4], 1);
  base::store_le<std::uint16_t>(&out[6], 224);
  base::store_le<std::uint64_t>(&out[8], request_id);
  std::copy(kDriver.begin(), kDriver.end(), out.begin() + 192);
  std::copy(kService.begin(), kService.end(), out.begin() + 208);
  return out;
}

TEST(RetirementAnswer, TheNextSelectionMustBeLaterAndOfThisInstallationAndUser) {
  struct Case {
    std::string name;
    std::function<driver::Bytes()> answer;
    bool accepted;
  };
  const AdmissionBinding own = good_binding();
  auto spoiled = [own](std::function<void(driver::Bytes&)> change) {
    return [own, change] {
      driver::Bytes r = retirement_answer(4, own, 30);
      change(r);
      return r;
    };
  };
  const std::vector<Case> cases = {
      {"next selection", [own] { return retirement_answer(4, own, 30); }, true},
      {"the end", [] { return retirement_end(4); }, true},
      {"not after the cursor", [own] { return retirement_answer(4, own, 25); }, false},
      {"another installation", spoiled([](driver::Bytes& r) { r[56] ^= 1; }), false},
      {"another descriptor", spoiled([](driver::Bytes& r) { r[152] ^= 1; }), false},
      {"no floor", spoiled([](driver::Bytes& r) { std::fill(&r[40], &r[48], 0); }), false},
      {"other action", spoiled([](driver::Bytes& r) { r[16] = 5; }), false},
      {"a lease", spoiled([](driver::Bytes& r) { r[20] = 1; }), false},
      {"blob counts", spoiled([](driver::Bytes& r) { r[188] = 64; }), false},
      {"other request", spoiled([](driver::Bytes& r) { r[8] ^= 1; }), false},
      {"other driver", spoiled([](driver::Bytes& r) { r[192] ^= 1; }), false},
      {"other service", spoiled([](driver::Bytes& r) { r[208] ^= 1; }), false},
      {"an end with a body",
       [] {
         driver::Bytes r = retirement_end(4);
         r[100] = 1;
         return r;
       },
       false},
      {"one byte short",
       [own] {
         driver::Bytes r = retirement_answer(4, own, 30);
         r.pop_back();
         return r;
       },
       false},
  };
  for (const auto& c : cases) {
    auto read = read_retirement_answer(c.answer(), 4, 25, own, {kDriver, kService});
    ASSERT_EQ(read.ok(), c.accepted) << c.name;
    if (!read.ok()) {
      EXPECT_EQ(read.error(), native_redemption_error()) << c.name;
    } else if (read->has_value()) {
      EXPECT_EQ((*read)->selection, 30u);
      EXPECT_EQ((*read)->authorization, 3u);
      EXPECT_EQ((*read)->binding, own);
    }
  }
}

TEST(ReadinessProof, TheFirstFailingCheckNamesItsCode) {
  const driver::Id16 binding_value = filled<16>(70);
  driver::Pbr1 good{};
  good.request_id = 12;
  good.ready = 65535;
  good.driver = kDriver;
  good.service = kService;
  good.challenge = binding_value;
  good.family = 6;
  good.busy = 64;
  good.capacity = 64;
  good.now_ms = 9;
  struct Case {
    std::string name;
    std::function<void(driver::Bytes&)> change;
    std::uint32_t code;
  };
  const auto field = [good](std::function<void(driver::Pbr1&)> change) {
    return [good, change](driver::Bytes& r) {
      driver::Pbr1 p = good;
      change(p);
      r = driver::encode(p);
    };
  };
  const std::vector<Case> cases = {
      {"one byte short", [](driver::Bytes& r) { r.pop_back(); }, 0},
      {"other tag", [](driver::Bytes& r) { r[0] = 'Q'; }, 1},
      {"other version", [](driver::Bytes& r) { r[4] = 2; }, 1},
      {"bytes 24..31", [](driver::Bytes& r) { r[30] = 1; }, 2},
      {"bytes 104..127", [](driver::Bytes& r) { r[127] = 1; }, 2},
      {"other request", field([](driver::Pbr1& p) { p.request_id = 13; }), 5},
      {"other binding value", field([](driver::Pbr1& p) { p.challenge[3] ^= 1; }), 5},
      {"other driver", field([](driver::Pbr1& p) { p.driver[0] ^= 1; }), 4},
      {"equal identities", field([](driver::Pbr1& p) { p.service = p.driver; }), 4},
      {"value above 65535", field([](driver::Pbr1& p) { p.ready = 65536; }), 7},
      {"marker", [](driver::Bytes& r) { r[92] = 2; }, 7},
      {"family 5", field([](driver::Pbr1& p) { p.family = 5; }), 3},
      {"used 65 of 64", field([](driver::Pbr1& p) { p.busy = 65; }), 3},
      {"capacity 0", field([](driver::Pbr1& p) {
         p.capacity = 0;
         p.busy = 0;
       }),
       3},
      {"no generation", field([](driver::Pbr1& p) { p.now_ms = 0; }), 3},
      {"used 64 of 63", field([](driver::Pbr1& p) { p.capacity = 63; }), 3},
      {"capacity 65", field([](driver::Pbr1& p) { p.capacity = 65; }), 3},
      // The earlier check wins: a wrong request id with a bad family is code 5.
      {"request before family", field([](driver::Pbr1& p) {
         p.request_id = 1;
         p.family = 5;
       }),
       5},
  };
  auto read = read_pbr1(driver::encode(good), 12, binding_value, kDriver, kService);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->ready, 65535u);
  EXPECT_EQ(read->busy, 64u);
  // A driver with fewer work slots, and one whose listening family is not fixed yet.
  const struct {
    std::uint32_t capacity, used, family;
  } smaller[] = {{1, 0, 0}, {1, 1, 4}, {16, 3, 6}, {63, 63, 4}};
  for (const auto& c : smaller) {
    driver::Pbr1 p = good;
    p.capacity = c.capacity;
    p.busy = c.used;
    p.family = c.family;
    auto taken = read_pbr1(driver::encode(p), 12, binding_value, kDriver, kService);
    ASSERT_TRUE(taken.ok()) << c.capacity << " " << c.used;
    EXPECT_EQ(taken->capacity, c.capacity);
    EXPECT_EQ(taken->busy, c.used);
    EXPECT_EQ(taken->family, c.family);
  }
  for (const auto& c : cases) {
    driver::Bytes reply = driver::encode(good);
    c.change(reply);
    auto refused = read_pbr1(reply, 12, binding_value, kDriver, kService);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error(), c.code) << c.name;
  }
}

TEST(AdmissionRefusal, ItsTextNamesTheDriversStepAndStatus) {
  const AdmissionRefusal refusal{5, 0x0c04, 0xc0000022, 1, 2, 6};
  EXPECT_EQ(refusal.display(), "Gen2 admission refused at driver step 0x0c04 status 0xc0000022");
  EXPECT_EQ(refusal.debug(),
            "AdmissionRefusal { native: 5, step: 0x0c04, ntstatus: 0xc0000022, observed: 1, "
            "expected: 2, kind: 6 }");
  EXPECT_TRUE(is_admission_retry({IoError::windows(1237), std::nullopt}));
  EXPECT_TRUE(is_admission_retry({native_redemption_error(), AdmissionRefusal{1237}}));
  EXPECT_FALSE(is_admission_retry({IoError::windows(5), refusal}));
}

// The driver's acknowledgement of an admission request: its id echoed, operation 7 + action, the
// selection named, authorization `sequence`; `change` spoils it.
testing::AnswerStep acknowledged(std::uint64_t sequence, std::uint32_t granted_ms = 0,
                                 std::function<void(driver::Eak1&)> change = {}) {
  return admission_answer([=](driver::ByteView input) {
    driver::Eak1 ack{u64_at(input, 8),
                     0,
                     u32_at(input, 16) + 7,
                     0,
                     u64_at(input, 32),
                     sequence,
                     granted_ms,
                     kDriver,
                     kService};
    if (change) change(ack);
    return driver::encode(ack);
  });
}

TEST(AdmissionClient, ADirectLeaseIsAWholeNumberOfMillisecondsUnderTheCurrentAuthorization) {
  Rig rig({acknowledged(6), acknowledged(7, 1), acknowledged(7), acknowledged(8, 30000)});
  ASSERT_TRUE(rig.failure.empty()) << rig.failure;
  AdmissionClient client(rig.native, good_binding(), 21, rig.clock());
  struct Refused {
    std::int64_t seconds, nanoseconds;
  };
  for (const Refused r :
       {Refused{0, 0}, Refused{30, 1'000'000}, Refused{0, 1'500'000}, Refused{-1, 0}}) {
    auto lease = admission_lease_direct(client, r.seconds, r.nanoseconds);
    ASSERT_FALSE(lease.ok());
    EXPECT_EQ(lease.error().io, native_redemption_error());
  }
  EXPECT_TRUE(rig.device->inputs().empty());

  auto shortest = admission_lease_direct(client, 0, 1'000'000);
  ASSERT_TRUE(shortest.ok()) << shortest.error().io.text;
  EXPECT_EQ(*shortest, 1u);
  auto longest = admission_lease_direct(client, 30, 0);
  ASSERT_TRUE(longest.ok()) << longest.error().io.text;
  EXPECT_EQ(*longest, 30000u);
  const auto inputs = rig.device->inputs();
  ASSERT_EQ(inputs.size(), 4u);
  // Status, then the lease with the authorization the status read, on the client's selection.
  EXPECT_EQ(u32_at(inputs[0], 16), 5u);
  EXPECT_EQ(u32_at(inputs[1], 16), 3u);
  EXPECT_EQ(u32_at(inputs[1], 20), 1u);
  EXPECT_EQ(u64_at(inputs[1], 24), 6u);
  EXPECT_EQ(u64_at(inputs[1], 32), 21u);
  EXPECT_EQ(u32_at(inputs[3], 20), 30000u);
  EXPECT_EQ(u64_at(inputs[3], 24), 7u);
  EXPECT_TRUE(rig.device->deviations().empty());
}

TEST(AdmissionClient, AnAcknowledgementIsCheckedAsAWholeAndInTime) {
  struct Case {
    std::string name;
    std::vector<testing::FakeStep> steps;
    std::function<bool(AdmissionClient&)> run;
    bool accepted;
  };
  const auto revoke = [](AdmissionClient& c) { return admission_revoke(c).ok(); };
  const auto unselect = [](AdmissionClient& c) { return admission_unselect(c).ok(); };
  const auto lease = [](AdmissionClient& c) { return admission_lease_direct(c, 1, 0).ok(); };
  const std::vector<Case> cases = {
      {"revoke moves the authorization by one", {acknowledged(4), acknowledged(5)}, revoke, true},
      {"revoke that did not move it", {acknowledged(4), acknowledged(4)}, revoke, false},
      {"unselect moving it on", {acknowledged(4), acknowledged(9)}, unselect, true},
      {"unselect keeping it", {acknowledged(4), acknowledged(4)}, unselect, true},
      {"unselect moving it back", {acknowledged(4), acknowledged(3)}, unselect, false},
      {"lease granting more than asked", {acknowledged(4), acknowledged(5, 1001)}, lease, false},
      {"lease granting nothing", {acknowledged(4), acknowledged(5, 0)}, lease, false},
      {"status naming another selection",
       {acknowledged(4, 0, [](driver::Eak1& a) { a.object = 22; })},
       revoke,
       false},
      {"status naming a subject",
       {acknowledged(4, 0, [](driver::Eak1& a) { a.subject = 1; })},
       revoke,
       false},
      {"status of another driver",
       {acknowledged(4, 0, [](driver::Eak1& a) { a.driver[2] ^= 1; })},
       revoke,
       false},
      {"status with other operation",
       {acknowledged(4, 0, [](driver::Eak1& a) { a.operation = 11; })},
       revoke,
       false},
      {"status to another request",
       {acknowledged(4, 0, [](driver::Eak1& a) { a.request_id += 1; })},
       revoke,
       false},
  };
  for (const auto& c : cases) {
    Rig rig(c.steps);
    ASSERT_TRUE(rig.failure.empty()) << rig.failure;
    AdmissionClient client(rig.native, good_binding(), 21, rig.clock());
    EXPECT_EQ(c.run(client), c.accepted) << c.name;
  }

  // A correct status answer that comes back 5.1 s after it was sent is refused; 5 s still counts.
  for (const auto& [late, accepted] : {std::pair{5100ms, false}, std::pair{5000ms, true}}) {
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    auto slow = acknowledged(4);
    slow.answer = [now, answer = slow.answer, late = late](driver::ByteView input) {
      *now += late;
      return answer(input);
    };
    Rig rig({slow});
    ASSERT_TRUE(rig.failure.empty()) << rig.failure;
    AdmissionClock clock{[now] { return *now; }, [] { return std::optional<std::int64_t>(1); }};
    AdmissionClient client(rig.native, good_binding(), 21, clock);
    auto status = admission_status(client);
    ASSERT_EQ(status.ok(), accepted) << late.count();
    if (accepted) {
      EXPECT_EQ(*status, 4u);
    }
  }
}

testing::AnswerStep capability_answer(std::uint64_t capabilities) {
  return {driver::native_code(driver::function::kCapability), [capabilities](driver::ByteView) {
            driver::CapabilityRecord record;
            record.capabilities = capabilities;
            record.driver = kDriver;
            record.max_executables = 8;
            record.max_sessions = 8;
            record.max_endpoints = 8;
            return testing::FakeReply{0, driver::encode(record), {}};
          }};
}

TEST(AdmissionSelect, ARefusedSelectIsExplainedByTheDriversNewestEntryForIt) {
  const driver::Bytes app = application_id(40);
  struct Case {
    std::string name;
    std::uint32_t status;
    std::vector<testing::FakeStep> lookup;
    std::optional<AdmissionRefusal> refusal;
    bool retry;
  };
  // The select is request 1; the list names it (or another request) at tick `tick`.
  const auto list = [](std::uint64_t entry_request, std::uint64_t tick) {
    return admission_answer([=](driver::ByteView input) {
      return refusal_list(u64_at(input, 8), 3, 1, 3, entry_request, tick);
    });
  };
  const AdmissionRefusal explained{5, 0x0c04, 0xc0000022, 1, 2, 6};
  const std::vector<Case> cases = {
      {"explained",
       platform::ntstatus::kAccessDenied,
       {capability_answer(0x4000), list(1, 1000)},
       explained,
       false},
      {"recorded before the select",
       platform::ntstatus::kAccessDenied,
       {capability_answer(0x4000), list(1, 999)},
       std::nullopt,
       false},
      {"another request's entries",
       platform::ntstatus::kAccessDenied,
       {capability_answer(0x4000), list(2, 1000)},
       std::nullopt,
       false},
      {"a driver without a list",
       platform::ntstatus::kAccessDenied,
       {capability_answer(0x80000)},
       std::nullopt,
       false},
      {"a draining route",
       platform::ntstatus::kRetry,
       {capability_answer(0x4000), list(1, 1000)},
       AdmissionRefusal{1237, 0x0c04, 0xc0000022, 1, 2, 6},
       true},
  };
  for (const auto& c : cases) {
    std::vector<testing::FakeStep> steps{
        testing::status_answer(driver::native_code(driver::function::kAdmission), c.status)};
    steps.insert(steps.end(), c.lookup.begin(), c.lookup.end());
    Rig rig(steps);
    ASSERT_TRUE(rig.failure.empty()) << rig.failure;
    auto selected = admission_select(rig.native, good_binding(), {app, kDescriptor}, rig.clock());
    ASSERT_FALSE(selected.ok()) << c.name;
    const AdmissionError& error = selected.error();
    EXPECT_EQ(error.refusal, c.refusal) << c.name;
    EXPECT_EQ(error.io.windows_error, c.status == platform::ntstatus::kRetry ? 1237u : 5u);
    if (c.refusal) {
      EXPECT_EQ(error.io.text, c.refusal->display()) << c.name;
    }
    EXPECT_EQ(is_admission_retry(error), c.retry) << c.name;
    EXPECT_TRUE(rig.device->deviations().empty()) << c.name;
  }
}

TEST(AdmissionSelect, TheSelectCarriesItsBlobsAndYieldsTheDriversSelection) {
  const driver::Bytes app = application_id(40);
  Rig rig({acknowledged(0, 0, [](driver::Eak1& a) { a.object = 21; }),
           acknowledged(0, 0, [](driver::Eak1& a) { a.object = 0; }),
           acknowledged(0, 0, [](driver::Eak1& a) {
             a.object = 21;
             a.sequence = 1;
           })});
  ASSERT_TRUE(rig.failure.empty()) << rig.failure;
  auto selected = admission_select(rig.native, good_binding(), {app, kDescriptor}, rig.clock());
  ASSERT_TRUE(selected.ok()) << selected.error().io.text;
  EXPECT_EQ(*selected, 21u);
  const auto inputs = rig.device->inputs();
  ASSERT_EQ(inputs.size(), 1u);
  const driver::Bytes& sent = inputs[0];
  ASSERT_EQ(sent.size(), 192u + 40 + 64);
  EXPECT_EQ(u32_at(sent, 16), 1u);
  EXPECT_TRUE(std::equal(app.begin(), app.end(), sent.begin() + 192));
  EXPECT_TRUE(std::equal(kDescriptor.begin(), kDescriptor.end(), sent.begin() + 232));
  // No selection, or an authorization already moved, is not a selection.
  for (int i = 0; i < 2; ++i) {
    auto refused = admission_select(rig.native, good_binding(), {app, kDescriptor}, rig.clock());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().io, native_redemption_error());
  }
  // A descriptor of the wrong size is refused before it is sent.
  const driver::Bytes short_descriptor(63, 1);
  EXPECT_FALSE(admission_select(rig.native, good_binding(), {app, short_descriptor}).ok());
  EXPECT_EQ(rig.device->inputs().size(), 3u);
}

TEST(RetirementWalk, SixtyFourSelectionsAreWalkedAndASixtyFifthIsRefused) {
  for (const std::uint64_t held : {std::uint64_t{64}, std::uint64_t{65}}) {
    std::vector<testing::FakeStep> steps;
    for (std::uint64_t i = 1; i <= std::min<std::uint64_t>(held, 64) + 1; ++i) {
      const bool end = i > held;
      steps.push_back(admission_answer([i, end](driver::ByteView input) {
        return end ? retirement_end(u64_at(input, 8))
                   : retirement_answer(u64_at(input, 8), good_binding(), 100 + i);
      }));
    }
    Rig rig(steps);
    ASSERT_TRUE(rig.failure.empty()) << rig.failure;
    auto walked = enumerate_retired_selections(rig.native, good_binding(), rig.clock());
    ASSERT_EQ(walked.ok(), held == 64) << held;
    if (walked.ok()) {
      ASSERT_EQ(walked->size(), 64u);
      EXPECT_EQ(walked->back().selection, 164u);
    }
    // Each request walks on from the last selection seen.
    const auto inputs = rig.device->inputs();
    ASSERT_GE(inputs.size(), 2u);
    EXPECT_EQ(u64_at(inputs[0], 32), 0u);
    EXPECT_EQ(u64_at(inputs[1], 32), 101u);
  }
}

}  // namespace
}  // namespace quorvan::v1_gen2_control
