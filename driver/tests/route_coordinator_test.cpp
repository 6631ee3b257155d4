#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "admission_coordinator.hpp"
#include "base/little_endian.hpp"
#include "coordinator_filters.hpp"
#include "driver/driver_entry.hpp"
#include "driver/driver_host.hpp"
#include "driver/endpoint_records.hpp"
#include "driver/native_codes.hpp"
#include "driver/wfp_namespaces.hpp"
#include "endpoint_engine.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/security/crypto.hpp"
#include "route_coordinator.hpp"
#include "support/store_scope.hpp"
#include "testing/rigs/driver_rig.hpp"
#include "testing/machine/temporary_directory.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "udp_filters.hpp"
#include "udp_module.hpp"

namespace quorvan::driver {
namespace {

namespace fs = std::filesystem;
namespace kernel = platform::kernel;
using namespace status;

namespace driver_rig = quorvan::testing::driver_rig;
using namespace driver_rig;

class Coordinator : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(load(kernel_, dir_, driver_), STATUS_SUCCESS);
    auto opened = kernel_.io.open(std::string(kDeviceLinkName), {kRoute});
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    file_ = opened.file;
  }
  void TearDown() override { driver_.reset(); }

  // Sends one request and waits until the work queue has answered it.
  Outcome control(std::uint32_t function, const Bytes& input, std::uint32_t output,
                  kernel::ProcessId pid = kRoute, std::optional<std::uint32_t> code = {}) {
    auto got = std::make_shared<std::optional<Outcome>>();
    kernel_.io.device_control(file_, {pid}, code.value_or(native_code(function)), input, output,
                              [got](const kernel::Completion& c) {
                                *got = Outcome{c.status, c.output};
                              });
    kernel_.work.wait_idle();
    EXPECT_TRUE(got->has_value());
    return got->value_or(Outcome{0xFFFFFFFF, {}});
  }
  Outcome enroll(std::uint64_t id, std::uint32_t family) {
    return control(function::kServiceBinding, encode(binding(id, family)), kEak1Bytes);
  }
  // As the route service enrolls: asked again, with a fresh request id, while the driver answers
  // that it is not ready (a previous owner's coordinator still draining).
  Outcome enroll_when_ready(std::uint64_t& id, std::uint32_t family, kernel::ProcessId pid) {
    for (int attempt = 0;; ++attempt) {
      Outcome got =
          control(function::kServiceBinding, encode(binding(id++, family)), kEak1Bytes, pid);
      if (got.status != STATUS_DEVICE_NOT_READY || attempt == 1000) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::size_t coordinator_filters() const {
    std::size_t n = 0;
    for (const auto& f : kernel_.wfp.filters()) n += f.sublayer == G2C_SUBLAYER_INIT ? 1 : 0;
    return n;
  }
  std::size_t registered_callouts(const std::vector<std::uint32_t>& families) const {
    std::size_t n = 0;
    for (std::uint32_t family : families) {
      for (std::uint32_t role = 1; role <= G2C_ROLES; ++role) {
        n += kernel_.wfp.callout_registered(gc_key(role, family, 0, KeyKind::callout)) ? 1 : 0;
      }
    }
    return n;
  }

  const quorvan::testing::TemporaryDirectory temporary_;
  const fs::path dir_ = temporary_.path();
  test::TemporaryMachine machine_;
  kernel::Kernel kernel_;
  std::unique_ptr<Driver> driver_;
  kernel::FileId file_ = 0;
};

struct FamilyCase {
  std::uint32_t family;
  std::size_t filters;
  std::size_t callouts;
  std::size_t stream_slots;
  std::uint64_t ready;  // the readiness word the enrolled owner is answered
};
class CoordinatorFamily : public Coordinator, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(CoordinatorFamily, EnrollmentInstallsTheServiceFiltersAndTheHandshakeEchoesItsIdentities) {
  const FamilyCase c = GetParam();
  auto ack = enroll(5, c.family);
  ASSERT_EQ(ack.status, STATUS_SUCCESS);
  auto eak = decode_eak1(ack.output);
  ASSERT_TRUE(eak.ok()) << eak.error().message;
  EXPECT_EQ(eak->request_id, 5u);
  EXPECT_EQ(eak->operation, 1u);
  EXPECT_EQ(eak->driver, driver_->driver_instance());
  EXPECT_NE(eak->service, Id16{});
  EXPECT_EQ(coordinator_filters(), c.filters);
  EXPECT_EQ(registered_callouts({4, 6}), c.callouts);
  std::size_t stream_filters = 0, stream_callouts = 0;
  for (const auto& f : kernel_.wfp.filters()) stream_filters += f.sublayer == G2S_SUBLAYER_INIT;
  for (std::uint32_t family : {4u, 6u}) {
    for (std::uint32_t role : {G2S_GAME, G2S_SERVICE}) {
      stream_callouts += kernel_.wfp.callout_registered(gs_key(role, family, KeyKind::callout));
    }
  }
  EXPECT_EQ(stream_filters, c.stream_slots);
  EXPECT_EQ(stream_callouts, c.stream_slots);

  Eph1 hello{{1, 2, 3, 4}};
  auto answer = control(function::kHandshake, encode(hello), kEpn1Bytes);
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  auto epn = decode_epn1(answer.output);
  ASSERT_TRUE(epn.ok()) << epn.error().message;
  EXPECT_EQ(epn->nonce, hello.nonce);
  EXPECT_EQ(epn->capabilities, 0x7Fu);  // the enrolment made the UDP module
  EXPECT_EQ(epn->driver, eak->driver);
  EXPECT_EQ(epn->service, eak->service);
  auto proof = control(function::kBindingProof,
                       encode(ChallengeRecord{ChallengeKind::binding_proof, 2, {8}}), kPbr1Bytes);
  ASSERT_EQ(proof.status, STATUS_SUCCESS);
  auto ready = decode_pbr1(proof.output);
  ASSERT_TRUE(ready.ok()) << ready.error().message;
  EXPECT_EQ(ready->ready, c.ready);

  // A coordinator enrolls once.
  EXPECT_EQ(enroll(6, c.family).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(coordinator_filters(), c.filters);
}

INSTANTIATE_TEST_SUITE_P(Families, CoordinatorFamily,
                         ::testing::Values(FamilyCase{4, 7, 12, 2, 0xFCBF},
                                           FamilyCase{6, 7, 12, 2, 0xFD5F},
                                           FamilyCase{0, 14, 24, 4, 0xFFFF}));

TEST_F(Coordinator, StreamNamespaceRefusesForeignFiltersAndItsLossDegradesTheStore) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  EXPECT_EQ(gs_key(G2S_SERVICE, 6, KeyKind::callout),
            (filtering::Guid{0xa7e4c004, 4, 4, {}}));  // (role - 1) * 2 + 2 for IPv6
  // Another program's filter on a stream callout is refused by the callout.
  const auto other = kernel_.wfp.open_session(false);
  filtering::Filter foreign;
  foreign.key = {0x99, 1, 1, {}};
  foreign.provider = G2S_PROVIDER_INIT;
  foreign.sublayer = G2S_SUBLAYER_INIT;
  foreign.layer = filtering::Layer::stream_v4;
  foreign.action = filtering::ActionType::callout_unknown;
  foreign.callout = gs_key(G2S_GAME, 4, KeyKind::callout);
  std::uint64_t id = 0;
  EXPECT_EQ(kernel_.wfp.add_filter(other, foreign, &id), STATUS_ACCESS_DENIED);
  EXPECT_FALSE(driver_->coordinator()->store_degraded());
  // Deleting a stream filter from outside degrades the store.
  const auto filters = kernel_.wfp.filters(filtering::Layer::stream_v4);
  ASSERT_EQ(filters.size(), 2u);
  ASSERT_EQ(kernel_.wfp.delete_filter_by_id(other, filters[0].filter_id), 0u);
  EXPECT_TRUE(driver_->coordinator()->store_degraded());
}

// What an inventory outside the driver reads: every key it probes (provider, sublayer, each
// role's callout per family, each shared role's unscoped filter), and the unscoped filters an
// enrolled dual-family owner keeps, each of the shape the driver adds, a changed one refused.
TEST_F(Coordinator, TheNamespaceTablesNameWhatTheDriverRegistersAndTheUnscopedFiltersMatchIt) {
  using wfp::Namespace;
  struct Case {
    Namespace ns;
    std::vector<std::uint32_t> families;  // the families an inventory probes
    std::size_t probes;
  };
  // Native and stream roles in both families, the UDP roles in IPv4 only.
  for (const Case& c : {Case{Namespace::native, {4, 6}, 40}, Case{Namespace::stream, {4, 6}, 10},
                        Case{Namespace::udp, {4}, 6}}) {
    const auto& table = wfp::namespace_table(c.ns);
    std::set<filtering::Guid> keys{table.provider, table.sublayer};
    for (std::uint32_t role = 1; role <= table.roles; ++role) {
      for (std::uint32_t family : c.families) {
        const auto callout = wfp::callout_key(c.ns, role, family);
        ASSERT_TRUE(callout);
        EXPECT_EQ(callout->data1, table.callout_data1);
        EXPECT_EQ(callout->data2, table.schema);
        keys.insert(*callout);
        if (const auto f = wfp::unscoped_filter(c.ns, role, family)) {
          EXPECT_EQ(f->key.data1, table.filter_data1);
          EXPECT_EQ(f->callout, *callout);
          keys.insert(f->key);
        }
      }
    }
    EXPECT_EQ(keys.size(), c.probes) << table.name;
  }
  EXPECT_FALSE(wfp::callout_key(Namespace::stream, 3, 4)) << "the stream namespace has two roles";
  EXPECT_FALSE(wfp::unscoped_filter(Namespace::native, G2B_ORIGINAL_AUTH, 4)) << "a game role";

  ASSERT_EQ(enroll(1, 0).status, STATUS_SUCCESS);
  std::map<Namespace, std::size_t> present;
  for (Namespace ns : {Namespace::native, Namespace::stream, Namespace::udp}) {
    for (std::uint32_t role = 1; role <= wfp::namespace_table(ns).roles; ++role) {
      for (std::uint32_t family : {4u, 6u}) {
        const auto want = wfp::unscoped_filter(ns, role, family);
        if (!want) continue;
        const auto got = kernel_.wfp.filter_by_key(want->key);
        if (!got) continue;
        ++present[ns];
        EXPECT_TRUE(wfp::unscoped_filter_shape(ns, role, family, *got))
            << wfp::namespace_table(ns).name << " role " << role << " family " << family;
        auto changed = *got;
        changed.weight += 1;
        EXPECT_FALSE(wfp::unscoped_filter_shape(ns, role, family, changed));
        changed = *got;
        changed.conditions.push_back(
            {filtering::ConditionField::remote_port, filtering::Match::equal, {}});
        EXPECT_FALSE(wfp::unscoped_filter_shape(ns, role, family, changed));
        EXPECT_FALSE(wfp::unscoped_filter_shape(ns, role, family == 4 ? 6 : 4, *got))
            << "another family's key and layer";
      }
    }
  }
  EXPECT_EQ(present[Namespace::stream], 4u) << "both stream roles in both families";
  EXPECT_EQ(present[Namespace::udp], 2u) << "one datagram observer per family";
  EXPECT_EQ(present[Namespace::native], 14u) << "seven service roles in both families";
}

TEST_F(Coordinator, OwnerCleanupRemovesTheSessionAndTheNextOwnerEnrollsAfresh) {
  auto first = enroll(5, 4);
  ASSERT_EQ(first.status, STATUS_SUCCESS);
  // The owner's cleanup takes the dynamic session's objects with it.
  kernel_.io.cleanup(file_, {kRoute});
  kernel_.io.close(file_, {kRoute});
  EXPECT_EQ(coordinator_filters(), 0u);
  EXPECT_EQ(registered_callouts({4, 6}), 0u);
  // The next owner gets a fresh coordinator once the previous process is gone.
  kernel_.processes.exit(kRoute);
  auto next = kernel_.io.open(std::string(kDeviceLinkName), {kNextRoute});
  ASSERT_EQ(next.status, STATUS_SUCCESS);
  file_ = next.file;
  std::uint64_t id = 5;
  auto fresh = enroll_when_ready(id, 4, kNextRoute);
  ASSERT_EQ(fresh.status, STATUS_SUCCESS);
  EXPECT_NE(decode_eak1(fresh.output)->service, decode_eak1(first.output)->service);
  EXPECT_EQ(coordinator_filters(), 7u);
}

// The next owner may enroll before the previous owner's coordinator has drained (its reaper runs
// in the background): it is told the driver is not ready, not refused, and enrolls once the
// retired coordinator is gone. Here another session's filter names one of the retired
// coordinator's callouts, so it cannot drain until that filter goes.
TEST_F(Coordinator, TheNextOwnerWaitsWhileThePreviousOwnersCoordinatorDrains) {
  ASSERT_EQ(enroll(5, 4).status, STATUS_SUCCESS);
  const auto bindings = driver_->coordinator()->service_bindings(4);
  ASSERT_FALSE(bindings.empty());
  const auto holder = kernel_.wfp.open_session(true);
  filtering::Sublayer sublayer;
  sublayer.key = filtering::Guid{0x5eed0001};
  ASSERT_EQ(kernel_.wfp.add_sublayer(holder, sublayer), filtering::error::kSuccess);
  filtering::Filter filter;
  filter.key = filtering::Guid{0x5eed0002};
  filter.sublayer = sublayer.key;
  filter.action = filtering::ActionType::permit;
  std::uint64_t filter_id = 0;
  ASSERT_EQ(kernel_.wfp.add_filter(holder, filter, &filter_id), filtering::error::kSuccess);
  kernel_.wfp.tamper_filter(filter_id, [&](filtering::Filter& f) {
    f.action = filtering::ActionType::callout_terminating;
    f.callout = bindings.front().callout_key;
  });
  kernel_.io.cleanup(file_, {kRoute});
  kernel_.io.close(file_, {kRoute});
  kernel_.processes.exit(kRoute);
  ASSERT_EQ(driver_->lingering_coordinators(), 1u);
  auto next = kernel_.io.open(std::string(kDeviceLinkName), {kNextRoute});
  ASSERT_EQ(next.status, STATUS_SUCCESS);
  file_ = next.file;
  const auto enroll_next = [&](std::uint64_t request_id) {
    return control(function::kServiceBinding, encode(binding(request_id, 4)), kEak1Bytes,
                   kNextRoute);
  };
  EXPECT_EQ(enroll_next(6).status, STATUS_DEVICE_NOT_READY);
  EXPECT_EQ(enroll_next(7).status, STATUS_DEVICE_NOT_READY) << "asked again, still draining";
  EXPECT_EQ(coordinator_filters(), 0u);
  kernel_.wfp.close_session(holder);
  std::uint64_t request_id = 8;
  ASSERT_EQ(enroll_when_ready(request_id, 4, kNextRoute).status, STATUS_SUCCESS);
  EXPECT_EQ(driver_->lingering_coordinators(), 0u);
  EXPECT_EQ(coordinator_filters(), 7u);
}

TEST_F(Coordinator, EnrollmentRefusesAnotherServiceDescriptor) {
  struct Case {
    const char* name;
    Bytes sd;
  };
  Bytes short_sd = service_descriptor(kRouteSid);
  short_sd.resize(64);
  Bytes not_service = service_descriptor("S-1-5-21-11-22-33-44-55");
  const Case cases[] = {
      {"other per-service SID", service_descriptor("S-1-5-80-11-22-33-44-56")},
      {"not a per-service SID", not_service},
      {"64 bytes", short_sd},
  };
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    Esb1 request = binding(id++, 4);
    request.sd = c.sd;
    EXPECT_EQ(control(function::kServiceBinding, encode(request), kEak1Bytes).status,
              STATUS_ACCESS_DENIED)
        << c.name;
  }
  EXPECT_EQ(coordinator_filters(), 0u);
  EXPECT_EQ(registered_callouts({4, 6}), 0u);
}

TEST_F(Coordinator, RequestsAreCheckedBeforeTheyAreQueued) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  Bytes zero_nonce = encode(Eph1{});
  Bytes reserved = encode(Eph1{{1}});
  reserved[8] = 1;
  Bytes longer = encode(Eph1{{1}});
  longer.push_back(0);
  const Bytes good = encode(Eph1{{1}});
  struct Case {
    const char* name;
    std::uint32_t function;
    Bytes input;
    std::uint32_t output;
    std::optional<std::uint32_t> code;
    std::uint32_t status;
  };
  const Case cases[] = {
      {"zero nonce", function::kHandshake, zero_nonce, 96, {}, STATUS_ACCESS_DENIED},
      {"reserved word", function::kHandshake, reserved, 96, {}, STATUS_ACCESS_DENIED},
      {"33 bytes", function::kHandshake, longer, 96, {}, STATUS_ACCESS_DENIED},
      {"output 95", function::kHandshake, good, 95, {}, STATUS_INVALID_BUFFER_SIZE},
      {"other access bits", function::kHandshake, good, 96,
       native_code(function::kHandshake) & ~0xC000u, STATUS_INVALID_DEVICE_REQUEST},
      {"other method", function::kHandshake, good, 96, native_code(function::kHandshake) | 1u,
       STATUS_INVALID_DEVICE_REQUEST},
      {"proof output 127",
       function::kBindingProof,
       encode(ChallengeRecord{ChallengeKind::binding_proof, 3, {1}}),
       127,
       {},
       STATUS_INVALID_BUFFER_SIZE},
      {"UDP read of another record", function::kUdpRead, good, 256, {}, STATUS_INVALID_PARAMETER},
      {"UDP read output 255",
       function::kUdpRead,
       encode(UdpRead{4, 11}),
       255,
       {},
       STATUS_ACCESS_DENIED},
      {"UDP read of an unpublished scope",
       function::kUdpRead,
       encode(UdpRead{5, 11}),
       256,
       {},
       STATUS_DEVICE_BUSY},
      {"well formed", function::kHandshake, good, 96, {}, STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control(c.function, c.input, c.output, kRoute, c.code).status, c.status) << c.name;
  }
}

TEST_F(Coordinator, NativeRequestsNeedTheEnrolledOwner) {
  EXPECT_EQ(control(function::kHandshake, encode(Eph1{{1}}), kEpn1Bytes).status,
            STATUS_ACCESS_DENIED);
  ASSERT_EQ(enroll(1, 6).status, STATUS_SUCCESS);
  EXPECT_EQ(control(function::kHandshake, encode(Eph1{{1}}), kEpn1Bytes).status, STATUS_SUCCESS);
  // A refresh of a scope that was never published, and an unselect of a selection never made,
  // are refused.
  EXPECT_EQ(control(function::kGrantRefresh, encode(Egr1{2, 9, 1, 1000}), kEak1Bytes).status,
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(control(function::kAdmission, gai1(6, 3, 11, 12), kEak1Bytes).status,
            STATUS_ACCESS_DENIED);
  // Once the owner process has exited its requests are refused.
  kernel_.processes.exit(kRoute);
  EXPECT_EQ(control(function::kHandshake, encode(Eph1{{1}}), kEpn1Bytes).status,
            STATUS_ACCESS_DENIED);
}

// The read-only admission replies come back in their own sizes; an installation policy check
// is refused unless it names the trusted image, and otherwise attests the selection's objects.
TEST_F(Coordinator, AdmissionRepliesAndTheInstallationPolicyThroughTheDevice) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  RouteCoordinator& c = *driver_->coordinator();
  const auto status = control(function::kAdmission, gai1(9, 3, 11), kAdmissionStatusBytes);
  ASSERT_EQ(status.status, STATUS_SUCCESS);
  ASSERT_EQ(status.output.size(), kAdmissionStatusBytes);
  EXPECT_EQ(std::string(status.output.begin(), status.output.begin() + 4), "GAS1");
  EXPECT_TRUE(std::equal(c.driver_instance().begin(), c.driver_instance().end(),
                         status.output.begin() + 48));
  ASSERT_EQ(control(function::kAdmission, gai1(1, 4, 11), kEak1Bytes).status, STATUS_SUCCESS);
  const auto retirement = control(function::kAdmission, gai1(7, 5, 11), kAdmissionEnumerationBytes);
  ASSERT_EQ(retirement.status, STATUS_SUCCESS);
  ASSERT_EQ(retirement.output.size(), kAdmissionEnumerationBytes);
  EXPECT_EQ(base::load_le<std::uint64_t>(retirement.output.data() + 32), 12u);
  EXPECT_TRUE(std::equal(c.driver_instance().begin(), c.driver_instance().end(),
                         retirement.output.begin() + 192));
  EXPECT_TRUE(std::equal(c.service_identity().begin(), c.service_identity().end(),
                         retirement.output.begin() + 208));

  Bytes policy(192, 0);
  std::copy_n("GAI1", 4, policy.begin());
  policy[4] = 1;
  policy[6] = 0xC0;
  base::store_le<std::uint64_t>(&policy[8], 6);
  base::store_le<std::uint32_t>(&policy[16], 8);
  std::fill(policy.begin() + 56, policy.begin() + 72, 1);
  base::store_le<std::uint64_t>(&policy[72], kRecoveryImage.size());
  const auto digest = platform::sha256(kRecoveryImage);
  std::copy(digest.begin(), digest.end(), policy.begin() + 80);
  struct Case {
    const char* name;
    Bytes request;
    std::uint32_t step;
  };
  Bytes longer = policy;
  longer.resize(200);
  base::store_le<std::uint16_t>(&longer[6], 200);
  Bytes untrusted = policy;
  untrusted[80] ^= 1;
  const Case cases[] = {
      {"not 192 bytes", longer, admission_step::G2A_STEP_DISPATCH_POLICY_SIZE},
      {"not the trusted image", untrusted, admission_step::G2A_STEP_DISPATCH_RECOVERY_RELEASE},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(control(function::kAdmission, k.request, kEak1Bytes).status, STATUS_ACCESS_DENIED)
        << k.name;
    const auto ring = driver_->admission()->ring();
    ASSERT_FALSE(ring.empty());
    EXPECT_EQ(ring.back().step, k.step) << k.name;
    EXPECT_EQ(ring.back().action, 8u) << k.name;
  }
  // The selection's persisted objects are exactly the owner's, so the check attests them.
  const auto attested = control(function::kAdmission, policy, kEak1Bytes);
  ASSERT_EQ(attested.status, STATUS_SUCCESS);
  ASSERT_EQ(attested.output.size(), kEak1Bytes);
  EXPECT_EQ(std::string(attested.output.begin(), attested.output.begin() + 4), "EAK1");
  const auto refusals = control(function::kAdmission, gai1(10, 7, 11), kAdmissionRefusalsBytes);
  ASSERT_EQ(refusals.status, STATUS_SUCCESS);
  ASSERT_EQ(refusals.output.size(), kAdmissionRefusalsBytes);
  EXPECT_EQ(base::load_le<std::uint32_t>(refusals.output.data() + 48), 2u);

  // Each read-only reply is written only into its own reply size.
  struct Size {
    std::uint32_t action;
    std::uint32_t output;
    std::uint32_t status;
  };
  const Size sizes[] = {
      {9, kAdmissionStatusBytes + 32, STATUS_INVALID_BUFFER_SIZE},
      {10, kAdmissionRefusalsBytes - 1, STATUS_INVALID_BUFFER_SIZE},
      {7, kAdmissionEnumerationBytes + 32, STATUS_ACCESS_DENIED},
  };
  std::uint64_t id = 30;
  for (const auto& z : sizes) {
    const auto got = control(function::kAdmission, gai1(z.action, ++id, 11), z.output);
    EXPECT_EQ(got.status, z.status) << "action " << z.action << " into " << z.output;
    EXPECT_TRUE(got.output.empty() || std::all_of(got.output.begin(), got.output.end(),
                                                  [](std::uint8_t b) { return b == 0; }))
        << "action " << z.action << " into " << z.output;
  }
}

TEST_F(Coordinator, RequestsNamingNoReceiptOrPublishedScopeAreRefusedAtEntry) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  RouteCoordinator& coordinator = *driver_->coordinator();
  // One redirect receipt in the coordinator's store, for scope 11.
  Epw1 w;
  w.driver = coordinator.driver_instance();
  w.service = coordinator.service_identity();
  w.app = Bytes32{3};
  w.descriptor = Bytes32{4};
  w.account = Id16{5};
  w.account_session = Id16{6};
  w.scope = 11;
  w.policy = 12;
  w.policy_value_2 = 13;
  w.listener = 14;
  w.policy_value_4 = 15;
  w.policy_value_5 = 16;
  w.session_value = 17;
  w.target_key = Id16{18};
  w.target_address = Address{1, 1, 1, 1};
  w.target_binding = Bytes32{19};
  w.listener_nonce = Id16{20};
  w.listener_endpoint = 30;
  w.listening_local = Address{127, 0, 0, 1};
  w.listening_local_port = 40000;
  w.listening_family = 4;
  w.listening_compartment = 1;
  w.ingress_address = Address{8, 8, 4, 4};
  w.ingress_port = 443;
  auto policy = g2c_policy_data(encode(w));
  ASSERT_TRUE(policy.ok());
  policy->policy_digest = platform::sha256(encode(w));
  policy->owner_process = 1;
  policy->owner_file = 2;
  policy->until = 100000;
  policy->grant_sequence = 1;
  policy->original_auth_filter = 101;
  policy->accept_filter = 102;
  policy->resource_filter = 103;
  policy->proxy_filter = 104;
  policy->proxy_pid = kRoute;
  NativeTuple connect;
  connect.remote = Address{8, 8, 8, 8};
  connect.remote_port = 27015;
  connect.family = 4;
  connect.compartment = 1;
  std::array<std::uint8_t, kEpc1Bytes> candidate{};
  ASSERT_EQ(coordinator.store().with_engine([&](EndpointEngine& engine) {
    const std::uint32_t published = g2n_publish(engine, *policy, 90000);
    return published != 0 ? published
                          : g2n_issue_candidate(engine, 11, 50, connect, Id16{9}, 90000, candidate);
  }),
            0u);
  Erq1 redemption;
  redemption.request_id = 7;
  redemption.candidate = candidate;
  redemption.proxy_endpoint = 60;
  redemption.peer_endpoint = 61;
  redemption.redemption_value_a = Id16{1};
  redemption.redemption_value_b = Id16{2};
  redemption.redemption_value_c = w.listener_nonce;
  redemption.ingress_remote = w.ingress_address;
  redemption.ingress_remote_port = 443;
  redemption.family = 4;
  redemption.proxy_local = Address{127, 0, 0, 1};
  redemption.proxy_local_port = 40000;
  redemption.proxy_remote = Address{127, 0, 0, 1};
  redemption.proxy_remote_port = 50001;
  Erq1 unknown = redemption;
  unknown.candidate[130] ^= 1;  // another nonce: no receipt carries this context
  // The known receipt passes the entry; the handler refuses it: its scope has no published row.
  EXPECT_EQ(control(function::kRedeem, encode(redemption), kEra1Bytes).status,
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(control(function::kRedeem, encode(unknown), kEra1Bytes).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(control(function::kEndpointQuery,
                    encode(LeaseRecord{LeaseRecordKind::query, 8, 1, 1, 60, 61}), kEra1Bytes)
                .status,
            STATUS_ACCESS_DENIED);  // the receipt is not redeemed: its endpoints are unset
  EXPECT_EQ(control(function::kScopeStatus, encode(ScopeRecord{ScopeRecordKind::status, 9, 11}),
                    kEak1Bytes)
                .status,
            STATUS_ACCESS_DENIED);  // granted in the engine, but no published row
  // A degraded store removes the device for every later request of the owner.
  coordinator.store().degrade();
  EXPECT_TRUE(coordinator.store_degraded());
  EXPECT_EQ(control(function::kRedeem, encode(redemption), kEra1Bytes).status,
            STATUS_DEVICE_REMOVED);
}

TEST_F(Coordinator, AnEndpointQueryIsAnsweredThroughTheScopesRow) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  RouteCoordinator& coordinator = *driver_->coordinator();
  const std::uint64_t now = std::max<std::uint64_t>(kernel_.interrupt_time_ms(), 1);
  StorePrepare scope = store_scope::body(11, "game.exe", now, coordinator.driver_instance(),
                                         coordinator.service_identity());
  // The enrollment's observer holds the service's own application and descriptor.
  scope.service_app = app_id();
  scope.service_sd = service_descriptor(kRouteSid);
  for (auto& f : scope.filters) {
    if (f.application_role == G2B_SERVICE_ROLE) {
      f.condition_digest = gc_conditions(scope.service_app, scope.service_sd);
    }
  }
  ASSERT_EQ(store_scope::publish_scope(coordinator.store(), scope, kRoute, file_, now), 0u);
  // A redirected connection of the scope, accepted, bound and redeemed by the owner.
  const Address loopback{127, 0, 0, 1};
  ASSERT_EQ(coordinator.store().with_engine([&](EndpointEngine& engine) {
    std::array<std::uint8_t, kEpc1Bytes> candidate{};
    std::uint32_t r = store_scope::redirect_game_leg(engine, scope, now, candidate);
    G2nObservation accepted;
    accepted.endpoint = 60;
    accepted.parent = scope.policy.window.listener_endpoint;
    accepted.filter = scope.policy.accept_filter;
    accepted.kind = G2N_ACCEPTED;
    accepted.live = true;
    accepted.tuple = store_scope::tuple(loopback, store_scope::kListenerPort, loopback, 50001);
    if (r == 0) r = g2n_observe(engine, accepted);
    G2nObservation bound = accepted;
    bound.endpoint = 61;
    bound.parent = 0;
    bound.filter = scope.policy.resource_filter;
    bound.kind = G2N_RESOURCE;
    bound.tuple = store_scope::tuple({}, 50100, {}, 0);
    if (r == 0) r = g2n_observe(engine, bound);
    Erq1 redemption;
    redemption.candidate = candidate;
    redemption.proxy_endpoint = 60;
    redemption.peer_endpoint = 61;
    redemption.redemption_value_a = Id16{1};
    redemption.redemption_value_b = Id16{2};
    redemption.redemption_value_c = scope.policy.window.listener_nonce;
    redemption.ingress_remote = scope.policy.window.ingress_address;
    redemption.ingress_remote_port = scope.policy.window.ingress_port;
    redemption.family = 4;
    redemption.proxy_local = loopback;
    redemption.proxy_local_port = store_scope::kListenerPort;
    redemption.proxy_remote = loopback;
    redemption.proxy_remote_port = 50001;
    std::array<std::uint8_t, kEpb1Bytes> record{};
    if (r == 0) {
      r = g2n_redeem(engine, redemption, platform::sha256(candidate), Requester{kRoute, file_},
                     now, 10000, record);
    }
    return r;
  }),
            0u);
  const auto answer = control(function::kEndpointQuery,
                              encode(LeaseRecord{LeaseRecordKind::query, 8, 1, 1, 60, 61}),
                              kEra1Bytes);
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  const auto era = decode_era1(answer.output);
  ASSERT_TRUE(era.ok()) << era.error().message;
  EXPECT_EQ(era->request_id, 8u);
  EXPECT_EQ(era->receipt, 1u);
  EXPECT_EQ(era->renewal, 1u);
  EXPECT_GE(era->remaining_ms, 1u);
  EXPECT_LE(era->remaining_ms, 10000u);
  EXPECT_TRUE(validate_epb(era->endpoint).ok());
  // A query with a stale renewal count passes the entry but not the store's gate.
  EXPECT_EQ(control(function::kEndpointQuery,
                    encode(LeaseRecord{LeaseRecordKind::query, 9, 1, 2, 60, 61}), kEra1Bytes)
                .status,
            STATUS_ACCESS_DENIED);
}

TEST_F(Coordinator, OneRequestIdInFlightAndCancelledWorkNeverRuns) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  // Hold the work queue so the requests stay queued.
  std::promise<void> release;
  auto held = release.get_future().share();
  ASSERT_TRUE(kernel_.work.queue([held] { held.wait(); }));
  const Bytes query = encode(ChallengeRecord{ChallengeKind::boot, 40, {5}});
  std::optional<Outcome> first, second;
  auto irp = kernel_.io.device_control(
      file_, {kRoute}, native_code(function::kBootQuery), query, kEkb1Bytes,
      [&](const kernel::Completion& c) { first = Outcome{c.status, c.output}; });
  kernel_.io.device_control(file_, {kRoute}, native_code(function::kBootQuery), query, kEkb1Bytes,
                            [&](const kernel::Completion& c) {
                              second = Outcome{c.status, c.output};
                            });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, STATUS_DEVICE_BUSY);
  EXPECT_FALSE(first.has_value());
  kernel_.io.cancel(irp);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, STATUS_CANCELLED);
  release.set_value();
  kernel_.work.wait_idle();
  // The slot and the id are free again.
  auto answer = control(function::kBootQuery, query, kEkb1Bytes);
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  auto boot = decode_ekb1(answer.output);
  ASSERT_TRUE(boot.ok()) << boot.error().message;
  EXPECT_EQ(boot->boot_identity, kBootIdentity);
  EXPECT_EQ(boot->challenge, Id16{5});
  EXPECT_EQ(boot->request_id, 40u);
}

// The boot witness is proved again at each use: rewritten with another identity or deleted
// after the start, the boot query and the readiness proof are refused until it is back.
TEST_F(Coordinator, TheBootQueryAndTheReadinessProofNeedTheWitnessKeptAtStart) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  std::uint64_t id = 60;
  const auto boot = [&] {
    return control(function::kBootQuery, encode(ChallengeRecord{ChallengeKind::boot, ++id, {5}}),
                   kEkb1Bytes)
        .status;
  };
  const auto proof = [&] {
    return control(function::kBindingProof,
                   encode(ChallengeRecord{ChallengeKind::binding_proof, ++id, {8}}), kPbr1Bytes)
        .status;
  };
  ASSERT_EQ(boot(), STATUS_SUCCESS);
  ASSERT_EQ(proof(), STATUS_SUCCESS);
  ASSERT_TRUE(lay_boot_witness(Id16{0x77}));
  EXPECT_EQ(boot(), STATUS_ACCESS_DENIED) << "rewritten";
  EXPECT_EQ(proof(), STATUS_ACCESS_DENIED) << "rewritten";
  ASSERT_TRUE(lay_boot_witness(kBootIdentity));
  EXPECT_EQ(boot(), STATUS_SUCCESS);
  EXPECT_EQ(proof(), STATUS_SUCCESS);
  // A witness made again after its key was deleted is another key, even with the same value.
  ASSERT_TRUE(delete_boot_witness());
  EXPECT_EQ(boot(), STATUS_ACCESS_DENIED) << "deleted";
  EXPECT_EQ(proof(), STATUS_ACCESS_DENIED) << "deleted";
  ASSERT_TRUE(lay_boot_witness(kBootIdentity));
  EXPECT_EQ(boot(), STATUS_ACCESS_DENIED) << "made again";
}

// An owner is enrolled only in the boot the witness still proves.
TEST_F(Coordinator, AnEnrolmentUnderARewrittenWitnessIsRefused) {
  ASSERT_TRUE(lay_boot_witness(Id16{0x77}));
  EXPECT_NE(enroll(1, 4).status, STATUS_SUCCESS);
  ASSERT_NE(driver_->coordinator(), nullptr);
  EXPECT_FALSE(driver_->coordinator()->enrolled());
}

TEST_F(Coordinator, BootClockAnswersOnlyInTheBootItWasMadeFor) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  const Bytes query = encode(ChallengeRecord{ChallengeKind::binding_epoch, 2, {6}});
  auto answer = control(function::kBindingEpoch, query, kEbr1Bytes);
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  auto epoch = decode_ebr1(answer.output);
  ASSERT_TRUE(epoch.ok()) << epoch.error().message;
  EXPECT_EQ(epoch->boot_id, kernel_.boot_id);
  EXPECT_EQ(epoch->challenge, Id16{6});
  EXPECT_EQ(epoch->driver, driver_->driver_instance());
  EXPECT_NE(epoch->now_ms, 0u);
  kernel_.boot_id += 1;
  EXPECT_EQ(control(function::kBindingEpoch,
                    encode(ChallengeRecord{ChallengeKind::binding_epoch, 3, {6}}), kEbr1Bytes)
                .status,
            STATUS_ACCESS_DENIED);
}

TEST_F(Coordinator, ReadinessProvesTheServiceFiltersAreIntact) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  const Bytes query = encode(ChallengeRecord{ChallengeKind::binding_proof, 2, {8}});
  auto answer = control(function::kBindingProof, query, kPbr1Bytes);
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  auto ready = decode_pbr1(answer.output);
  ASSERT_TRUE(ready.ok()) << ready.error().message;
  EXPECT_EQ(ready->ready, 0xFEBFu & ~0x0200u);  // IPv4 only: no dual-family UDP bit
  EXPECT_EQ(ready->family, 4u);
  EXPECT_EQ(ready->challenge, Id16{8});
  EXPECT_EQ(ready->busy, 0u);  // no scope has work or is closing
  // A service filter changed from outside no longer proves readiness.
  const auto filters = kernel_.wfp.filters();
  const auto changed = std::find_if(filters.begin(), filters.end(), [](const auto& f) {
    return f.sublayer == G2C_SUBLAYER_INIT;
  });
  ASSERT_NE(changed, filters.end());
  kernel_.wfp.tamper_filter(changed->filter_id, [](filtering::Filter& f) { f.weight += 1; });
  EXPECT_EQ(control(function::kBindingProof,
                    encode(ChallengeRecord{ChallengeKind::binding_proof, 3, {8}}), kPbr1Bytes)
                .status,
            STATUS_ACCESS_DENIED);
}

TEST_F(Coordinator, AnEngineStateChangeEndsTheEnrolledOwner) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  ASSERT_EQ(control(function::kHandshake, encode(Eph1{{1}}), kEpn1Bytes).status, STATUS_SUCCESS);
  kernel_.wfp.set_running(false);
  kernel_.wfp.set_running(true);
  EXPECT_TRUE(driver_->coordinator()->store_degraded());
  EXPECT_TRUE(driver_->coordinator()->owner_fenced());
  // The stopped coordinator's requests see the device removed.
  EXPECT_EQ(control(function::kHandshake, encode(Eph1{{1}}), kEpn1Bytes).status,
            STATUS_DEVICE_REMOVED);
}

TEST_F(Coordinator, EnrollmentNeedsARunningEngine) {
  kernel_.wfp.set_running(false);
  EXPECT_EQ(enroll(1, 4).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(registered_callouts({4, 6}), 0u);
}

}  // namespace
}  // namespace quorvan::driver

namespace quorvan::driver {
namespace {

class CoordinatorScope : public Coordinator {
 protected:
  filtering::ClassifyResult service_event(filtering::Layer layer, std::uint64_t endpoint,
                                          kernel::ProcessId pid = kRoute,
                                          std::uint64_t parent = 0,
                                          std::uint16_t remote_port = 50001) {
    return driver_rig::service_event(kernel_, layer, endpoint, pid, parent, remote_port);
  }
  void listen() { driver_rig::listen(kernel_); }
  Epp1 publication(std::uint64_t id, std::uint64_t scope, std::uint64_t listener) {
    RouteCoordinator& c = *driver_->coordinator();
    return driver_rig::publication(id, scope, listener, c.driver_instance(), c.service_identity());
  }
  // A UDP socket of `image` (run by the user the publications name) connecting to a public
  // remote, as the engine classifies its connect; `flow` numbers its flow, endpoint and port.
  static filtering::ClassifyValues udp_socket(const std::string& image, std::uint64_t flow) {
    filtering::ClassifyValues v;
    v.layer = filtering::Layer::auth_connect_v4;
    v.protocol = 17;
    v.local = kUdpLocal;
    v.local_port = static_cast<std::uint16_t>(50000 + flow);
    v.remote = kUdpRemote;
    v.remote_port = 27015;
    v.app_id = store_scope::utf16(image);
    v.sids = {platform::sid_from_string("S-1-5-21-11-22-33-1001").value()};
    v.process_id = 500;
    v.endpoint_id = 0x7000 + flow;
    v.flow_handle = flow;
    return v;
  }
  // The connect permitted, and the socket's flow known to the stack for inbound datagrams.
  bool udp_connect(const filtering::ClassifyValues& v) {
    kernel_.wfp.add_datagram_flow(
        {v.flow_handle, v.endpoint_id, 4, v.local, v.local_port, v.remote, v.remote_port, 1});
    return kernel_.wfp.classify(v).permitted;
  }
  // One outbound datagram of the socket: its UDP header and payload.
  static filtering::ClassifyValues datagram_values(filtering::ClassifyValues v,
                                                   const std::string& payload) {
    v.layer = filtering::Layer::datagram_data_v4;
    const auto length = static_cast<std::uint16_t>(payload.size() + 8);
    v.packet = {static_cast<std::uint8_t>(v.local_port >> 8),
                static_cast<std::uint8_t>(v.local_port & 0xFF),
                static_cast<std::uint8_t>(v.remote_port >> 8),
                static_cast<std::uint8_t>(v.remote_port & 0xFF),
                static_cast<std::uint8_t>(length >> 8),
                static_cast<std::uint8_t>(length & 0xFF),
                0,
                0};
    v.packet.insert(v.packet.end(), payload.begin(), payload.end());
    return v;
  }
  void route_game() {
    ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
    ASSERT_EQ(control(function::kAdmission, gai1(1, 2, 11), kEak1Bytes).status, STATUS_SUCCESS);
    listen();
    ASSERT_EQ(control(function::kListenerLease, encode(claim_request(3, 11)), kEak1Bytes).status,
              STATUS_SUCCESS);
    ASSERT_EQ(control(function::kScopePublish, encode(publication(4, 11, 1)), kEak1Bytes).status,
              STATUS_SUCCESS);
  }
  // The road up to a stream lease: the owner enrolled with its listener claimed for scope 11; the
  // scope's row over the service's own filters published through the sealed path; a game
  // connection redirected to the listener from 127.0.0.1:50001 (game endpoint 50); the service's
  // accepted end of it (endpoint 60) permitted; and that connection's flow (900) established,
  // which gives it its stream lease. `body` receives the published row.
  void lease_accepted_leg(StorePrepare& body) {
    ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
    listen();
    ASSERT_EQ(control(function::kListenerLease, encode(claim_request(2, 11)), kEak1Bytes).status,
              STATUS_SUCCESS);
    RouteCoordinator& c = *driver_->coordinator();
    const std::uint64_t now = std::max<std::uint64_t>(kernel_.interrupt_time_ms(), 1);
    // The scope's row over the service's own filters, published through the sealed path.
    body = store_scope::body(11, "game.exe", now, c.driver_instance(), c.service_identity());
    body.service_app = app_id();
    body.service_sd = service_descriptor(kRouteSid);
    Epw1& w = body.policy.window;
    w.listener = 1;
    w.listener_endpoint = kListenerEndpoint;
    w.listener_nonce = Id16{4, 4, 4};
    std::vector<FilterBinding> filters{body.filters.front()};
    for (const auto& b : c.service_bindings(4)) {
      filters.push_back(b);
      if (b.role == G2B_ACCEPT) body.policy.accept_filter = b.native_filter_id;
      if (b.role == G2B_RESOURCE) body.policy.resource_filter = b.native_filter_id;
      if (b.role == G2B_PROXY_AUTH) body.policy.proxy_filter = b.native_filter_id;
    }
    ASSERT_EQ(filters.size(), 8u);
    body.filters = filters;
    StoreRow* row = nullptr;
    ASSERT_EQ(c.store().prepare(body, kRoute, file_, row), 0u);
    const auto fence = c.store().fence(11);
    ASSERT_TRUE(fence && fence->bound);
    ASSERT_EQ(
        c.store().publish_verified(row,
                                   PublicationProof{g2b_verified_seal(), &c.store(), row, row->id,
                                                    fence->generation, fence->resource_sequence},
                                   now),
        0u);
    // A game connection redirected to the listener from 127.0.0.1:50001.
    std::array<std::uint8_t, kEpc1Bytes> candidate{};
    ASSERT_EQ(c.store().with_engine([&](EndpointEngine& engine) {
      return store_scope::redirect_game_leg(engine, body, now, candidate);
    }),
              0u);
    ASSERT_TRUE(
        service_event(filtering::Layer::auth_recv_accept_v4, 60, kRoute, kListenerEndpoint, 50001)
            .permitted);
    filtering::ClassifyValues established;
    established.layer = filtering::Layer::flow_established_v4;
    established.local = kLoopbackV4;
    established.local_port = kPort;
    established.remote = kLoopbackV4;
    established.remote_port = 50001;
    established.app_id = app_id();
    established.sids = {platform::sid_from_string(kRouteSid).value()};
    established.process_id = kRoute;
    established.endpoint_id = 60;
    established.flow_handle = 900;
    kernel_.wfp.classify(established);
  }
  static constexpr filtering::IpAddress kUdpLocal{10, 0, 0, 5};
  static constexpr filtering::IpAddress kUdpRemote{1, 1, 1, 1};
  std::size_t udp_filters(std::uint64_t scope) const {
    std::size_t n = 0;
    for (std::uint32_t role : {G2U_ROLE_AUTH, G2U_ROLE_RELEASE}) {
      n += kernel_.wfp.filter_by_key(gu_key(role, 4, scope, UdpKeyKind::filter)) ? 1 : 0;
    }
    return n;
  }
  // A program's connect as the preload library hands it to the engine.
  platform::ConnectVerdict game_connect(const std::string& image, std::uint32_t rid,
                                        std::uint32_t pid, std::uint16_t local_port = 50500) {
    filtering::ClassifyValues v;
    v.local = filtering::IpAddress{};
    v.local_port = local_port;
    v.remote = store_scope::v4(1, 1, 1, 1);
    v.remote_port = 443;
    v.app_id = store_scope::utf16(image);
    const std::string user = "S-1-5-21-11-22-33-" + std::to_string(rid);
    v.sids = {platform::sid_from_string(user).value()};
    v.process_id = pid;
    v.endpoint_id = ++next_endpoint_;
    return connect_verdict(kernel_.wfp, v, 4);
  }
  std::uint64_t next_endpoint_ = 0x20000;
  // Another program's filter for `image`'s flows at `layer`, in a sublayer heavier than every
  // sublayer of the driver's, so the driver's callouts are asked after it has decided.
  void foreign_filter(filtering::Layer layer, filtering::ActionType action, std::uint32_t flags,
                      const std::string& image) {
    const filtering::Guid sublayer{0xf0e1};
    if (foreign_session_ == 0) {
      foreign_session_ = kernel_.wfp.open_session(true);
      filtering::Sublayer heavier;
      heavier.key = sublayer;
      heavier.weight = 0x7800;
      ASSERT_EQ(kernel_.wfp.add_sublayer(foreign_session_, heavier), filtering::error::kSuccess);
    }
    filtering::Filter f;
    f.key = filtering::Guid{0xf0e2 + ++foreign_filters_};
    f.sublayer = sublayer;
    f.layer = layer;
    f.action = action;
    f.flags = flags;
    f.conditions = {{filtering::ConditionField::app_id, filtering::Match::equal,
                     {filtering::ValueType::byte_blob, 0, store_scope::utf16(image)}}};
    std::uint64_t id = 0;
    ASSERT_EQ(kernel_.wfp.add_filter(foreign_session_, f, &id), filtering::error::kSuccess);
    foreign_ids_.push_back(id);
  }
  void remove_foreign_filters() {
    for (const std::uint64_t id : foreign_ids_) {
      ASSERT_EQ(kernel_.wfp.delete_filter_by_id(foreign_session_, id), filtering::error::kSuccess);
    }
    foreign_ids_.clear();
  }
  filtering::SessionId foreign_session_ = 0;
  std::uint32_t foreign_filters_ = 0;
  std::vector<std::uint64_t> foreign_ids_;
  // Every event of the diagnostics ring, oldest first, read page by page to its end.
  std::vector<DiagnosticEntry> ring_events() {
    return ring_pages([&](const Bytes& query) {
      const auto got = control(function::kDiagnostics, query, 4736);
      EXPECT_EQ(got.status, STATUS_SUCCESS);
      return got.output;
    });
  }
  // The same read of a coordinator's ring directly, once no owner is left to ask.
  std::vector<DiagnosticEntry> ring_events(DiagnosticsRing& ring) {
    return ring_pages([&](const Bytes& query) {
      Bytes out(4736);
      std::uint32_t written = 0;
      EXPECT_EQ(ring.query(query, kernel_.interrupt_time_ms(), {}, out, written), 0u);
      out.resize(written);
      return out;
    });
  }
  std::vector<DiagnosticEntry> ring_pages(const std::function<Bytes(const Bytes&)>& ask) {
    std::vector<DiagnosticEntry> all;
    for (std::uint64_t after = 0;;) {
      const auto page = decode_eqr2(ask(encode(Eqt2{++ring_request_, Id16{7}, after, 16, 0})));
      EXPECT_TRUE(page.ok()) << (page.ok() ? "" : page.error().message);
      if (!page.ok() || page->entries.empty()) return all;
      all.insert(all.end(), page->entries.begin(), page->entries.end());
      after = page->entries.back().sequence();
    }
  }
  std::uint64_t ring_request_ = 9000;
  std::size_t scope_filters(std::uint64_t scope) const {
    std::size_t n = 0;
    for (std::uint32_t role : {G2B_ORIGINAL_AUTH, G2B_REDIRECT, G2B_GAME_CLOSE, G2B_GAME_FLOW,
                               G2B_GAME_RELEASE}) {
      n += kernel_.wfp.filter_by_key(gc_key(role, 4, scope, KeyKind::filter)) ? 1 : 0;
    }
    return n;
  }
};

// A published scope's game filters, native and UDP, read back with the shape the driver's public
// table gives them; the same filter under another scope's key, or as another family's, is not.
TEST_F(CoordinatorScope, APublishedScopesFiltersHaveTheirScopedShape) {
  ASSERT_NO_FATAL_FAILURE(route_game());
  using wfp::Namespace;
  std::map<Namespace, std::size_t> present;
  for (Namespace ns : {Namespace::native, Namespace::udp}) {
    for (std::uint32_t role = 1; role <= wfp::namespace_table(ns).roles; ++role) {
      const auto want = wfp::scoped_filter(ns, role, 4, 11);
      EXPECT_EQ(want.has_value(), !wfp::shared_role(ns, role)) << "role " << role;
      if (!want) continue;
      const auto got = kernel_.wfp.filter_by_key(want->key);
      ASSERT_TRUE(got) << wfp::namespace_table(ns).name << " role " << role;
      ++present[ns];
      EXPECT_TRUE(wfp::scoped_filter_shape(ns, role, 4, *got))
          << wfp::namespace_table(ns).name << " role " << role;
      auto moved = *got;
      moved.key.data4[0] = 12;
      EXPECT_FALSE(wfp::scoped_filter_shape(ns, role, 4, moved)) << "a raw context not its scope";
      EXPECT_FALSE(wfp::scoped_filter_shape(ns, role, 6, *got)) << "another family's";
      EXPECT_FALSE(wfp::unscoped_filter_shape(ns, role, 4, *got));
    }
  }
  EXPECT_EQ(present[Namespace::native], 5u);
  EXPECT_EQ(present[Namespace::udp], 2u);
  EXPECT_FALSE(wfp::scoped_filter(Namespace::native, G2B_ORIGINAL_AUTH, 4, 0)) << "no scope";
  EXPECT_FALSE(wfp::scoped_filter(Namespace::stream, 1, 4, 11)) << "every stream role is shared";
}

// Teardown detaches every UDP flow of the owner; a socket the game keeps open holds it 30 s at
// most, and that stall is reported once.
TEST_F(CoordinatorScope, UdpTeardownGivesUpOnASocketStillOpenAfter30sAndReportsIt) {
  ASSERT_NO_FATAL_FAILURE(route_game());
  const auto game = udp_socket("C:\\games\\game.exe", 1);
  ASSERT_TRUE(udp_connect(game));
  // The engine still knows the game's socket, so nothing proves it closed.
  kernel_.wfp.add_endpoint(
      {game.endpoint_id, 17, 4, game.local, game.local_port, game.app_id, game.process_id});
  RouteCoordinator& c = *driver_->coordinator();
  c.stop();
  std::atomic<bool> drained{false};
  std::thread drain([&] {
    while (c.owner_drain() != result::G2_OK) {
    }
    drained = true;
  });
  // The 30 s pass in the kernel's time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!drained && std::chrono::steady_clock::now() < until) {
    kernel_.advance_ms(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  drain.join();
  EXPECT_EQ(c.udp(), nullptr);
  ASSERT_NE(c.diagnostics(), nullptr);
  std::vector<std::uint32_t> stalls;
  for (const auto& e : ring_events(*c.diagnostics())) {
    if (e.kind() == 26 && e.status() == 0x102u) stalls.push_back(e.detail());
  }
  EXPECT_EQ(stalls, std::vector<std::uint32_t>{1}) << "the open socket, once; no flow was held";
}

TEST_F(CoordinatorScope, AnObservedListenerIsClaimedOnceForOneScope) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  // Not yet listening: nothing to claim.
  EXPECT_EQ(control(function::kListenerLease, encode(claim_request(2, 11)), kEak1Bytes).status,
            STATUS_ACCESS_DENIED);
  listen();
  const auto claimed = control(function::kListenerLease, encode(claim_request(3, 11)), kEak1Bytes);
  ASSERT_EQ(claimed.status, STATUS_SUCCESS);
  const auto ack = decode_eak1(claimed.output);
  ASSERT_TRUE(ack.ok()) << ack.error().message;
  EXPECT_EQ(ack->operation, 2u);
  EXPECT_EQ(ack->subject, 11u);
  EXPECT_EQ(ack->object, 1u);  // the first listener generation
  const auto fence = driver_->coordinator()->store().fence(11);
  ASSERT_TRUE(fence.has_value());
  EXPECT_TRUE(fence->bound);
  EXPECT_EQ(fence->listener, 1u);
  // The same listener for another scope, and the scope again, are refused.
  EXPECT_EQ(control(function::kListenerLease, encode(claim_request(4, 12)), kEak1Bytes).status,
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(control(function::kListenerLease, encode(claim_request(5, 11)), kEak1Bytes).status,
            STATUS_ACCESS_DENIED);
}

TEST_F(CoordinatorScope, AListenerTheEngineNoLongerKnowsOrThatIsAnotherProcesssIsRefused) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  listen();
  kernel_.wfp.remove_endpoint(kListenerEndpoint);
  EXPECT_EQ(control(function::kListenerLease, encode(claim_request(2, 11)), kEak1Bytes).status,
            STATUS_ACCESS_DENIED);
  kernel_.wfp.add_endpoint({kListenerEndpoint, 6, 4, kLoopbackV4, kPort, app_id(), kNextRoute});
  EXPECT_EQ(control(function::kListenerLease, encode(claim_request(3, 11)), kEak1Bytes).status,
            STATUS_ACCESS_DENIED);
  EXPECT_FALSE(driver_->coordinator()->store().fence(11).has_value() &&
               driver_->coordinator()->store().fence(11)->bound);
}

TEST_F(CoordinatorScope, APublicationWithoutASelectionIsFencedAndItsDatagramSideWithIt) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  listen();
  ASSERT_EQ(control(function::kListenerLease, encode(claim_request(2, 11)), kEak1Bytes).status,
            STATUS_SUCCESS);
  const std::size_t before = coordinator_filters();
  const auto published = control(function::kScopePublish, encode(publication(3, 11, 1)), kEak1Bytes);
  // The store and the UDP module took the scope; no selection of the game could be routed.
  EXPECT_EQ(published.status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(coordinator_filters(), before + 5);
  EXPECT_EQ(scope_filters(11), 5u);
  RouteCoordinator& c = *driver_->coordinator();
  EXPECT_EQ(c.fence_reason(11), kFencePublishFailed);
  EXPECT_EQ(c.store().published_count(), 1u);
  StoreRead read;
  EXPECT_NE(c.store().read_acquire(11, c.driver_instance(), c.service_identity(), read), 0u);
  RouteStore::read_release(read);
  ASSERT_NE(c.udp(), nullptr);
  EXPECT_TRUE(c.udp()->fenced(11));
  EXPECT_EQ(udp_filters(11), 2u);
  // A second publication of the scope is refused.
  EXPECT_EQ(control(function::kScopePublish, encode(publication(4, 11, 1)), kEak1Bytes).status,
            STATUS_ACCESS_DENIED);
}

// The road: the service selects the game, claims its listener and publishes the scope; the UDP
// module and the selection take it, and the game's connect is redirected to the scope's
// listener while another program, or the game run by another user, connects directly.
TEST_F(CoordinatorScope, APublishedScopeRedirectsTheSelectedGamesConnectToItsListener) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  const auto selected = control(function::kAdmission, gai1(1, 2, 11), kEak1Bytes);
  ASSERT_EQ(selected.status, STATUS_SUCCESS);
  const auto selection = decode_eak1(selected.output);
  ASSERT_TRUE(selection.ok()) << selection.error().message;
  EXPECT_EQ(selection->operation, 8u);
  EXPECT_EQ(selection->subject, 0u);
  EXPECT_EQ(selection->object, 12u);  // the floor's next generation, which the policy names
  listen();
  ASSERT_EQ(control(function::kListenerLease, encode(claim_request(3, 11)), kEak1Bytes).status,
            STATUS_SUCCESS);
  // Nothing is redirected before the scope is published.
  EXPECT_EQ(game_connect("C:\\games\\game.exe", 1001, 500).kind,
            platform::ConnectVerdict::Kind::permit);
  const auto published = control(function::kScopePublish, encode(publication(4, 11, 1)), kEak1Bytes);
  ASSERT_EQ(published.status, STATUS_SUCCESS);
  const auto ack = decode_eak1(published.output);
  ASSERT_TRUE(ack.ok()) << ack.error().message;
  EXPECT_EQ(ack->operation, 3u);
  EXPECT_EQ(ack->object, 12u);
  RouteCoordinator& c = *driver_->coordinator();
  EXPECT_EQ(c.fence_reason(11), 0u);
  ASSERT_NE(c.udp(), nullptr);
  EXPECT_FALSE(c.udp()->fenced(11));
  EXPECT_EQ(udp_filters(11), 2u);
  EXPECT_EQ(driver_->admission()->ready(11, kernel_.interrupt_time_ms()), result::G2_OK);

  const auto game = game_connect("C:\\games\\game.exe", 1001, 500);
  ASSERT_EQ(game.kind, platform::ConnectVerdict::Kind::redirect);
  EXPECT_EQ(game.address, kLoopbackV4);
  EXPECT_EQ(game.port, kPort);
  // The redirect's outcome is reported once for the game's endpoint, with its role and filter.
  const std::uint64_t game_endpoint = next_endpoint_;
  const auto ring = ring_events();
  const auto outcomes = std::count_if(ring.begin(), ring.end(), [&](const auto& e) {
    return e.kind() == 5u && e.endpoint() == game_endpoint &&
           base::load_le<std::uint32_t>(e.bytes.data() + 68) == G2B_REDIRECT &&
           base::load_le<std::uint32_t>(e.bytes.data() + 88) == 0x1002u &&
           base::load_le<std::uint64_t>(e.bytes.data() + 48) != 0;
  });
  EXPECT_EQ(outcomes, 1);
  // And the redirect itself once (kind 28): its receipt, the destination the game asked for,
  // the listener it now goes to, and the classify's actions and rights.
  std::vector<DiagnosticEvent> redirects;
  for (const auto& e : ring) {
    if (e.kind() == 28u) redirects.push_back(e.event());
  }
  ASSERT_EQ(redirects.size(), 1u);
  const DiagnosticEvent& redirect = redirects.front();
  EXPECT_EQ(redirect.scope, 11u);
  EXPECT_EQ(redirect.endpoint, game_endpoint);
  EXPECT_NE(redirect.candidate, 0u);
  EXPECT_NE(redirect.filter, 0u);
  EXPECT_NE(redirect.callout, 0u);
  EXPECT_EQ(redirect.role, G2B_REDIRECT);
  EXPECT_EQ(redirect.remote, store_scope::v4(1, 1, 1, 1));
  EXPECT_EQ(redirect.remote_port, 443u);
  EXPECT_EQ(redirect.local_port, 50500u);
  EXPECT_EQ(redirect.family, 4u);
  EXPECT_EQ(Address(redirect.redirect_remote), Address(game.address));
  EXPECT_EQ(redirect.redirect_port, kPort);
  EXPECT_EQ(redirect.action_before, filtering::kActionContinue);
  EXPECT_EQ(redirect.action_after, filtering::kActionPermit);
  EXPECT_EQ(redirect.rights_before, filtering::kRightActionWrite);
  EXPECT_EQ(redirect.rights_after, filtering::kRightActionWrite);
  EXPECT_EQ(redirect.metadata & (filtering::kMetadataFieldTransportEndpointHandle |
                                 filtering::kMetadataFieldProcessId),
            filtering::kMetadataFieldTransportEndpointHandle | filtering::kMetadataFieldProcessId);
  EXPECT_EQ(game_connect("C:\\tools\\other.exe", 1001, 501).kind,
            platform::ConnectVerdict::Kind::permit);
  EXPECT_EQ(game_connect("C:\\games\\game.exe", 1002, 502).kind,
            platform::ConnectVerdict::Kind::permit);

  // The scope's status answers from its grant; a refresh extends the grant and the route.
  const auto status = control(function::kScopeStatus,
                              encode(ScopeRecord{ScopeRecordKind::status, 6, 11}), kEak1Bytes);
  ASSERT_EQ(status.status, STATUS_SUCCESS);
  const auto grant = decode_eak1(status.output);
  ASSERT_TRUE(grant.ok()) << grant.error().message;
  EXPECT_EQ(grant->operation, 5u);
  EXPECT_EQ(grant->object, 12u);
  EXPECT_EQ(grant->sequence, 1u);
  EXPECT_GE(grant->granted_ms, 1u);
  EXPECT_LE(grant->granted_ms, 20000u);
  EXPECT_EQ(control(function::kGrantRefresh, encode(Egr1{7, 11, 2, 25000}), kEak1Bytes).status,
            STATUS_ACCESS_DENIED)
      << "a refresh must name the grant's current sequence";
  const auto refreshed =
      control(function::kGrantRefresh, encode(Egr1{8, 11, 1, 25000}), kEak1Bytes);
  ASSERT_EQ(refreshed.status, STATUS_SUCCESS);
  const auto renewed = decode_eak1(refreshed.output);
  ASSERT_TRUE(renewed.ok()) << renewed.error().message;
  EXPECT_EQ(renewed->operation, 3u);
  EXPECT_EQ(renewed->object, 12u);
  EXPECT_EQ(renewed->sequence, 2u);
  EXPECT_GT(renewed->granted_ms, 20000u);
  EXPECT_LE(renewed->granted_ms, 25000u);
  EXPECT_EQ(driver_->admission()->ready(11, kernel_.interrupt_time_ms() + 22000), result::G2_OK)
      << "the route follows the refreshed grant";

  // A close revokes the route and takes the scope's datagram filters with it.
  EXPECT_EQ(control(function::kScopeRevoke, encode(ScopeRecord{ScopeRecordKind::revoke, 5, 11}),
                    kEak1Bytes)
                .status,
            STATUS_DEVICE_BUSY);
  EXPECT_EQ(driver_->admission()->ready(11, kernel_.interrupt_time_ms()), result::G2_NOT_VERIFIED);
  // The game's redirected socket was never seen closed, so the drain holds at its endpoint.
  EXPECT_EQ(c.wait_drain_step(11, 12, 10000), 12u);
  EXPECT_EQ(udp_filters(11), 0u);
  EXPECT_EQ(game_connect("C:\\games\\game.exe", 1001, 503).kind,
            platform::ConnectVerdict::Kind::permit);
  EXPECT_EQ(control(function::kScopeStatus, encode(ScopeRecord{ScopeRecordKind::status, 9, 11}),
                    kEak1Bytes)
                .status,
            STATUS_ACCESS_DENIED);
}

// The redirect callout is still asked about a game's connect that a heavier sublayer of another
// program blocked, or whose write right it took: it redirects neither, the block stands and a
// connect it may not write to is refused; what another filter merely permitted is redirected.
TEST_F(CoordinatorScope, AConnectAnotherSublayerBlockedOrTookTheWriteRightOfIsNotRedirected) {
  ASSERT_NO_FATAL_FAILURE(route_game());
  const std::string game = "C:\\games\\game.exe";
  struct Case {
    const char* name;
    std::optional<filtering::ActionType> foreign;
    std::uint32_t flags;
    platform::ConnectVerdict::Kind verdict;
    // What the redirect callout was handed.
    std::uint32_t action_before;
    std::uint32_t rights_before;
  };
  using Verdict = platform::ConnectVerdict::Kind;
  const Case cases[] = {
      {"no other filter", std::nullopt, 0, Verdict::redirect, filtering::kActionContinue,
       filtering::kRightActionWrite},
      {"another filter's permit", filtering::ActionType::permit, 0, Verdict::redirect,
       filtering::kActionPermit, filtering::kRightActionWrite},
      {"another filter's block", filtering::ActionType::block, 0, Verdict::block,
       filtering::kActionBlock, 0},
      {"another filter's permit that took the write right", filtering::ActionType::permit,
       filtering::kFilterFlagClearActionRight, Verdict::block, filtering::kActionPermit, 0},
  };
  std::uint32_t rid = 500;
  for (const auto& c : cases) {
    if (c.foreign) {
      ASSERT_NO_FATAL_FAILURE(
          foreign_filter(filtering::Layer::connect_redirect_v4, *c.foreign, c.flags, game));
    }
    const auto verdict = game_connect(game, 1001, ++rid);
    EXPECT_EQ(verdict.kind, c.verdict) << c.name;
    const std::uint64_t endpoint = next_endpoint_;
    std::optional<DiagnosticEvent> outcome;
    std::size_t redirects = 0;
    for (const auto& e : ring_events()) {
      if (e.endpoint() != endpoint) continue;
      const DiagnosticEvent d = e.event();
      if (e.kind() == 5u && d.role == G2B_REDIRECT) outcome = d;
      if (e.kind() == 28u) ++redirects;
    }
    ASSERT_TRUE(outcome.has_value()) << c.name << ": the redirect callout was not asked";
    EXPECT_EQ(outcome->action_before, c.action_before) << c.name;
    EXPECT_EQ(outcome->rights_before, c.rights_before) << c.name;
    const bool redirected = c.verdict == Verdict::redirect;
    EXPECT_EQ(outcome->action_after, redirected ? filtering::kActionPermit : filtering::kActionBlock)
        << c.name;
    EXPECT_EQ(redirects, redirected ? 1u : 0u) << c.name << ": a redirect was issued";
    ASSERT_NO_FATAL_FAILURE(remove_foreign_filters());
  }
}

// The UDP connect callout is still asked about a game's UDP connect that a heavier sublayer of
// another program blocked (left as it is, decision 1) or whose write right it took (left as the
// other filter decided and declined while the scope routes, decision 14): it takes over neither.
TEST_F(CoordinatorScope, AUdpConnectAnotherSublayerBlockedOrTookTheWriteRightOfIsNotTakenOver) {
  ASSERT_NO_FATAL_FAILURE(route_game());
  kernel_.processes.start({500, "C:\\games\\game.exe", {"S-1-5-21-11-22-33-1001", 1, {}, {}}});
  kernel_.work.wait_idle();
  const std::string game = "C:\\games\\game.exe";
  struct Case {
    const char* name;
    std::optional<filtering::ActionType> foreign;
    std::uint32_t flags;
    bool permitted;
    std::uint32_t decision;  // the kind-29 event's detail
    std::uint32_t action_before;
    std::uint32_t rights_before;
    bool declined;           // a kind-32 decline record follows
    bool captured;           // the socket's datagrams are taken over
  };
  const Case cases[] = {
      {"no other filter", std::nullopt, 0, true, 13, filtering::kActionContinue,
       filtering::kRightActionWrite, false, true},
      {"another filter's block", filtering::ActionType::block, 0, false, 1,
       filtering::kActionBlock, 0, false, false},
      {"another filter's permit that took the write right", filtering::ActionType::permit,
       filtering::kFilterFlagClearActionRight, true, 14, filtering::kActionPermit, 0, true, false},
  };
  std::uint64_t flow = 0;
  for (const auto& c : cases) {
    if (c.foreign) {
      ASSERT_NO_FATAL_FAILURE(
          foreign_filter(filtering::Layer::auth_connect_v4, *c.foreign, c.flags, game));
    }
    const auto socket = udp_socket(game, ++flow);
    EXPECT_EQ(udp_connect(socket), c.permitted) << c.name;
    std::optional<DiagnosticEvent> decided;
    bool declined = false;
    for (const auto& e : ring_events()) {
      if (e.scope() != 11 || e.endpoint() != socket.endpoint_id) continue;
      if (e.kind() == 29u) decided = e.event();
      if (e.kind() == 32u) declined = true;
    }
    ASSERT_TRUE(decided.has_value()) << c.name << ": the UDP connect callout was not asked";
    EXPECT_EQ(decided->detail, c.decision) << c.name;
    EXPECT_EQ(decided->action_before, c.action_before) << c.name;
    EXPECT_EQ(decided->rights_before, c.rights_before) << c.name;
    EXPECT_EQ(declined, c.declined) << c.name;
    if (c.permitted) {
      EXPECT_EQ(kernel_.wfp.classify(datagram_values(socket, "ping")).absorbed, c.captured)
          << c.name;
    }
    kernel_.wfp.remove_datagram_flow(socket.flow_handle);
    ASSERT_NO_FATAL_FAILURE(remove_foreign_filters());
  }
}

// A published scope whose grant runs out is fenced on the datagram side as well, and its
// status is refused.
TEST_F(CoordinatorScope, AnExpiredGrantOfAPublishedScopeFencesItsDatagramSide) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  ASSERT_EQ(control(function::kAdmission, gai1(1, 2, 11), kEak1Bytes).status, STATUS_SUCCESS);
  listen();
  ASSERT_EQ(control(function::kListenerLease, encode(claim_request(3, 11)), kEak1Bytes).status,
            STATUS_SUCCESS);
  Epp1 p = publication(4, 11, 1);
  p.grant_ms = 1500;
  ASSERT_EQ(control(function::kScopePublish, encode(p), kEak1Bytes).status, STATUS_SUCCESS);
  RouteCoordinator& c = *driver_->coordinator();
  ASSERT_NE(c.udp(), nullptr);
  EXPECT_FALSE(c.udp()->fenced(11));
  EXPECT_EQ(c.wait_fence(11, 10000), kFenceGrantExpired);
  EXPECT_TRUE(c.udp()->fenced(11));
  EXPECT_EQ(control(function::kScopeStatus, encode(ScopeRecord{ScopeRecordKind::status, 5, 11}),
                    kEak1Bytes)
                .status,
            STATUS_ACCESS_DENIED);
}

// The UDP road: a selected game's socket connects to a public remote; its datagram is absorbed
// and captured, the service reads it and injects the reply, which reaches the game's socket; a
// program that is not selected sends and connects untouched.
TEST_F(CoordinatorScope, ARoutedGamesDatagramIsReadByTheServiceAndItsInjectedReplyArrives) {
  ASSERT_NO_FATAL_FAILURE(route_game());
  std::vector<filtering::ClassifyValues> delivered;
  std::mutex delivered_lock;
  kernel_.wfp.set_datagram_sink([&](const filtering::ClassifyValues& d) {
    std::lock_guard guard(delivered_lock);
    delivered.push_back(d);
  });
  const filtering::IpAddress local = kUdpLocal;
  const filtering::IpAddress remote = kUdpRemote;
  const auto datagram = [&](const filtering::ClassifyValues& v, const std::string& payload) {
    return kernel_.wfp.classify(datagram_values(v, payload));
  };
  const auto game = udp_socket("C:\\games\\game.exe", 1);
  const auto other = udp_socket("C:\\tools\\other.exe", 2);
  for (const auto& v : {game, other}) ASSERT_TRUE(udp_connect(v));
  const auto untouched = datagram(other, "not routed");
  EXPECT_TRUE(untouched.permitted);
  EXPECT_FALSE(untouched.absorbed);
  const auto captured = datagram(game, "ping");
  EXPECT_FALSE(captured.permitted);
  EXPECT_TRUE(captured.absorbed);

  const auto read = request(kernel_, file_, function::kUdpRead, encode(UdpRead{20, 11}), 512);
  ASSERT_EQ(read.status, STATUS_SUCCESS);
  auto record = parse_udp_record(read.output, false);
  ASSERT_TRUE(record.ok()) << record.error().message;
  EXPECT_EQ(record->header.record_id, 20u);
  EXPECT_EQ(record->header.scope, 11u);
  EXPECT_EQ(record->header.local_port, game.local_port);
  EXPECT_EQ(record->header.remote_port, 27015u);
  EXPECT_EQ(std::string(record->payload.begin(), record->payload.end()), "ping");
  EXPECT_EQ(request(kernel_, file_, function::kUdpRead, encode(UdpRead{21, 11}), 512).status,
            0x8000001Au)
      << "the queue is empty now";

  // An inject whose header differs from its return binding is answered, never delivered.
  UdpHeader stale = record->header;
  stale.record_id = 22;
  // Another remaining time, still within 1..10000.
  stale.remaining_ms = stale.remaining_ms > 1 ? stale.remaining_ms - 1 : stale.remaining_ms + 1;
  auto stale_bytes = pack_udp_record(stale, Bytes{'x'}, true);
  ASSERT_TRUE(stale_bytes.ok());
  const auto refused = request(kernel_, file_, function::kUdpInject, *stale_bytes, 32);
  ASSERT_EQ(refused.status, STATUS_SUCCESS);
  auto refused_answer = parse_udp_answer(refused.output);
  ASSERT_TRUE(refused_answer.ok());
  EXPECT_EQ(refused_answer->code, kUdpNoReturnBinding);

  UdpHeader reply = record->header;
  reply.record_id = 23;
  auto reply_bytes = pack_udp_record(reply, Bytes{'p', 'o', 'n', 'g'}, true);
  ASSERT_TRUE(reply_bytes.ok()) << reply_bytes.error().message;
  const auto injected = request(kernel_, file_, function::kUdpInject, *reply_bytes, 32);
  ASSERT_EQ(injected.status, STATUS_SUCCESS);
  auto answer = parse_udp_answer(injected.output);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->request_id, 23u);
  EXPECT_EQ(answer->code, kUdpAnswerOk);
  std::lock_guard guard(delivered_lock);
  ASSERT_EQ(delivered.size(), 1u) << "only the accepted reply reaches a socket";
  const auto& d = delivered[0];
  EXPECT_EQ(d.flow_handle, game.flow_handle);
  EXPECT_EQ(d.direction, 1u);
  EXPECT_EQ(d.local_port, game.local_port);
  EXPECT_EQ(d.remote, remote);
  EXPECT_EQ(d.remote_port, 27015u);
  ASSERT_EQ(d.packet.size(), 12u);
  EXPECT_EQ(std::string(d.packet.begin() + 8, d.packet.end()), "pong");
  // The checksum the module wrote verifies: the sum over the datagram with it is all ones.
  Bytes zeroed(d.packet.begin(), d.packet.end());
  const std::uint16_t sent = static_cast<std::uint16_t>(zeroed[6] << 8 | zeroed[7]);
  zeroed[6] = zeroed[7] = 0;
  Address from{}, to{};
  std::copy(remote.begin(), remote.end(), from.begin());
  std::copy(local.begin(), local.end(), to.begin());
  EXPECT_EQ(gu_udp_checksum(4, from, to, zeroed), sent);

  // The datagram side's events of the scope, in order: the capture, the read, the refused
  // inject (answered 0x1001), the accepted reply's receive check, the injection's completion,
  // the injection call and the accepted inject; the empty read none.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> udp_events;
  for (const auto& e : ring_events()) {
    if (e.scope() == 11 && e.kind() >= 18 && e.kind() <= 25) {
      udp_events.emplace_back(e.kind(), e.detail());
    }
  }
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> expected{
      {18, 0}, {20, 0}, {25, kUdpNoReturnBinding}, {24, 1}, {23, 0}, {22, 0}, {25, 0}};
  EXPECT_EQ(udp_events, expected);
}

// The admission coordinator asks the UDP module about a selected game's UDP connect: one the
// module took over has route proof and holds a routed receipt; one it left direct is left
// direct by admission too, without a receipt.
TEST_F(CoordinatorScope, AUdpConnectTakenOverHasRouteProofAndOneLeftDirectIsDeclined) {
  ASSERT_NO_FATAL_FAILURE(route_game());
  kernel_.processes.start({500, "C:\\games\\game.exe", {"S-1-5-21-11-22-33-1001", 1, {}, {}}});
  kernel_.work.wait_idle();
  const auto receipts = [&] {
    const auto status = control(function::kAdmission, gai1(9, 90, 11), kAdmissionStatusBytes);
    EXPECT_EQ(status.status, STATUS_SUCCESS);
    return status.output.size() < 28 ? 0u : base::load_le<std::uint32_t>(status.output.data() + 24);
  };
  EXPECT_EQ(receipts(), 0u);
  const auto routed = udp_socket("C:\\games\\game.exe", 1);
  ASSERT_TRUE(udp_connect(routed));
  EXPECT_EQ(receipts(), 1u) << "the routed connect holds its receipt";
  EXPECT_TRUE(kernel_.wfp.classify(datagram_values(routed, "ping")).absorbed);
  // Another compartment than the scope listens in: the module leaves it direct and records so.
  auto direct = udp_socket("C:\\games\\game.exe", 2);
  direct.compartment = 2;
  ASSERT_TRUE(udp_connect(direct));
  EXPECT_EQ(receipts(), 1u) << "a declined connect holds no receipt";
  EXPECT_FALSE(kernel_.wfp.classify(datagram_values(direct, "ping")).absorbed);
  // The routed socket's flow ends with its socket.
  kernel_.wfp.remove_datagram_flow(routed.flow_handle);
  // The events of the two connects: the association (usable) and the decision to permit (13);
  // the decision to leave the other direct (7, compartment) and its decline record (new: 7).
  // A decision's event carries the action it ended with: permit, or continue for the other.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> events;
  std::vector<std::uint32_t> actions;
  std::set<std::uint32_t> coordinator_actions;
  // Each decision also names what the module was handed and what it left: the incoming action
  // and rights, the rights after, and the metadata fields it read the flow and endpoint from.
  std::vector<std::array<std::uint32_t, 4>> handed;
  constexpr std::uint32_t kFlowAndEndpoint =
      filtering::kMetadataFieldFlowHandle | filtering::kMetadataFieldTransportEndpointHandle;
  for (const auto& e : ring_events()) {
    if (e.scope() == 11 && e.kind() == 29) {
      const DiagnosticEvent d = e.event();
      handed.push_back(
          {d.action_before, d.rights_before, d.rights_after, d.metadata & kFlowAndEndpoint});
    }
    const std::uint32_t action = base::load_le<std::uint32_t>(e.bytes.data() + 88);
    if (e.kind() == 5 || e.kind() == 6 || e.kind() == 11 || e.kind() == 12) {
      coordinator_actions.insert(action);
    }
    if (e.scope() == 11 && (e.kind() == 27 || e.kind() == 29 || e.kind() == 30 || e.kind() == 32)) {
      events.emplace_back(e.kind(), e.detail());
      if (e.kind() == 29) actions.push_back(action);
    }
  }
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> expected{
      {30, 1}, {29, 13}, {29, 7}, {32, 7}, {27, 0}};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(actions, (std::vector<std::uint32_t>{0x1002, 0x2006}));
  const std::array<std::uint32_t, 4> as_handed{filtering::kActionContinue,
                                               filtering::kRightActionWrite,
                                               filtering::kRightActionWrite, kFlowAndEndpoint};
  EXPECT_EQ(handed, (std::vector<std::array<std::uint32_t, 4>>{as_handed, as_handed}));
  EXPECT_TRUE(coordinator_actions.contains(0x2006)) << "the game's connects went on through the "
                                                      "coordinator's filters";
  for (const std::uint32_t action : coordinator_actions) {
    EXPECT_TRUE(action == 0x1001 || action == 0x1002 || action == 0x2006) << std::hex << action;
  }
}

// A scope holds 128 capture entries; a datagram the service has read gives its entry back at
// once, so a game whose datagrams are read as they come is captured past that many without the
// period's expiry in between.
TEST_F(CoordinatorScope, ReadDatagramsGiveTheirCaptureEntriesBackForTheNext) {
  ASSERT_NO_FATAL_FAILURE(route_game());
  const auto game = udp_socket("C:\\games\\game.exe", 1);
  ASSERT_TRUE(udp_connect(game));
  const auto datagram = datagram_values(game, "ping");
  std::uint64_t id = 100;
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(kernel_.wfp.classify(datagram).absorbed) << "datagram " << i;
    const auto read = request(kernel_, file_, function::kUdpRead, encode(UdpRead{++id, 11}), 512);
    ASSERT_EQ(read.status, STATUS_SUCCESS) << "datagram " << i << " was not captured";
  }
}

// Only a datagram that is exactly its flow's own is captured; a read that cannot hold the
// datagram discards it; once the scope is closed the game's datagrams go direct.
TEST_F(CoordinatorScope, ADatagramIsCapturedOnlyAsItsFlowsOwnAndGoesDirectOnceTheScopeCloses) {
  ASSERT_NO_FATAL_FAILURE(route_game());
  const auto game = udp_socket("C:\\games\\game.exe", 1);
  ASSERT_TRUE(udp_connect(game));
  struct Case {
    const char* name;
    std::function<void(filtering::ClassifyValues&)> change;
    bool absorbed;
    bool captured;
  };
  const Case cases[] = {
      {"its own", [](filtering::ClassifyValues&) {}, true, true},
      {"a UDP length that is not the datagram's",
       [](filtering::ClassifyValues& v) { v.packet[5] ^= 1; }, true, false},
      {"another source port in its header", [](filtering::ClassifyValues& v) { v.packet[1] ^= 1; },
       true, false},
      {"another endpoint", [](filtering::ClassifyValues& v) { ++v.endpoint_id; }, true, false},
      {"inbound from the network", [](filtering::ClassifyValues& v) { v.direction = 1; }, true,
       false},
  };
  std::uint64_t id = 30;
  for (const auto& c : cases) {
    auto v = datagram_values(game, "ping");
    c.change(v);
    EXPECT_EQ(kernel_.wfp.classify(v).absorbed, c.absorbed) << c.name;
    const auto read = request(kernel_, file_, function::kUdpRead, encode(UdpRead{++id, 11}), 512);
    EXPECT_EQ(read.status, c.captured ? STATUS_SUCCESS : 0x8000001Au) << c.name;
  }
  // A read whose output cannot hold header and payload is refused and the datagram is gone.
  EXPECT_TRUE(kernel_.wfp.classify(datagram_values(game, std::string(64, 'x'))).absorbed);
  EXPECT_EQ(request(kernel_, file_, function::kUdpRead, encode(UdpRead{++id, 11}), 256).status,
            0xC0000023u);
  EXPECT_EQ(request(kernel_, file_, function::kUdpRead, encode(UdpRead{++id, 11}), 512).status,
            0x8000001Au);
  // A private remote is never taken over.
  auto lan = udp_socket("C:\\games\\game.exe", 2);
  lan.remote = {192, 168, 1, 10};
  ASSERT_TRUE(udp_connect(lan));
  EXPECT_FALSE(kernel_.wfp.classify(datagram_values(lan, "lan")).absorbed);
  // Closed: the datagram side is fenced and the game's datagrams go direct.
  EXPECT_EQ(control(function::kScopeRevoke, encode(ScopeRecord{ScopeRecordKind::revoke, 40, 11}),
                    kEak1Bytes)
                .status,
            STATUS_DEVICE_BUSY);
  const auto direct = kernel_.wfp.classify(datagram_values(game, "after"));
  EXPECT_TRUE(direct.permitted);
  EXPECT_FALSE(direct.absorbed);
  // The datagram side lets the scope go once its flows lost their contexts and its sockets are
  // gone; the drain then holds only at the still open listener.
  EXPECT_EQ(driver_->coordinator()->wait_drain_step(11, 13, 10000), 13u);
  ASSERT_NE(driver_->coordinator()->udp(), nullptr);
  const UdpDrainState held = driver_->coordinator()->udp()->drain_state(11);
  EXPECT_EQ(held.flows, 0u);
  EXPECT_EQ(held.endpoints, 0u);
}

struct PublicationRefusal {
  const char* name;
  std::function<void(Epp1&)> change;
};

TEST_F(CoordinatorScope, ARefusedPublicationLeavesNoFilterOfTheScope) {
  const PublicationRefusal cases[] = {
      {"group descriptor", [](Epp1& p) { p.sd = individual_descriptor(1001, 32); }},
      {"system account", [](Epp1& p) { p.sd = individual_descriptor(999); }},
      {"other listener nonce", [](Epp1& p) { p.policy.listener_nonce = Id16{5}; }},
      {"other listener generation", [](Epp1& p) { p.policy.listener = 2; }},
      {"other listening port", [](Epp1& p) { p.policy.listening_local_port = kPort + 1; }},
      {"other service identity", [](Epp1& p) { p.policy.service = Id16{9}; }},
      // Refused only once the filters are installed and the row prepared.
      {"other application digest", [](Epp1& p) { p.policy.app = store_scope::b32(1); }},
  };
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  listen();
  ASSERT_EQ(control(function::kListenerLease, encode(claim_request(2, 11)), kEak1Bytes).status,
            STATUS_SUCCESS);
  const std::size_t before = coordinator_filters();
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    Epp1 p = publication(++id, 11, 1);
    c.change(p);
    EXPECT_EQ(control(function::kScopePublish, encode(p), kEak1Bytes).status,
              STATUS_ACCESS_DENIED)
        << c.name;
    EXPECT_EQ(coordinator_filters(), before) << c.name;
    EXPECT_EQ(driver_->coordinator()->store().published_count(), 0u) << c.name;
  }
  // A listening socket that went away between claim and publication.
  kernel_.wfp.remove_endpoint(kListenerEndpoint);
  EXPECT_EQ(control(function::kScopePublish, encode(publication(++id, 11, 1)), kEak1Bytes).status,
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(coordinator_filters(), before);
  // The refusals left the scope publishable: with its listener back it reaches the store.
  kernel_.wfp.add_endpoint({kListenerEndpoint, 6, 4, kLoopbackV4, kPort, app_id(), kRoute});
  control(function::kScopePublish, encode(publication(++id, 11, 1)), kEak1Bytes);
  EXPECT_EQ(driver_->coordinator()->store().published_count(), 1u);
  EXPECT_EQ(scope_filters(11), 5u);
}

struct StrangerCase {
  const char* name;
  filtering::Layer layer;
  bool blocked;
};
class CoordinatorStranger : public CoordinatorScope,
                            public ::testing::WithParamInterface<StrangerCase> {};

// Another process matching the service's filters degrades the whole store; the connections it
// asks for are blocked, its binds and listens only observed.
TEST_P(CoordinatorStranger, AServiceFilterMatchedByAnotherProcessDegradesTheStore) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  RouteCoordinator& c = *driver_->coordinator();
  ASSERT_FALSE(c.store_degraded());
  // The owner's own event leaves the store alone.
  service_event(GetParam().layer, 70, kRoute, kListenerEndpoint);
  ASSERT_FALSE(c.store_degraded());
  const auto got = service_event(GetParam().layer, 71, kNextRoute, kListenerEndpoint);
  EXPECT_EQ(got.permitted, !GetParam().blocked);
  EXPECT_TRUE(c.store_degraded());
}

INSTANTIATE_TEST_SUITE_P(
    Roles, CoordinatorStranger,
    ::testing::Values(StrangerCase{"accept", filtering::Layer::auth_recv_accept_v4, true},
                      StrangerCase{"resource", filtering::Layer::resource_assignment_v4, false},
                      StrangerCase{"listen", filtering::Layer::auth_listen_v4, false}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace quorvan::driver

namespace quorvan::driver {
namespace {

// A redemption is answered only once every leg holds its stream lease: while the game's receipt
// lives a leg without one answers busy (the service retries); a closed receipt refuses.
TEST_F(Coordinator, ARedemptionWaitsForItsLegsStreamLeasesWhileItsReceiptLives) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  RouteCoordinator& coordinator = *driver_->coordinator();
  const std::uint64_t now = std::max<std::uint64_t>(kernel_.interrupt_time_ms(), 1);
  StorePrepare scope = store_scope::body(11, "game.exe", now, coordinator.driver_instance(),
                                         coordinator.service_identity());
  scope.service_app = app_id();
  scope.service_sd = service_descriptor(kRouteSid);
  for (auto& f : scope.filters) {
    if (f.application_role == G2B_SERVICE_ROLE) {
      f.condition_digest = gc_conditions(scope.service_app, scope.service_sd);
    }
  }
  ASSERT_EQ(store_scope::publish_scope(coordinator.store(), scope, kRoute, file_, now), 0u);
  const Address loopback{127, 0, 0, 1};
  std::array<std::uint8_t, kEpc1Bytes> candidate{};
  ASSERT_EQ(coordinator.store().with_engine([&](EndpointEngine& engine) {
    return store_scope::redirect_game_leg(engine, scope, now, candidate);
  }),
            0u);
  Erq1 redemption;
  redemption.request_id = 8;
  redemption.candidate = candidate;
  redemption.proxy_endpoint = 60;
  redemption.peer_endpoint = 61;
  redemption.redemption_value_a = Id16{1};
  redemption.redemption_value_b = Id16{2};
  redemption.redemption_value_c = scope.policy.window.listener_nonce;
  redemption.ingress_remote = scope.policy.window.ingress_address;
  redemption.ingress_remote_port = scope.policy.window.ingress_port;
  redemption.family = 4;
  redemption.proxy_local = loopback;
  redemption.proxy_local_port = store_scope::kListenerPort;
  redemption.proxy_remote = loopback;
  redemption.proxy_remote_port = 50001;
  EXPECT_EQ(control(function::kRedeem, encode(redemption), kEra1Bytes).status, STATUS_DEVICE_BUSY);
  Erq1 unknown = redemption;
  unknown.request_id = 10;
  unknown.candidate[130] ^= 1;  // no receipt carries this context
  EXPECT_EQ(control(function::kRedeem, encode(unknown), kEra1Bytes).status, STATUS_ACCESS_DENIED);
  // The game's connection closed: its receipt with it.
  coordinator.store().with_engine([](EndpointEngine& engine) { g2n_close_endpoint(engine, 50); });
  redemption.request_id = 9;
  const auto refused = control(function::kRedeem, encode(redemption), kEra1Bytes);
  EXPECT_EQ(refused.status, STATUS_ACCESS_DENIED);
  EXPECT_TRUE(refused.output.empty() ||
              std::all_of(refused.output.begin(), refused.output.end(),
                          [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace quorvan::driver

namespace quorvan::driver {
namespace {

// Closing a fenced scope removes its filters, its row and its datagram filters and revokes its
// listener; the close stays pending while the scope's flows cannot be proven gone, and the first
// fence's reason is kept.
TEST_F(CoordinatorScope, ACloseRemovesTheScopesFiltersAndDrainsOnceItsListenerIsClosed) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  listen();
  ASSERT_EQ(control(function::kListenerLease, encode(claim_request(2, 11)), kEak1Bytes).status,
            STATUS_SUCCESS);
  control(function::kScopePublish, encode(publication(3, 11, 1)), kEak1Bytes);
  ASSERT_EQ(scope_filters(11), 5u);
  ASSERT_EQ(udp_filters(11), 2u);
  const std::size_t service_filters = coordinator_filters() - 5;
  const auto close = [&](std::uint64_t id) {
    return control(function::kScopeRevoke, encode(ScopeRecord{ScopeRecordKind::revoke, id, 11}),
                   kEak1Bytes);
  };
  for (std::uint64_t id : {4, 5}) EXPECT_EQ(close(id).status, STATUS_DEVICE_BUSY);
  RouteCoordinator& c = *driver_->coordinator();
  // The listener is still open: the drain holds there (step 13, the listener's kind 5).
  EXPECT_EQ(c.wait_drain_step(11, 13, 10000), 13u);
  EXPECT_EQ(scope_filters(11), 0u);
  EXPECT_EQ(udp_filters(11), 0u);
  EXPECT_EQ(coordinator_filters(), service_filters);
  EXPECT_EQ(c.fence_reason(11), kFencePublishFailed);
  EXPECT_EQ(close(6).status, STATUS_DEVICE_BUSY);
  // The diagnostics show the one fence of the scope and where its drain is held (beside the
  // classify outcomes and the datagram side's events, left out here, of which its fence is
  // one); the drain snapshot is one page.
  std::size_t datagram_fences = 0;
  const auto page = [&](std::uint64_t id, std::uint32_t mode) {
    if (mode == 0) {
      auto entries = ring_events();
      datagram_fences = static_cast<std::size_t>(
          std::count_if(entries.begin(), entries.end(), [](const DiagnosticEntry& e) {
            return e.kind() == 26u && e.scope() == 11u;
          }));
      std::erase_if(entries, [](const DiagnosticEntry& e) {
        return e.kind() == 5u || e.kind() == 6u || e.kind() == 11u || e.kind() == 12u ||
               (e.kind() >= 18u && e.kind() <= 30u) || e.kind() == 32u;
      });
      return entries;
    }
    const auto got = control(function::kDiagnostics, encode(Eqt2{id, Id16{7}, 0, 16, mode}), 4736);
    EXPECT_EQ(got.status, STATUS_SUCCESS);
    auto decoded = decode_eqr2(got.output);
    EXPECT_TRUE(decoded.ok()) << (decoded.ok() ? "" : decoded.error().message);
    return decoded.ok() ? decoded->entries : std::vector<DiagnosticEntry>{};
  };
  const auto events = page(20, 0);
  EXPECT_EQ(datagram_fences, 1u);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].kind(), 14u);
  EXPECT_EQ(events[0].scope(), 11u);
  EXPECT_EQ(events[0].status(), 7u);  // the route publication's answer
  EXPECT_EQ(events[0].detail(), kFencePublishFailed);
  EXPECT_EQ(events[1].kind(), 15u);  // the drain began, once
  const auto held = std::find_if(events.begin(), events.end(), [](const DiagnosticEntry& e) {
    return e.kind() == kDrainSlotKind && e.status() == 13u;
  });
  ASSERT_NE(held, events.end());
  EXPECT_EQ(held->detail(), 5u | (kFencePublishFailed << 16));
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const DiagnosticEntry& e) { return e.kind() == 15u; }),
            1);
  const auto drains = page(21, 1);
  ASSERT_EQ(drains.size(), 1u);
  EXPECT_EQ(drains[0].kind(), kDrainSlotKind);
  EXPECT_EQ(drains[0].scope(), 11u);
  EXPECT_EQ(drains[0].status(), 13u);
  EXPECT_EQ(drains[0].detail(), 5u | (kFencePublishFailed << 16));
  // A revoked listener can be published no more.
  EXPECT_EQ(control(function::kScopePublish, encode(publication(7, 11, 1)), kEak1Bytes).status,
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(scope_filters(11), 0u);

  // The listener closes: management no longer finds the endpoint it once found alive.
  kernel_.wfp.remove_endpoint(kListenerEndpoint);
  EXPECT_EQ(c.wait_drain_step(11, 15, 10000), 15u);
  const auto done = close(8);
  ASSERT_EQ(done.status, STATUS_SUCCESS);
  const auto ack = decode_eak1(done.output);
  ASSERT_TRUE(ack.ok()) << ack.error().message;
  EXPECT_EQ(ack->operation, 4u);
  EXPECT_EQ(ack->object, 12u);  // the published row's policy generation
  EXPECT_TRUE(page(22, 1).empty()) << "a drained scope leaves the snapshot";
  const auto after = page(23, 0);
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [](const DiagnosticEntry& e) { return e.kind() == 16u; }),
            1);
}

// A closed scope's selection keeps its barrier until the scope drained; then the game can be
// selected again.
TEST_F(CoordinatorScope, ADrainedScopeLiftsItsSelectionsBarrier) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  ASSERT_EQ(control(function::kAdmission, gai1(1, 2, 11), kEak1Bytes).status, STATUS_SUCCESS);
  listen();
  ASSERT_EQ(control(function::kListenerLease, encode(claim_request(3, 11)), kEak1Bytes).status,
            STATUS_SUCCESS);
  ASSERT_EQ(control(function::kScopePublish, encode(publication(4, 11, 1)), kEak1Bytes).status,
            STATUS_SUCCESS);
  const ScopeRecord revoke{ScopeRecordKind::revoke, 5, 11};
  EXPECT_EQ(control(function::kScopeRevoke, encode(revoke), kEak1Bytes).status, STATUS_DEVICE_BUSY);
  RouteCoordinator& c = *driver_->coordinator();
  EXPECT_EQ(c.wait_drain_step(11, 13, 10000), 13u);
  EXPECT_EQ(control(function::kAdmission, gai1(1, 6, 12), kEak1Bytes).status, STATUS_RETRY);
  kernel_.wfp.remove_endpoint(kListenerEndpoint);
  EXPECT_EQ(c.wait_drain_step(11, 15, 10000), 15u);
  EXPECT_EQ(control(function::kAdmission, gai1(1, 7, 12), kEak1Bytes).status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace quorvan::driver

namespace quorvan::driver {
namespace {

// A grant that runs out fences its scope on the next expiry pass with reason 5, and a later close
// keeps that first reason.
TEST_F(Coordinator, AnExpiredGrantFencesItsScopeAndKeepsThatReason) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  RouteCoordinator& coordinator = *driver_->coordinator();
  const std::uint64_t now = std::max<std::uint64_t>(kernel_.interrupt_time_ms(), 1);
  // The grant ends 300 ms from now (the builder grants 20 s from the time it is given).
  StorePrepare scope = store_scope::body(11, "game.exe", now + 300 - 20000,
                                         coordinator.driver_instance(),
                                         coordinator.service_identity());
  scope.service_app = app_id();
  scope.service_sd = service_descriptor(kRouteSid);
  for (auto& f : scope.filters) {
    if (f.application_role == G2B_SERVICE_ROLE) {
      f.condition_digest = gc_conditions(scope.service_app, scope.service_sd);
    }
  }
  ASSERT_EQ(store_scope::publish_scope(coordinator.store(), scope, kRoute, file_, now), 0u);
  StoreRead read;
  ASSERT_EQ(coordinator.store().read_acquire(11, coordinator.driver_instance(),
                                             coordinator.service_identity(), read),
            0u);
  RouteStore::read_release(read);
  EXPECT_EQ(coordinator.wait_fence(11, 10000), kFenceGrantExpired);
  EXPECT_NE(coordinator.store().read_acquire(11, coordinator.driver_instance(),
                                             coordinator.service_identity(), read),
            0u);
  RouteStore::read_release(read);
  EXPECT_EQ(control(function::kScopeRevoke, encode(ScopeRecord{ScopeRecordKind::revoke, 4, 11}),
                    kEak1Bytes)
                .status,
            STATUS_DEVICE_BUSY);
  EXPECT_EQ(coordinator.fence_reason(11), kFenceGrantExpired);
  // The fenced scope keeps its tracking slot until it is drained: the readiness proof counts it.
  auto answer = control(function::kBindingProof,
                        encode(ChallengeRecord{ChallengeKind::binding_proof, 5, {8}}), kPbr1Bytes);
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  auto ready = decode_pbr1(answer.output);
  ASSERT_TRUE(ready.ok()) << ready.error().message;
  EXPECT_EQ(ready->busy, 1u);
}

}  // namespace
}  // namespace quorvan::driver

namespace quorvan::driver {
namespace {

// Targets are installed once for a claimed listener and bind its publication to the exact policy
// they were installed for.
TEST_F(CoordinatorScope, TargetsAreInstalledOnceAndBindThePublicationsPolicy) {
  ASSERT_EQ(enroll(1, 4).status, STATUS_SUCCESS);
  listen();
  ASSERT_EQ(control(function::kListenerLease, encode(claim_request(2, 11)), kEak1Bytes).status,
            STATUS_SUCCESS);
  const Epp1 published = publication(3, 11, 1);
  Ept1 targets;
  targets.request_id = 4;
  targets.policy = published.policy;
  const Epw1& w = published.policy;
  targets.targets.push_back({w.target_key, w.target_address, w.target_binding, w.ingress_address,
                             w.ingress_port, 4, 1});
  targets.targets.push_back({store_scope::id16(40), store_scope::v4(2, 2, 2, 2),
                             store_scope::b32(41), store_scope::v4(9, 9, 9, 9), 443, 4, 1});
  const auto installed = control(function::kScopeTargets, encode(targets), kEak1Bytes);
  ASSERT_EQ(installed.status, STATUS_SUCCESS);
  const auto ack = decode_eak1(installed.output);
  ASSERT_TRUE(ack.ok()) << ack.error().message;
  EXPECT_EQ(ack->operation, 6u);
  EXPECT_EQ(ack->object, w.policy);
  targets.request_id = 5;
  EXPECT_EQ(control(function::kScopeTargets, encode(targets), kEak1Bytes).status,
            STATUS_ACCESS_DENIED);
  const std::size_t before = coordinator_filters();
  Epp1 other = publication(6, 11, 1);
  other.policy.policy_value_5 ^= 1;
  EXPECT_EQ(control(function::kScopePublish, encode(other), kEak1Bytes).status,
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(coordinator_filters(), before);
  EXPECT_EQ(driver_->coordinator()->store().published_count(), 0u);
  // The policy the targets were installed for reaches the store.
  control(function::kScopePublish, encode(publication(7, 11, 1)), kEak1Bytes);
  EXPECT_EQ(driver_->coordinator()->store().published_count(), 1u);
}

}  // namespace
}  // namespace quorvan::driver

namespace quorvan::driver {
namespace {

// The service's accepted loopback connection is permitted only as the far end of a redirected
// game connection of the scope whose published listener it reached, and its proxy connect only
// to the ingress the connection was redeemed for.
TEST_F(CoordinatorScope, TheServicesLegsArePermittedOnlyAsTheReceiptsLegs) {
  StorePrepare body;
  ASSERT_NO_FATAL_FAILURE(lease_accepted_leg(body));
  RouteCoordinator& c = *driver_->coordinator();
  const std::uint64_t now = std::max<std::uint64_t>(kernel_.interrupt_time_ms(), 1);
  const Epw1& w = body.policy.window;
  // Another local port is no far end of any receipt.
  EXPECT_FALSE(
      service_event(filtering::Layer::auth_recv_accept_v4, 61, kRoute, kListenerEndpoint, 50002)
          .permitted);
  EXPECT_FALSE(c.store_degraded());
  // The store recorded the accept (the callout decided, rather than letting it pass).
  EXPECT_TRUE(c.store().with_engine([](const EndpointEngine& engine) {
    return std::any_of(engine.observations.begin(), engine.observations.end(), [](const auto& o) {
      return o.endpoint == 60 && o.kind == G2N_ACCEPTED && o.parent == kListenerEndpoint;
    });
  }));
  // The accepted connection's flow has its stream lease; its segments pass while the receipt
  // lives, a flow never established for it has none.
  filtering::ClassifyValues segment;
  segment.layer = filtering::Layer::stream_v4;
  segment.flow_handle = 900;
  EXPECT_TRUE(kernel_.wfp.classify(segment).permitted);
  EXPECT_EQ(kernel_.wfp.flow_associate_context(900, filtering::Layer::stream_v4,
                                                kernel_.wfp.callout(gs_key(G2S_SERVICE, 4,
                                                                           KeyKind::callout))
                                                    ->callout_id,
                                                99),
            filtering::error::kAlreadyExists);  // the lease holds the flow's context

  // The service's outbound socket binds, the connection is redeemed, and the proxy connect may
  // go to the redeemed ingress only.
  filtering::ClassifyValues bind;
  bind.layer = filtering::Layer::resource_assignment_v4;
  bind.local_port = 50100;
  bind.app_id = app_id();
  bind.sids = {platform::sid_from_string(kRouteSid).value()};
  bind.process_id = kRoute;
  bind.endpoint_id = 61;
  kernel_.wfp.classify(bind);
  ASSERT_EQ(c.store().with_engine([&](EndpointEngine& engine) {
    std::array<std::uint8_t, kEpc1Bytes> candidate{};
    for (const auto& r : engine.receipts) {
      if (r.game_endpoint == 50) candidate = r.candidate;
    }
    Erq1 redemption;
    redemption.candidate = candidate;
    redemption.proxy_endpoint = 60;
    redemption.peer_endpoint = 61;
    redemption.redemption_value_a = Id16{1};
    redemption.redemption_value_b = Id16{2};
    redemption.redemption_value_c = w.listener_nonce;
    redemption.ingress_remote = w.ingress_address;
    redemption.ingress_remote_port = w.ingress_port;
    redemption.family = 4;
    redemption.proxy_local = kLoopbackV4;
    redemption.proxy_local_port = kPort;
    redemption.proxy_remote = kLoopbackV4;
    redemption.proxy_remote_port = 50001;
    std::array<std::uint8_t, kEpb1Bytes> record{};
    return g2n_redeem(engine, redemption, platform::sha256(candidate), Requester{kRoute, file_},
                      now, 10000, record);
  }),
            0u);
  filtering::ClassifyValues proxy = bind;
  proxy.layer = filtering::Layer::auth_connect_v4;
  proxy.local = store_scope::v4(10, 0, 0, 2);
  proxy.remote = w.ingress_address;
  proxy.remote_port = w.ingress_port;
  EXPECT_TRUE(kernel_.wfp.classify(proxy).permitted);
  EXPECT_TRUE(c.store().with_engine([](const EndpointEngine& engine) {
    return std::any_of(engine.receipts.begin(), engine.receipts.end(), [](const auto& r) {
      return r.game_endpoint == 50 && r.relay_bound && r.relay_endpoint == 61;
    });
  }));
  filtering::ClassifyValues elsewhere = proxy;
  elsewhere.remote = store_scope::v4(8, 8, 8, 8);
  EXPECT_FALSE(kernel_.wfp.classify(elsewhere).permitted);
  EXPECT_FALSE(c.store_degraded());
  // That refusal closed the receipt: the accepted leg's segments are refused from now on.
  EXPECT_FALSE(kernel_.wfp.classify(segment).permitted);
  // Closing the scope takes the flow contexts of its legs away.
  EXPECT_EQ(control(function::kScopeRevoke, encode(ScopeRecord{ScopeRecordKind::revoke, 30, 11}),
                    kEak1Bytes)
                .status,
            STATUS_DEVICE_BUSY);
  EXPECT_EQ(c.wait_drain_step(11, 12, 10000), 12u);
  const std::uint32_t stream_callout =
      kernel_.wfp.callout(gs_key(G2S_SERVICE, 4, KeyKind::callout))->callout_id;
  EXPECT_EQ(kernel_.wfp.flow_associate_context(900, filtering::Layer::stream_v4, stream_callout, 99),
            filtering::error::kSuccess);
}

// A stream lease whose flow ended and whose receipt is gone gives its slot back: far more routed
// connections than there are slots, one after another, each get their lease under one
// enrollment, and the scope is never fenced for want of a slot.
TEST_F(CoordinatorScope, EndedStreamLeasesGiveTheirSlotsBack) {
  StorePrepare body;
  ASSERT_NO_FATAL_FAILURE(lease_accepted_leg(body));
  RouteCoordinator& c = *driver_->coordinator();
  filtering::ClassifyValues segment;
  segment.layer = filtering::Layer::stream_v4;
  segment.flow_handle = 900;
  ASSERT_TRUE(kernel_.wfp.flow_held(900, filtering::Layer::stream_v4));
  ASSERT_TRUE(kernel_.wfp.classify(segment).permitted);
  const auto end_connection = [&](std::uint64_t flow, std::uint64_t game, std::uint64_t accepted) {
    kernel_.wfp.end_flow(flow);
    c.store().with_engine([&](EndpointEngine& engine) {
      g2n_close_endpoint(engine, game);
      g2n_close_endpoint(engine, accepted);
      for (const auto& r : engine.receipts) {
        if (r.game_endpoint == game) g2n_free_receipt(engine, r.key);
      }
      g2n_free_observations(engine, accepted);
    });
  };
  end_connection(900, 50, 60);
  for (std::uint64_t i = 0; i < 1200; ++i) {
    const std::uint64_t game = 1000 + i, accepted = 5000 + i, flow = 10000 + i;
    const auto port = static_cast<std::uint16_t>(20000 + i);
    const std::uint64_t now = std::max<std::uint64_t>(kernel_.interrupt_time_ms(), 1);
    ASSERT_EQ(c.store().with_engine([&](EndpointEngine& engine) {
      const NativeTuple connect = store_scope::tuple({}, 0, store_scope::v4(8, 8, 8, 8), 27015);
      std::array<std::uint8_t, kEpc1Bytes> candidate{};
      std::uint32_t r = g2n_issue_candidate(engine, 11, game, connect, Id16{9}, now, candidate);
      GameLeg leg;
      leg.game_endpoint = game;
      leg.filter = body.policy.original_auth_filter;
      leg.tuple = store_scope::tuple(store_scope::kLoopback, port, store_scope::kLoopback,
                                     store_scope::kListenerPort);
      leg.original_destination = connect.remote;
      leg.original_port = connect.remote_port;
      leg.redirecting_pid = body.policy.proxy_pid;
      leg.redirected = true;
      if (r == 0) r = g2n_record_game_leg(engine, leg, now);
      return r;
    }),
              0u)
        << i;
    ASSERT_TRUE(service_event(filtering::Layer::auth_recv_accept_v4, accepted, kRoute,
                              kListenerEndpoint, port)
                    .permitted)
        << i;
    filtering::ClassifyValues established;
    established.layer = filtering::Layer::flow_established_v4;
    established.local = kLoopbackV4;
    established.local_port = kPort;
    established.remote = kLoopbackV4;
    established.remote_port = port;
    established.app_id = app_id();
    established.sids = {platform::sid_from_string(kRouteSid).value()};
    established.process_id = kRoute;
    established.endpoint_id = accepted;
    established.flow_handle = flow;
    kernel_.wfp.classify(established);
    ASSERT_TRUE(kernel_.wfp.flow_held(flow, filtering::Layer::stream_v4)) << "connection " << i;
    segment.flow_handle = flow;
    ASSERT_TRUE(kernel_.wfp.classify(segment).permitted) << "connection " << i;
    end_connection(flow, game, accepted);
  }
  const auto fence = c.store().fence(11);
  ASSERT_TRUE(fence.has_value());
  EXPECT_FALSE(fence->revoked);
}

// A burst of routed connections, 64 open at a time and far more within a second than there are
// receipts: each is redirected, accepted and given its stream lease, and ends as the engine
// reports it (its flow deleted, the game's and the service's endpoints closed). The driver gives
// back each ended connection's receipt and journal records as it goes, so none finds the tables
// full and goes direct, and once the last has ended nothing of them is left.
TEST_F(CoordinatorScope, ABurstOfRoutedConnectionsIsCarriedAndLeavesNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(route_game());
  RouteCoordinator& c = *driver_->coordinator();
  const auto before = c.tables_in_use();
  // Two journal records each: more than the journal holds, as more receipts than there are.
  constexpr std::uint32_t kBatch = 64, kConnections = 768;
  filtering::ClassifyValues segment;
  segment.layer = filtering::Layer::stream_v4;
  const auto closure = [&](std::uint64_t endpoint, const std::string& image, Bytes app,
                           kernel::ProcessId pid, const char* sid) {
    filtering::ClassifyValues v;
    v.layer = filtering::Layer::endpoint_closure_v4;
    v.protocol = 6;
    v.app_id = image.empty() ? std::move(app) : store_scope::utf16(image);
    v.sids = {platform::sid_from_string(sid).value()};
    v.process_id = pid;
    v.endpoint_id = endpoint;
    kernel_.wfp.classify(v);
  };
  for (std::uint32_t first = 0; first < kConnections; first += kBatch) {
    struct Open {
      std::uint64_t game = 0, accepted = 0, flow = 0;
    };
    std::vector<Open> open;
    for (std::uint32_t i = first; i < first + kBatch; ++i) {
      const auto port = static_cast<std::uint16_t>(20000 + i);
      const auto verdict = game_connect(kGame, 1001, 500, port);
      ASSERT_EQ(verdict.kind, platform::ConnectVerdict::Kind::redirect) << "connection " << i;
      Open o{next_endpoint_, 0x50000 + i, 0x90000 + i};
      ASSERT_TRUE(service_event(filtering::Layer::auth_recv_accept_v4, o.accepted, kRoute,
                                kListenerEndpoint, port)
                      .permitted)
          << "connection " << i;
      filtering::ClassifyValues established;
      established.layer = filtering::Layer::flow_established_v4;
      established.local = kLoopbackV4;
      established.local_port = kPort;
      established.remote = kLoopbackV4;
      established.remote_port = port;
      established.app_id = app_id();
      established.sids = {platform::sid_from_string(kRouteSid).value()};
      established.process_id = kRoute;
      established.endpoint_id = o.accepted;
      established.flow_handle = o.flow;
      kernel_.wfp.classify(established);
      segment.flow_handle = o.flow;
      ASSERT_TRUE(kernel_.wfp.classify(segment).permitted) << "connection " << i;
      open.push_back(o);
    }
    for (const Open& o : open) {
      kernel_.wfp.end_flow(o.flow);
      closure(o.game, kGame, {}, 500, "S-1-5-21-11-22-33-1001");
      closure(o.accepted, "", app_id(), kRoute, kRouteSid);
    }
    // The next 64 open once a whole expiry pass has run after these ended (the first pass
    // counted may have begun before): about 320 a second, more than the 256 receipts.
    ASSERT_TRUE(c.wait_expiry_passes(2, 5000));
  }
  EXPECT_EQ(c.fence_reason(11), 0u) << "the scope was never fenced";
  const auto fence = c.store().fence(11);
  ASSERT_TRUE(fence.has_value());
  EXPECT_FALSE(fence->revoked);
  // Every connection has ended: no receipt, journal record or stream slot of one is open, and
  // the passes since freed their flow slots. What is closed waits for the sweep, which gave it
  // back throughout the burst as room ran low.
  const RouteCoordinator::TablesInUse left = c.tables_in_use();
  EXPECT_EQ(left.open_receipts, 0u);
  EXPECT_EQ(left.open_journal_records, before.open_journal_records);
  EXPECT_EQ(left.flow_slots, before.flow_slots);
  EXPECT_EQ(left.live_stream_slots, before.live_stream_slots);
}

// A retired coordinator whose stream lease the engine has not yet let go of (the flow's delete
// is still owed) keeps draining: it says so after 10 s and again after 60 s of the kernel's
// clock, and is gone once the delete arrives.
TEST_F(CoordinatorScope, ARetiredCoordinatorStillDrainingIsReportedAfter10sAnd60s) {
  StorePrepare body;
  ASSERT_NO_FATAL_FAILURE(lease_accepted_leg(body));
  kernel_.wfp.hold_flow_deletes(true);
  kernel_.io.cleanup(file_, {kRoute});
  kernel_.io.close(file_, {kRoute});
  kernel_.processes.exit(kRoute);
  kernel_.work.wait_idle();
  EXPECT_EQ(driver_->lingering_coordinators(), 1u);
  const std::string still = "Quorvan Gen2: retired coordinator still draining after ";
  const std::string state = " s (engine=0 parked=1 udp=1); routing is off, games connect direct\n";
  // The lines said so far: their seconds (real time passes on the kernel's clock too) and what
  // follows them.
  const auto said = [&] {
    std::vector<std::pair<unsigned long, std::string>> lines;
    for (const auto& line : kernel_.debug_lines()) {
      if (line.rfind(still, 0) != 0) continue;
      std::size_t used = 0;
      const unsigned long seconds = std::stoul(line.substr(still.size()), &used);
      lines.emplace_back(seconds, line.substr(still.size() + used));
    }
    return lines;
  };
  // Waits up to `seconds` of real time for the n-th line.
  const auto said_times = [&](std::size_t n, int seconds = 10) {
    kernel_.await_debug_lines(still, n,
                              std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
    return said();
  };
  EXPECT_TRUE(said_times(1, 1).empty()) << "not before 10 s";
  kernel_.advance_ms(10000);
  auto lines = said_times(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GE(lines[0].first, 10u);
  EXPECT_LT(lines[0].first, 60u);
  EXPECT_EQ(lines[0].second, state);
  kernel_.advance_ms(50000);
  lines = said_times(2);
  ASSERT_EQ(lines.size(), 2u) << "once at each mark";
  EXPECT_GE(lines[1].first, 60u);
  EXPECT_EQ(lines[1].second, state);
  EXPECT_EQ(said_times(3, 2).size(), 2u) << "and no more";
  EXPECT_EQ(driver_->lingering_coordinators(), 1u);
  kernel_.wfp.hold_flow_deletes(false);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (driver_->lingering_coordinators() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(driver_->lingering_coordinators(), 0u);
}

}  // namespace
}  // namespace quorvan::driver
