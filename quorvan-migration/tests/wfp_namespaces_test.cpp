// The proof from the filtering engine that the product's filtering objects are absent, or that
// only the durable admission objects remain.
#include "quorvan_migration/wfp_namespaces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "driver/wfp_namespaces.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/machine_root.hpp"
#include "support/native_namespace.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

namespace wfp = platform::filtering;

Guid key_of(std::uint32_t data1, std::uint16_t data2, std::uint16_t data3) {
  Guid g;
  g.data1 = data1;
  g.data2 = data2;
  g.data3 = data3;
  return g;
}

const Guid kAdmissionProvider = [] {
  Guid g = key_of(0xA7E2A501, 0xBFC9, 0x5003);
  g.data4 = {0xA2, 0x70, 0x31, 0x6D, 0xC2, 0x9E, 0x11, 0x03};
  return g;
}();
const Guid kAdmissionCallout = key_of(0xA7E2C503, 3, 2);
const Guid kDevelopmentSublayer = [] {
  Guid g = key_of(0x5C2F0B8E, 0x6E7A, 0x4C55);
  g.data4 = {0x9A, 0x47, 0x2B, 0x8F, 0x3D, 0x1E, 0x6A, 0x10};
  return g;
}();

// Objects another program left in the machine's engine.
class Engine {
 public:
  Engine() : engine_(wfp::engine_open().value()) {}
  void add_admission_callout() {
    wfp::Provider provider;
    provider.key = kAdmissionProvider;
    ASSERT_EQ(wfp::provider_add(engine_, provider), wfp::error::kSuccess);
    wfp::Callout callout;
    callout.key = kAdmissionCallout;
    callout.provider = kAdmissionProvider;
    ASSERT_EQ(wfp::callout_add(engine_, callout), wfp::error::kSuccess);
  }
  void add_development_sublayer() {
    wfp::Sublayer sublayer;
    sublayer.key = kDevelopmentSublayer;
    ASSERT_EQ(wfp::sublayer_add(engine_, sublayer), wfp::error::kSuccess);
  }

 private:
  wfp::EngineHandle engine_;
};

void fault(const test::TemporaryMachine& m, const std::string& call, std::uint32_t code) {
  ASSERT_TRUE(platform::set_injected_fault(m.root(), call, code).ok());
}

TEST(WfpRoots, TheListsHoldTheirKeysOnceAndInOrder) {
  const auto& all = all_wfp_roots();
  EXPECT_EQ(all.size(), 63u);
  EXPECT_EQ(legacy_wfp_roots().size(), 15u);
  EXPECT_EQ(persistent_wfp_roots().size(), 23u);
  std::set<Guid> distinct;
  for (const auto& root : all) distinct.insert(root.key);
  EXPECT_EQ(distinct.size(), all.size());
  EXPECT_EQ(key_text(all[0].key), "a7e2a001-bfc9-5001-a270-316dc29e1101");
  // The native namespace's last role: its IPv4 callout, then its IPv6 one.
  EXPECT_EQ(key_text(all[30].key), "a7e2c002-0002-0017-0000-000000000000");
  EXPECT_EQ(key_text(all[31].key), "a7e2c002-0002-0018-0000-000000000000");
  EXPECT_EQ(key_text(all.back().key), "3501dd7a-eef6-4bfd-9a9a-997da28d42a9");
  // The persistent list keeps the order of the whole one.
  std::vector<std::size_t> positions;
  for (const auto& root : persistent_wfp_roots()) {
    positions.push_back(
        static_cast<std::size_t>(std::find(all.begin(), all.end(), root) - all.begin()));
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  EXPECT_LT(positions.back(), all.size());
}

// Adds the object of one root key through its own session.
void add_root(const WfpNamespaceKey& root) {
  auto engine = wfp::engine_open();
  ASSERT_TRUE(engine.ok());
  std::uint32_t status = 0;
  if (root.kind == 0) {
    wfp::Provider p;
    p.key = root.key;
    status = wfp::provider_add(engine.value(), p);
  } else if (root.kind == 1) {
    wfp::Sublayer s;
    s.key = root.key;
    status = wfp::sublayer_add(engine.value(), s);
  } else {
    wfp::Callout c;
    c.key = root.key;
    status = wfp::callout_add(engine.value(), c);
  }
  ASSERT_EQ(status, wfp::error::kSuccess);
}

void remove_root(const WfpNamespaceKey& root) {
  auto engine = wfp::engine_open();
  ASSERT_TRUE(engine.ok());
  const std::uint32_t status =
      root.kind == 0   ? wfp::provider_delete_by_key(engine.value(), root.key)
      : root.kind == 1 ? wfp::sublayer_delete_by_key(engine.value(), root.key)
                       : wfp::callout_delete_by_key(engine.value(), root.key);
  ASSERT_EQ(status, wfp::error::kSuccess);
}

TEST(WfpRoots, EachRootObjectThatExistsIsEvidence) {
  test::TemporaryMachine machine;
  EXPECT_TRUE(public_roots_absent().ok());
  // Another product's objects are not ours.
  add_root({key_of(0xA7E2A001, 0xBFC9, 0x5009), 0});
  EXPECT_TRUE(public_roots_absent().ok());
  for (const WfpNamespaceKey& root : all_wfp_roots()) {
    add_root(root);
    auto found = public_roots_absent();
    ASSERT_FALSE(found.ok()) << root.key.text();
    EXPECT_EQ(found.error(), MigrationError::Evidence) << root.key.text();
    remove_root(root);
  }
  EXPECT_TRUE(public_roots_absent().ok());
}

TEST(WfpRoots, AnEmptyEnginePassesEveryCheck) {
  test::TemporaryMachine m;
  EXPECT_TRUE(public_roots_absent().ok());
  EXPECT_TRUE(public_legacy_roots_absent().ok());
  EXPECT_EQ(public_admission_presence().value(), PublicAdmission{false});
  EXPECT_EQ(public_persistent_admission_presence().value(), PublicAdmission{false});
}

TEST(WfpRoots, ADurableAdmissionCalloutIsAllowedOnlyWhereAdmissionIs) {
  test::TemporaryMachine m;
  Engine engine;
  engine.add_admission_callout();
  auto absent = public_roots_absent();
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), MigrationError::Evidence);
  EXPECT_TRUE(public_legacy_roots_absent().ok());
  EXPECT_EQ(public_admission_presence().value(), PublicAdmission{true});
  EXPECT_EQ(public_persistent_admission_presence().value(), PublicAdmission{true});
}

TEST(WfpRoots, ARefusedAdmissionLookupCountsAsPresentOnlyWhereAdmissionIs) {
  test::TemporaryMachine m;
  fault(m, "FwpmCalloutGetByKey0." + kAdmissionCallout.text(), 5);
  auto absent = public_roots_absent();
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), MigrationError::native("FwpmCalloutGetByKey0.public_absence", 5));
  EXPECT_EQ(public_admission_presence().value(), PublicAdmission{true});
}

TEST(WfpRoots, ALeftDevelopmentSublayerFailsTheLegacyCheck) {
  test::TemporaryMachine m;
  Engine engine;
  engine.add_development_sublayer();
  auto legacy = public_legacy_roots_absent();
  ASSERT_FALSE(legacy.ok());
  EXPECT_EQ(legacy.error(), MigrationError::Evidence);
  auto presence = public_admission_presence();
  ASSERT_FALSE(presence.ok());
  EXPECT_EQ(presence.error(), MigrationError::Evidence);
}

TEST(WfpRoots, EngineAndLookupFailuresCarryTheirCallAndCode) {
  const struct {
    const char* what;
    std::string call;
    std::uint32_t code;
    MigrationError expected;
  } cases[] = {
      {"engine unreachable", "FwpmEngineOpen0", 1753,
       MigrationError::native("FwpmEngineOpen0.public_absence", 1753)},
      {"engine without a handle", "FwpmEngineOpen0.null", 0, MigrationError::Evidence},
      {"no transaction", "FwpmTransactionBegin0", 0x8032000D,
       MigrationError::native("FwpmTransactionBegin0.public_absence", 0x8032000D)},
      {"abort refused", "FwpmTransactionAbort0", 6,
       MigrationError::native("FwpmTransactionAbort0.public_absence", 6)},
      {"close refused", "FwpmEngineClose0", 6,
       MigrationError::native("FwpmEngineClose0.public_absence", 6)},
      {"sublayer lookup refused", "FwpmSubLayerGetByKey0", 0x80320012,
       MigrationError::native("FwpmSubLayerGetByKey0.public_absence", 0x80320012)},
      {"provider found without an object", "FwpmProviderGetByKey0." + all_wfp_roots()[0].key.text(),
       0, MigrationError::Evidence},
      {"admission provider found without an object",
       "FwpmProviderGetByKey0." + kAdmissionProvider.text(), 0, MigrationError::Evidence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TemporaryMachine m;
    fault(m, c.call, c.code);
    auto checked = public_admission_presence();
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), c.expected) << checked.error().debug();
  }
}

// A management session of the machine's engine, open for the test's scope.
wfp::EngineHandle open_session(const Guid& key, std::uint32_t flags, bool kernel_mode) {
  wfp::SessionInfo info;
  info.key = key;
  info.flags = flags;
  info.kernel_mode = kernel_mode;
  auto engine = wfp::engine_open(&info);
  EXPECT_TRUE(engine.ok());
  return engine.ok() ? std::move(engine.value()) : wfp::EngineHandle();
}

TEST(WfpSessions, OnlyTheFirstKernelSessionOfADriverKeyMatches) {
  test::TemporaryMachine machine;
  const auto& keys = driver_session_keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(key_text(keys[0]), "a7e2a003-bfc9-5002-a270-316dc29e1102");
  EXPECT_EQ(key_text(keys[2]), "a7e3a003-bfc9-5003-a370-316dc39e1103");
  auto observer = wfp::engine_open();
  ASSERT_TRUE(observer.ok());
  WfpInspection empty;
  ASSERT_TRUE(sessions(observer.value(), empty).ok());
  EXPECT_TRUE(empty.sessions.empty()) << "the observer's own session is not the driver's";
  EXPECT_TRUE(empty.sessions_exhausted);

  std::vector<wfp::EngineHandle> open;
  open.push_back(open_session(keys[0], wfp::kSessionFlagDynamic, true));
  open.push_back(open_session(keys[0], wfp::kSessionFlagDynamic, true));
  open.push_back(open_session(keys[2], wfp::kSessionFlagDynamic, false));
  open.push_back(open_session(keys[1], 0, true));
  WfpInspection inspection;
  ASSERT_TRUE(sessions(observer.value(), inspection).ok());
  EXPECT_TRUE(inspection.sessions_exhausted);
  auto seen = inspection.sessions;
  std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  ASSERT_EQ(seen.size(), 4u);
  const std::string tcp4 = key_text(keys[0]);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [&](const auto& o) { return o.key == tcp4 && o.descriptor_matches; }),
            1)
      << "two sessions of one key: only the first can match";
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](const auto& o) { return o.key == tcp4; }),
            2);
  for (const auto& o : seen) {
    if (o.key == tcp4) continue;
    SCOPED_TRACE(o.key);
    EXPECT_FALSE(o.descriptor_matches) << "not dynamic, or not in kernel mode";
  }
}

TEST(WfpSessions, PagesOfOneHundredTwentyEightAreReadUntilOneIsShort) {
  test::TemporaryMachine machine;
  std::vector<wfp::EngineHandle> open;
  for (int i = 0; i < 127; ++i) open.push_back(open_session(driver_session_keys()[2], 0, false));
  auto observer = wfp::engine_open();
  ASSERT_TRUE(observer.ok());
  // With the observer's own: exactly one full page, then an empty one.
  WfpInspection inspection;
  ASSERT_TRUE(sessions(observer.value(), inspection).ok());
  EXPECT_TRUE(inspection.sessions_exhausted);
  EXPECT_EQ(inspection.sessions.size(), 127u);
  open.push_back(open_session(driver_session_keys()[2], 0, false));
  WfpInspection more;
  ASSERT_TRUE(sessions(observer.value(), more).ok());
  EXPECT_EQ(more.sessions.size(), 128u);
}

TEST(WfpSessions, AnEnumerationFailureNamesItsCallAndKeepsTheHandlesDestruction) {
  test::TemporaryMachine machine;
  auto observer = wfp::engine_open();
  ASSERT_TRUE(observer.ok());
  const struct {
    std::vector<std::pair<std::string_view, std::uint32_t>> faults;
    InspectionError expected;
  } cases[] = {
      {{{"FwpmSessionCreateEnumHandle0", 5}}, {"FwpmSessionCreateEnumHandle0", 5u, {}}},
      {{{"FwpmSessionEnum0", 6}}, {"FwpmSessionEnum0", 6u, {}}},
      {{{"FwpmSessionDestroyEnumHandle0", 7}}, {"FwpmSessionDestroyEnumHandle0", 7u, {}}},
      {{{"FwpmSessionEnum0", 6}, {"FwpmSessionDestroyEnumHandle0", 7}},
       {"FwpmSessionEnum0", 6u, {{"FwpmSessionDestroyEnumHandle0", 7u, {}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.operation);
    for (const auto& [call, code] : c.faults) {
      ASSERT_TRUE(platform::set_injected_fault(machine.root(), call, code).ok());
    }
    WfpInspection inspection;
    auto failed = sessions(observer.value(), inspection);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), c.expected);
    for (const auto& [call, code] : c.faults) {
      ASSERT_TRUE(platform::set_injected_fault(machine.root(), call, std::nullopt).ok());
    }
  }
}

TEST(WfpInventory, AnObjectFoundByEnumerationIsPresentWithWhatWasSeen) {
  const Guid key = key_of(0xA7E2C002, 2, 3);
  const auto seen = visible("callout", key, true, 41, true);
  EXPECT_EQ(seen.kind, "callout");
  EXPECT_EQ(seen.key, "a7e2c002-0002-0003-0000-000000000000");
  EXPECT_EQ(seen.state, ExactReadState::present);
  EXPECT_EQ(seen.windows_error, std::nullopt);
  EXPECT_EQ(seen.descriptor_matches, true);
  EXPECT_EQ(seen.native_id, 41u);
  EXPECT_EQ(seen.runtime_registered, true);
}

// The route coordinator's namespace as its driver registers it: provider, sublayer, the callouts
// of a game role (1) and a shared role (2), and the shared role's unscoped IPv4 filter.
struct NativeObjects {
  const driver::wfp::NamespaceTable& ns = driver::wfp::namespace_table(driver::wfp::Namespace::native);
  Guid callout1v4 = *driver::wfp::callout_key(driver::wfp::Namespace::native, 1, 4);
  Guid callout2v4 = *driver::wfp::callout_key(driver::wfp::Namespace::native, 2, 4);
  std::uint32_t callout_id = 0;
  std::uint64_t filter_id = 0;

  void add(wfp::EngineHandle& engine, wfp::Layer callout1_layer) {
    test_support::add_native_namespace_root(engine);
    if (::testing::Test::HasFatalFailure()) return;
    for (const auto& [key, layer] : {std::pair{callout1v4, callout1_layer},
                                     std::pair{callout2v4, *driver::wfp::role_layer(
                                                               driver::wfp::Namespace::native, 2, 4)}}) {
      wfp::Callout callout;
      callout.key = key;
      callout.provider = ns.provider;
      callout.applicable_layer = layer;
      ASSERT_EQ(wfp::callout_add(engine, callout, &callout_id), wfp::error::kSuccess);
    }
    const std::vector<std::uint8_t> app_id = {'\\', 0, 'x', 0, 0, 0};
    const std::vector<std::uint8_t> descriptor(64, 1);
    auto filter =
        *driver::wfp::unscoped_filter(driver::wfp::Namespace::native, 2, 4, app_id, descriptor);
    ASSERT_EQ(wfp::filter_add(engine, filter, &filter_id), wfp::error::kSuccess);
  }
};

const ExactObjectObservation& observation_of(const std::vector<ExactObjectObservation>& all,
                                             const Guid& key) {
  const auto it = std::find_if(all.begin(), all.end(), [&](const ExactObjectObservation& o) {
    return o.key == key_text(key);
  });
  EXPECT_NE(it, all.end()) << key.text();
  return *it;
}

TEST(WfpInventory, AnEmptyEngineReadsEveryExpectedObjectAsNotFound) {
  test::TemporaryMachine m;
  auto engine = wfp::engine_open().value();
  const auto seen = objects(engine);
  ASSERT_EQ(seen.size(), 62u);
  std::map<std::string, int> kinds;
  for (const auto& o : seen) {
    ++kinds[o.kind];
    EXPECT_EQ(o.state, ExactReadState::not_found) << o.key;
    EXPECT_EQ(o.descriptor_matches, std::nullopt);
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{
                       {"provider", 4}, {"sublayer", 4}, {"callout", 35}, {"filter", 19}}));
  // Per namespace: historical 6, native 40, stream 10, UDP 6, each starting with its provider.
  EXPECT_EQ(seen[0].key, "a7e2a001-bfc9-5001-a270-316dc29e1101");
  EXPECT_EQ(seen[6].key, key_text(driver::wfp::namespace_table(driver::wfp::Namespace::native).provider));
  EXPECT_EQ(seen[46].key, key_text(driver::wfp::namespace_table(driver::wfp::Namespace::stream).provider));
  EXPECT_EQ(seen[56].key, key_text(driver::wfp::namespace_table(driver::wfp::Namespace::udp).provider));
  EXPECT_EQ(seen[0].windows_error, wfp::error::kProviderNotFound);
}

TEST(WfpInventory, TheDriversObjectsArePresentAndJudgedByTheirShape) {
  test::TemporaryMachine m;
  auto engine = wfp::engine_open().value();
  NativeObjects native;
  // The game role's callout on another layer than its role's.
  native.add(engine, wfp::Layer::stream_v4);
  const auto seen = objects(engine);
  ASSERT_EQ(seen.size(), 62u);
  const auto& provider = observation_of(seen, native.ns.provider);
  EXPECT_EQ(provider.state, ExactReadState::present);
  EXPECT_EQ(provider.descriptor_matches, true);
  EXPECT_EQ(observation_of(seen, native.ns.sublayer).descriptor_matches, true);
  const auto& shared = observation_of(seen, native.callout2v4);
  EXPECT_EQ(shared.descriptor_matches, true);
  EXPECT_EQ(shared.native_id, native.callout_id);
  EXPECT_EQ(shared.runtime_registered, false);
  EXPECT_EQ(observation_of(seen, native.callout1v4).descriptor_matches, false);
  const auto& filter = observation_of(
      seen, driver::wfp::unscoped_filter(driver::wfp::Namespace::native, 2, 4)->key);
  EXPECT_EQ(filter.kind, "filter");
  EXPECT_EQ(filter.state, ExactReadState::present);
  EXPECT_EQ(filter.descriptor_matches, true);
  EXPECT_EQ(filter.native_id, native.filter_id);
}

TEST(WfpInventory, AFailedReadIsRecordedNotReported) {
  test::TemporaryMachine m;
  auto engine = wfp::engine_open().value();
  const Guid provider = driver::wfp::namespace_table(driver::wfp::Namespace::stream).provider;
  const Guid callout = *driver::wfp::callout_key(driver::wfp::Namespace::udp, 3, 4);
  fault(m, "FwpmProviderGetByKey0." + provider.text(), 5);
  fault(m, "FwpmCalloutGetByKey0." + callout.text(), 0);
  const auto seen = objects(engine);
  const auto& refused = observation_of(seen, provider);
  EXPECT_EQ(refused.state, ExactReadState::unreadable);
  EXPECT_EQ(refused.windows_error, 5u);
  const auto& empty = observation_of(seen, callout);
  EXPECT_EQ(empty.state, ExactReadState::invalid_response);
  EXPECT_EQ(empty.windows_error, std::nullopt);
}

// The digest covers exactly the namespace definitions as they stand in the source tree, so a
// program built from other definitions computes another digest.
TEST(CandidateRemovalNamespaceDigest, IsTheLengthPrefixedDomainAndDefinitionTexts) {
  const char* const texts[] = {
      "driver-contract/include/driver/filter_keys.hpp",
      "driver-contract/src/filter_keys.cpp",
      "driver/src/coordinator_filters.hpp",
      "driver/src/coordinator_filters.cpp",
      "driver/src/udp_filters.hpp",
      "driver/src/udp_filters.cpp",
      "driver/src/admission_namespace.hpp",
      "driver/src/admission_namespace.cpp",
      "driver-contract/include/driver/wfp_namespaces.hpp",
      "driver-contract/src/wfp_namespaces.cpp",
      "quorvan-migration/include/quorvan_migration/public_no_owner.hpp",
      "quorvan-migration/include/quorvan_migration/wfp_namespaces.hpp",
      "quorvan-migration/src/wfp_namespaces.cpp",
      "quorvan-migration/include/quorvan_migration/wfp_inspection.hpp",
      "quorvan-migration/src/wfp_inspection.cpp",
      "quorvan-migration/src/wfp_enumeration.hpp",
  };
  std::string message;
  auto part = [&](const std::string& bytes) {
    for (int i = 0; i < 8; ++i) {
      message.push_back(static_cast<char>(static_cast<std::uint64_t>(bytes.size()) >> (8 * i)));
    }
    message += bytes;
  };
  part(std::string(kCandidateRemovalNamespaceDomain) + '\0');
  std::string sources;  // the texts as the recovery namespace proof takes them
  for (const char* text : texts) {
    std::ifstream in(std::string(QUORVAN_SOURCE_DIR) + "/" + text, std::ios::binary);
    ASSERT_TRUE(in) << text;
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    const std::size_t before = message.size();
    part(bytes);
    sources += message.substr(before);
  }
  const auto candidate = candidate_removal_namespace_digest();
  EXPECT_EQ(candidate, platform::sha256(message));

  // The recovery namespace proof: its own domain with its zero byte, the candidate digest, then
  // the same texts; the same on every call.
  std::string proof_message = std::string(kRecoveryNamespaceDomain) + '\0';
  proof_message.append(candidate.begin(), candidate.end());
  proof_message += sources;
  EXPECT_EQ(compute_recovery_namespace_proof(), platform::sha256(proof_message));
  EXPECT_EQ(compute_recovery_namespace_proof(), compute_recovery_namespace_proof());
  EXPECT_NE(compute_recovery_namespace_proof(), candidate);
}

}  // namespace
}  // namespace quorvan::migration
