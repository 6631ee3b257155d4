// The recovery tool's read-only inspection of the machine's filtering engine and its reports.
#include "quorvan_migration/wfp_inspection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/little_endian.hpp"
#include "driver/wfp_namespaces.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/processes/process_identity.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "support/native_namespace.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

namespace wfp = platform::filtering;
namespace dwfp = driver::wfp;

// A self-relative descriptor allowing one SID, as the route service builds its filters' user
// condition.
std::vector<std::uint8_t> descriptor_for(const std::vector<std::uint8_t>& sid) {
  // The 20-byte header comes first. The offsets for owner, group and system list stay zero, which
  // marks them as absent.
  std::vector<std::uint8_t> d(20, 0);
  d[0] = 1;
  // 0x8000 marks the descriptor as self-relative and 0x0004 says that an access list is present.
  // The list's offset, 20, puts it right behind the header.
  base::store_le<std::uint16_t>(&d[2], 0x8004);
  base::store_le<std::uint32_t>(&d[16], 20);
  // An entry is 8 fixed bytes and the SID. For the 28-byte SID of user_sid this gives an entry of
  // 36, a list of 44 and a descriptor of 64 bytes.
  const auto ace_size = static_cast<std::uint16_t>(8 + sid.size());
  // Makes room for the 8-byte list header and the fixed part of the entry, so the SID appended
  // below starts at offset 36. The new bytes are zero, which makes the entry an allowing one
  // without flags.
  d.resize(28 + 8);
  d[20] = 2;
  base::store_le<std::uint16_t>(&d[22], static_cast<std::uint16_t>(8 + ace_size));
  base::store_le<std::uint16_t>(&d[24], 1);
  base::store_le<std::uint16_t>(&d[30], ace_size);
  base::store_le<std::uint32_t>(&d[32], 1);
  d.insert(d.end(), sid.begin(), sid.end());
  return d;
}

// S-1-5-21-1-2-3-<rid>.
std::vector<std::uint8_t> user_sid(std::uint32_t rid) {
  // The second byte is the number of sub-authorities and must match the five values in the loop
  // below.
  std::vector<std::uint8_t> sid = {1, 5, 0, 0, 0, 0, 0, 5};
  for (const std::uint32_t part : {21u, 1u, 2u, 3u, rid}) {
    // Sub-authorities are stored low byte first, so 1001 becomes E9 03 00 00.
    for (int i = 0; i < 4; ++i) sid.push_back(static_cast<std::uint8_t>(part >> (8 * i)));
  }
  return sid;
}

// "\x" in UTF-16 with its terminating zero unit.
const std::vector<std::uint8_t> kAppId = {'\\', 0, 'x', 0, 0, 0};

// The tests pick modules by position, here 1 and further down 2 and 3 for stream and udp, so
// reordering wfp_modules() means changing these indexes.
const WfpModule& native_module() {
  return wfp_modules()[1];
}

// A game's filter of the route coordinator's namespace for one scope, as the driver adds it.
wfp::Filter game_filter(std::uint32_t role, std::uint64_t scope, std::uint32_t rid) {
  // Starting from the unscoped filter keeps its weight, sublayer and application condition. What
  // depends on the role, scope or user is replaced below.
  wfp::Filter f = *dwfp::unscoped_filter(dwfp::Namespace::native, 2, 4, kAppId,
                                         descriptor_for(platform::service_sid(kRouteServiceName)));
  // Roles take odd indexes here: role 1 gives 1 and role 2 gives 3.
  f.key.data3 = static_cast<std::uint16_t>((role - 1) * 2 + 1);
  // The scope is written into the key low byte first and again as the raw context below. The two
  // have to agree for the filter to be exact.
  for (int i = 0; i < 8; ++i) f.key.data4[i] = static_cast<std::uint8_t>(scope >> (8 * i));
  f.layer = *dwfp::role_layer(dwfp::Namespace::native, role, 4);
  f.callout = *dwfp::callout_key(dwfp::Namespace::native, role, 4);
  f.action = wfp::ActionType::callout_unknown;
  f.raw_context = scope;
  // Condition 1 is the user. The unscoped filter names the route service there, while a game's
  // filter names the account with this rid.
  f.conditions[1].value.bytes = descriptor_for(user_sid(rid));
  return f;
}

// Made with the same arguments as the starting point of game_filter, so the two differ only in
// what that function replaces.
wfp::Filter shared_filter() {
  return *dwfp::unscoped_filter(dwfp::Namespace::native, 2, 4, kAppId,
                                descriptor_for(platform::service_sid(kRouteServiceName)));
}

TEST(WfpFilterShape, OnlyTheDriversExactDescriptorsAreExact) {
  const WfpModule& stream = wfp_modules()[2];
  const WfpModule& udp = wfp_modules()[3];
  // Each case expected to be inexact departs from an exact filter in one respect, so a failure
  // points to a single rule.
  const struct {
    const char* name;
    wfp::Filter filter;
    const WfpModule* module;
    bool exact;
  } cases[] = {
      {"shared native", shared_filter(), &native_module(), true},
      {"stream", *dwfp::unscoped_filter(dwfp::Namespace::stream, 1, 6), &stream, true},
      {"udp observer", *dwfp::unscoped_filter(dwfp::Namespace::udp, 2, 4), &udp, true},
      {"game of a user", game_filter(1, 7, 1001), &native_module(), true},
      {"game of a built-in account", game_filter(1, 7, 500), &native_module(), false},
      {"shared native for a user",
       [] {
         auto f = shared_filter();
         // An ordinary user is right for a game's filter but not for the shared one, which has to
         // name the route service.
         f.conditions[1].value.bytes = descriptor_for(user_sid(1001));
         return f;
       }(),
       &native_module(), false},
      {"another weight",
       [] {
         auto f = shared_filter();
         f.weight = 1;
         return f;
       }(),
       &native_module(), false},
      {"a game's filter without a scope", game_filter(1, 0, 1001), &native_module(), false},
      {"a raw context not its scope",
       [] {
         auto f = game_filter(1, 7, 1001);
         // The key still carries scope 7, so the two copies of the scope disagree.
         f.raw_context = 8;
         return f;
       }(),
       &native_module(), false},
      {"an application without its zero",
       [] {
         auto f = shared_filter();
         // The same text as kAppId without its last two bytes, the terminating zero unit.
         f.conditions[0].value.bytes = {'\\', 0, 'x', 0};
         return f;
       }(),
       &native_module(), false},
      {"indexed by the engine",
       [] {
         auto f = shared_filter();
         // The engine sets this flag itself, so a filter read back with it can still be the one
         // the driver added.
         f.flags = wfp::kFilterFlagIndexed;
         return f;
       }(),
       &native_module(), true},
  };
  for (const auto& c : cases) {
    // The index is taken from the filter's own key, so a false result comes from the rest of the
    // descriptor and not from a wrong index.
    EXPECT_EQ(filter_is_exact(c.filter, *c.module, c.filter.key.data3), c.exact) << c.name;
  }
}

// Faults are set under the root of the temporary machine, so that machine has to exist first and
// the inspection has to run while it does.
void fault(const test::TemporaryMachine& m, const std::string& call, std::uint32_t code) {
  ASSERT_TRUE(platform::set_injected_fault(m.root(), call, code).ok());
}

// ASSERT macros need a function that returns void, so a failed inspection is reported with EXPECT
// and an empty inspection is returned for the test to go on with.
WfpInspection gathered(const base::Result<WfpInspection, WfpInspectionFailure>& outcome) {
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().error.operation);
  return outcome.ok() ? *outcome : WfpInspection{};
}

TEST(WfpInspect, AnEngineWithoutProductObjectsCountsNothing) {
  test::TemporaryMachine m;
  const WfpInspection in = gathered(inspect_wfp_read_only());
  EXPECT_EQ(in.counters, WfpCounters{});
  EXPECT_TRUE(in.visible_objects.empty());
  // Filled although nothing is visible: the exact lookups are listed whether or not the object is
  // there.
  EXPECT_EQ(in.exact_objects.size(), 62u);
  EXPECT_TRUE(in.api_enumeration_exhausted);
  EXPECT_TRUE(in.observer_engine_closed);
  EXPECT_TRUE(in.visible_schema_matches);
  EXPECT_TRUE(in.sessions_exhausted);
  // No device served: both directories read to their end without a match.
  ASSERT_TRUE(in.passive_device_namespace.has_value());
  for (const auto& d : in.passive_device_namespace->directories) {
    EXPECT_TRUE(d.enumeration_complete) << d.directory;
    EXPECT_TRUE(d.exact_matches.empty());
  }
}

TEST(WfpInspect, TheProductsObjectsAreCountedAndJudged) {
  test::TemporaryMachine m;
  {
    // The handle lives only in this block, so it is gone before the inspection opens the engine.
    auto engine = wfp::engine_open().value();
    const auto& ns = dwfp::namespace_table(dwfp::Namespace::native);
    test_support::add_native_namespace_root(engine);
    // A failed assertion in the helper returns from the helper alone. Without this check the test
    // would go on without the provider and sublayer that the objects below name.
    if (::testing::Test::HasFatalFailure()) return;
    for (const std::uint32_t role : {1u, 2u}) {
      wfp::Callout callout;
      callout.key = *dwfp::callout_key(dwfp::Namespace::native, role, 4);
      callout.provider = ns.provider;
      callout.applicable_layer = *dwfp::role_layer(dwfp::Namespace::native, role, 4);
      ASSERT_EQ(wfp::callout_add(engine, callout), wfp::error::kSuccess);
    }
    // A callout of the namespace past its last index.
    wfp::Callout beyond;
    beyond.key = *dwfp::callout_key(dwfp::Namespace::native, 12, 6);
    // Changing only the index keeps the key within the namespace's family, so the callout is still
    // counted as the product's while failing the schema.
    beyond.key.data3 = 25;
    beyond.provider = ns.provider;
    ASSERT_EQ(wfp::callout_add(engine, beyond), wfp::error::kSuccess);
    ASSERT_EQ(wfp::filter_add(engine, shared_filter()), wfp::error::kSuccess);
    // Both game filters count as game filters, but only the one for rid 500 is also a mismatch.
    ASSERT_EQ(wfp::filter_add(engine, game_filter(1, 7, 1001)), wfp::error::kSuccess);
    ASSERT_EQ(wfp::filter_add(engine, game_filter(1, 9, 500)), wfp::error::kSuccess);
    wfp::ProviderContext context;
    context.key = ns.provider;
    // Only data1 differs from the provider's key. The context adds one to the contexts and one to
    // the mismatches.
    context.key.data1 = 0xA7E2B001;
    context.provider = ns.provider;
    ASSERT_EQ(wfp::provider_context_add(engine, context), wfp::error::kSuccess);
  }
  const WfpInspection in = gathered(inspect_wfp_read_only());
  WfpCounters want;
  want.providers = 1;
  want.sublayers = 1;
  want.callouts = 3;
  want.filters = 3;
  want.native_shared_filters = 1;
  want.native_game_filters = 2;
  want.provider_contexts = 1;
  // The callout past the last index, the built-in account's game filter and the context.
  want.schema_mismatches = 3;
  EXPECT_EQ(in.counters, want);
  EXPECT_FALSE(in.visible_schema_matches);
  // One provider, one sublayer, three callouts, three filters and one context.
  ASSERT_EQ(in.visible_objects.size(), 9u);
  std::vector<std::string> kinds;
  for (const auto& o : in.visible_objects) kinds.push_back(o.kind);
  // The order is checked as well as the number: objects come grouped by kind, with provider
  // contexts last.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"provider", "sublayer", "callout", "callout", "callout",
                                      "filter", "filter", "filter", "provider_context"}));
  for (const auto& o : in.visible_objects) {
    // 0019 is the index 25 given to the extra callout. It was added to the engine but never
    // registered, so both answers are false.
    if (o.key == "a7e2c002-0002-0019-0000-000000000000") {
      EXPECT_EQ(o.descriptor_matches, false);
      EXPECT_EQ(o.runtime_registered, false);
    }
  }
}

TEST(WfpInspect, AFailedWalkOrCleanupKeepsItsCallsAndCodes) {
  const struct {
    std::vector<std::pair<std::string, std::uint32_t>> faults;
    std::string operation;
    // Empty when the open call reports success but yields no handle, since there is then no error
    // code to pass on.
    std::optional<std::uint32_t> code;
    // Cleanup calls that failed after the main error, in order. The engine close is kept apart
    // from them in the next field.
    std::vector<std::string> releases;
    // In the last case the close is itself the main error, so its code 6 is expected in both
    // places.
    std::optional<std::uint32_t> close;
    // Set only where the walk itself finished and closing the engine was all that failed.
    bool partial;
  } cases[] = {
      {{{"FwpmEngineOpen0", 1753}}, "FwpmEngineOpen0", 1753, {}, std::nullopt, false},
      {{{"FwpmEngineOpen0.null", 0}},
       "FwpmEngineOpen0(invalid_success)",
       std::nullopt,
       {},
       std::nullopt,
       false},
      {{{"FwpmTransactionBegin0", 5}},
       "FwpmTransactionBegin0(read_only)",
       5,
       {},
       std::nullopt,
       false},
      {{{"FwpmCalloutEnum0", 14}, {"FwpmCalloutDestroyEnumHandle0", 6}, {"FwpmEngineClose0", 6}},
       "FwpmCalloutEnum0",
       14,
       {"FwpmCalloutDestroyEnumHandle0"},
       6,
       false},
      {{{"FwpmProviderContextCreateEnumHandle0", 5}},
       "FwpmProviderContextCreateEnumHandle0",
       5,
       {},
       std::nullopt,
       false},
      {{{"FwpmEngineClose0", 6}}, "FwpmEngineClose0(observer)", 6, {}, 6, true},
  };
  for (const auto& c : cases) {
    // A new machine for each case keeps the faults of one from reaching the next.
    test::TemporaryMachine m;
    for (const auto& [call, code] : c.faults) fault(m, call, code);
    const auto outcome = inspect_wfp_read_only();
    // Stops here on an unexpected success, because the lines below read the error.
    ASSERT_FALSE(outcome.ok()) << c.operation;
    const auto& failure = outcome.error();
    EXPECT_EQ(failure.error.operation, c.operation);
    EXPECT_EQ(failure.error.code, c.code) << c.operation;
    std::vector<std::string> releases;
    for (const auto& r : failure.error.further) releases.push_back(r.operation);
    EXPECT_EQ(releases, c.releases) << c.operation;
    EXPECT_EQ(failure.engine_close_error, c.close) << c.operation;
    EXPECT_EQ(failure.partial_inspection.has_value(), c.partial) << c.operation;
    if (c.partial) {
      EXPECT_TRUE(failure.partial_inspection->api_enumeration_exhausted);
    }
  }
}

TEST(WfpInspectionReport, TheReportKeepsItsOrderAndTheErrorReportSortsItsKeys) {
  WfpInspection in;
  in.api_enumeration_exhausted = true;
  in.counters.filters = 3;
  in.exact_objects.push_back(visible("callout", native_module().provider, true, 4, false));
  // The report writes codes in decimal, so this one appears below as 2150760449.
  in.exact_objects.back().windows_error = 0x80320001u;
  in.session_enumeration_error = InspectionError{"FwpmSessionEnum0", 6, {}};
  const std::string report = write_wfp_inspection_report(in);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix and
  // with it the order of the first keys.
  EXPECT_EQ(report.rfind("{\"schema\":\"quorvan-gen2-wfp-inspection/5\",\"namespace_schema\":2,"
                         "\"recognized_namespace_schemas\":[1,2,3,4],"
                         "\"api_enumeration_exhausted\":true,\"observer_engine_closed\":false,"
                         "\"visibility_limited_by_object_access\":true,",
                         0),
            0u)
      << report;
  EXPECT_NE(report.find("\"filters\":3,\"historical_filters\":0,"), std::string::npos);
  EXPECT_NE(
      report.find("\"exact_objects\":[{\"kind\":\"callout\",\"key\":\"a7e2a001-bfc9-5002-"
                  "a270-316dc29e1102\",\"state\":\"present\",\"windows_error\":2150760449,"
                  "\"descriptor_matches\":true,\"native_id\":4,\"runtime_registered\":false}]"),
      std::string::npos)
      << report;
  // The error has no further failed calls, so its cleanup is written as null and not as an empty
  // object.
  EXPECT_NE(
      report.find("\"session_enumeration_error\":{\"operation\":\"FwpmSessionEnum0\","
                  "\"windows_error\":6,\"observer_cleanup\":null,\"partial_inspection\":null}"),
      std::string::npos);
  EXPECT_TRUE(report.ends_with("\"passive_device_namespace\":null}")) << report;

  WfpInspectionFailure failure;
  // The nested entry is a failed cleanup call. It belongs under enumeration_destroy_errors, while
  // the engine close set below has a field of its own.
  failure.error = InspectionError{"FwpmFilterEnum0", 14, {{"FwpmFilterDestroyEnumHandle0", 6, {}}}};
  failure.engine_close_error = 6;
  failure.partial_inspection = in;
  const std::string error = write_wfp_inspection_error_report(failure);
  // Keys are alphabetical at each level, so the nested inspection starts with
  // api_enumeration_exhausted where the plain report starts with schema. The outer flag is false
  // although the nested one, copied from the inspection above, is true.
  EXPECT_EQ(
      error.rfind("{\"api_enumeration_exhausted\":false,\"cleanup_authorized\":false,"
                  "\"error\":{\"observer_cleanup\":{\"engine_close_windows_error\":6,"
                  "\"enumeration_destroy_errors\":[{\"operation\":"
                  "\"FwpmFilterDestroyEnumHandle0\",\"windows_error\":6}],"
                  "\"transaction_abort_windows_error\":null},\"operation\":\"FwpmFilterEnum0\","
                  "\"partial_inspection\":{\"api_enumeration_exhausted\":true,",
                  0),
      0u)
      << error;
  // The end is checked on its own, which leaves the middle of the nested inspection open. The code
  // 14 closes the error object, and the remaining outer keys follow in order.
  EXPECT_TRUE(
      error.ends_with("\"windows_error\":14},\"namespace_absent_verified\":false,"
                      "\"schema\":\"quorvan-gen2-wfp-inspection-error/1\"}"))
      << error;
}

}  // namespace
}  // namespace quorvan::migration
