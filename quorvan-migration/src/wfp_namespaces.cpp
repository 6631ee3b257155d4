/*
 * Derives the filtering-platform keys of the driver's namespaces and inspects an engine against
 * them. wfp_modules describes four namespaces, and the helpers turn a role and an address family
 * into a callout key or layer; the root lists, the point reads in objects and the test in
 * callout_shape are built on these. The absence and admission checks open an engine of their own
 * and walk a root list in one read-only transaction, while objects and sessions work on an engine
 * the caller has opened. Two digests over the removal namespace texts stand apart from this, the
 * second taking in the first.
 */
#include "quorvan_migration/wfp_namespaces.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "base/little_endian.hpp"
#include "driver/wfp_namespaces.hpp"
#include "platform/security/crypto.hpp"
#include "removal_namespace_texts.hpp"
#include "wfp_enumeration.hpp"

namespace quorvan::migration {
namespace {

namespace wfp = platform::filtering;
using base::fail;

constexpr std::uint32_t kAccessDenied = 5;
// The kinds as the per-object probe names them.
constexpr std::uint8_t kProvider = 0;
constexpr std::uint8_t kSublayer = 1;
constexpr std::uint8_t kCallout = 2;

// Expects a lower-case hex digit and checks nothing: '9' gives 9 and 'c' gives 12, but an
// upper-case letter would give a wrong value.
constexpr std::uint8_t hex_digit(char c) {
  return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
constexpr Guid guid(std::string_view text) {
  auto number = [&](std::size_t at, std::size_t digits) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < digits; ++i) v = v * 16 + hex_digit(text[at + i]);
    return v;
  };
  Guid g;
  g.data1 = number(0, 8);
  g.data2 = static_cast<std::uint16_t>(number(9, 4));
  g.data3 = static_cast<std::uint16_t>(number(14, 4));
  // Where each byte's two digits start. The jump from 21 to 24 steps over the dash at 23; the text
  // must have its full 36 characters, as no length is checked.
  constexpr std::size_t kData4At[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (std::size_t i = 0; i < 8; ++i)
    g.data4[i] = static_cast<std::uint8_t>(number(kData4At[i], 2));
  return g;
}

// Sets the three leading words and leaves data4 as a new Guid has it, which is also what
// in_admission_namespace compares against.
constexpr Guid role_key(std::uint32_t data1, std::uint16_t schema, std::uint16_t data3) {
  Guid g;
  g.data1 = data1;
  g.data2 = schema;
  g.data3 = data3;
  return g;
}

namespace dwfp = driver::wfp;

// Takes a namespace's words from the driver's own table, so the two can't drift apart. Storing ns
// in the module is what later sends the key, layer and filter questions to the driver's functions
// instead of the historical rules.
WfpModule current_namespace(dwfp::Namespace ns) {
  const auto& table = dwfp::namespace_table(ns);
  return {static_cast<std::uint16_t>(table.schema),
          table.provider,
          table.sublayer,
          table.callout_data1,
          table.filter_data1,
          static_cast<std::uint16_t>(table.roles),
          ns,
          table.sublayer_weight};
}

// The historical namespace has one callout per role, odd roles IPv4 and even ones IPv6.
constexpr std::uint32_t historical_family(std::uint32_t role) { return role % 2 == 1 ? 4 : 6; }

// The families whose callouts a role has, IPv4 first.
std::vector<std::uint32_t> role_families(const WfpModule& ns, std::uint32_t role) {
  // The historical role 2 therefore has one callout, for IPv6, while role 2 of a current namespace
  // has two.
  if (!ns.current) return {historical_family(role)};
  return {4, 6};
}

// The admission keys are not part of wfp_modules, so objects doesn't read them; they enter through
// the root lists.
const Guid kAdmissionProvider = guid("a7e2a501-bfc9-5003-a270-316dc29e1103");
const Guid kAdmissionSublayer = guid("a7e2a502-bfc9-5003-a270-316dc29e1103");

const Guid kDevelopmentProvider = guid("15d4d44d-9bfb-4f24-99f1-d5e14ac8e920");
const Guid kDevelopmentSublayers[] = {guid("777ac48f-02e6-49fa-bf33-ae3207cbad32"),
                                      guid("5c2f0b8e-6e7a-4c55-9a47-2b8f3d1e6a10")};
const Guid kDevelopmentCallouts[] = {
    guid("9a818862-994c-474f-bdc5-986e40a39f67"), guid("78af3fa1-928e-41bd-a266-902451e06e8b"),
    guid("6f078b2e-3188-49f0-ab3f-86322b20c04e"), guid("f570723c-3645-4596-9cc1-66b4b89839f6"),
    guid("770a4490-d549-49ab-a557-dba8292ef4a4"), guid("3501dd7a-eef6-4bfd-9a9a-997da28d42a9")};

void add_namespace(std::vector<WfpNamespaceKey>& out, const WfpModule& ns) {
  out.push_back({ns.provider, kProvider});
  out.push_back({ns.sublayer, kSublayer});
  for (std::uint32_t role = 1; role <= ns.roles; ++role) {
    for (const auto family : role_families(ns, role)) {
      // The key is dereferenced unchecked. For the historical namespace role_families gives just
      // the family wfp_callout_key accepts; for the others the driver's function has to know both
      // families of each role up to ns.roles.
      out.push_back({*wfp_callout_key(ns, role, family), kCallout});
    }
  }
}

void add_admission(std::vector<WfpNamespaceKey>& out) {
  out.push_back({kAdmissionProvider, kProvider});
  out.push_back({kAdmissionSublayer, kSublayer});
  for (std::uint16_t role = 1; role <= kAdmissionCallouts; ++role) {
    out.push_back({role_key(kAdmissionCalloutData1, 3, role), kCallout});
  }
}

void add_development(std::vector<WfpNamespaceKey>& out) {
  out.push_back({kDevelopmentProvider, kProvider});
  for (const auto& key : kDevelopmentSublayers) out.push_back({key, kSublayer});
  for (const auto& key : kDevelopmentCallouts) out.push_back({key, kCallout});
}

// The provider and sublayer are recognised by key alone. A callout must have the right kind, first
// word and schema, a role from 1 to kAdmissionCallouts and an empty data4, so a near miss is
// treated as an ordinary root.
bool in_admission_namespace(const WfpNamespaceKey& root) {
  if (root.key == kAdmissionProvider || root.key == kAdmissionSublayer) return true;
  return root.kind == kCallout && root.key.data1 == kAdmissionCalloutData1 &&
         root.key.data2 == 3 && root.key.data3 >= 1 && root.key.data3 <= kAdmissionCallouts &&
         root.key.data4 == decltype(root.key.data4){};
}

// As the probe reads a kind: any value past the sublayer's is a callout.
std::uint32_t not_found_code(std::uint8_t kind) {
  if (kind == kProvider) return wfp::error::kProviderNotFound;
  if (kind == kSublayer) return wfp::error::kSublayerNotFound;
  return wfp::error::kCalloutNotFound;
}

const char* lookup_tag(std::uint8_t kind) {
  if (kind == kProvider) return "FwpmProviderGetByKey0.public_absence";
  if (kind == kSublayer) return "FwpmSubLayerGetByKey0.public_absence";
  return "FwpmCalloutGetByKey0.public_absence";
}

bool is_provider_key(const Guid& key) {
  const auto& all = wfp_modules();
  return std::any_of(all.begin(), all.end(),
                     [&](const WfpModule& ns) { return ns.provider == key; });
}

// One point read as an observation: what came back and the call's code when it failed.
template <class T>
ExactObjectObservation observed(std::string kind, const Guid& key, const wfp::Lookup<T>& lookup,
                                std::uint32_t not_found) {
  ExactObjectObservation o;
  o.kind = std::move(kind);
  o.key = key_text(key);
  // A call that succeeds without handing back an object is invalid_response, not not_found, since
  // it proves neither presence nor absence.
  if (lookup.status == wfp::error::kSuccess) {
    o.state = lookup.object ? ExactReadState::present : ExactReadState::invalid_response;
  } else {
    o.state = lookup.status == not_found ? ExactReadState::not_found : ExactReadState::unreadable;
    // The code is kept for not_found as well as for unreadable.
    o.windows_error = lookup.status;
  }
  return o;
}

// Appends the provider, the sublayer, and then for each role and family the callout, followed by
// its filter where the role is shared. An absent or unreadable object still gets its entry and
// doesn't stop the reads after it.
void observe_namespace(const wfp::EngineHandle& engine, const WfpModule& ns,
                       std::vector<ExactObjectObservation>& out) {
  const auto provider = wfp::provider_get_by_key(engine, ns.provider);
  // The reference is good until the next emplace_back, which may move the vector's elements, so
  // each entry is filled in before the following one is added.
  auto& p = out.emplace_back(observed("provider", ns.provider, provider, wfp::error::kProviderNotFound));
  if (p.state == ExactReadState::present) {
    const auto& got = *provider.object;
    // A provider matches just when it is bare: a flag, provider data or a service name is enough
    // to fail it.
    p.descriptor_matches = got.key == ns.provider && is_provider_key(got.key) && got.flags == 0 &&
                           got.provider_data.empty() && got.service_name.empty();
  }
  const auto sublayer = wfp::sublayer_get_by_key(engine, ns.sublayer);
  auto& l = out.emplace_back(observed("sublayer", ns.sublayer, sublayer, wfp::error::kSublayerNotFound));
  if (l.state == ExactReadState::present) {
    const auto& got = *sublayer.object;
    // The weight is compared where the module carries one. The historical namespace has none, so
    // its sublayer may have any weight.
    l.descriptor_matches = got.key == ns.sublayer && got.provider == ns.provider &&
                           (!ns.sublayer_weight || got.weight == *ns.sublayer_weight) &&
                           got.flags == 0 && got.provider_data.empty();
  }
  for (std::uint32_t role = 1; role <= ns.roles; ++role) {
    auto families = role_families(ns, role);
    // Only the UDP namespace's IPv4 objects are read back.
    if (ns.current == dwfp::Namespace::udp) families.resize(1);
    for (const auto family : families) {
      const Guid key = *wfp_callout_key(ns, role, family);
      const auto callout = wfp::callout_get_by_key(engine, key);
      auto& c = out.emplace_back(observed("callout", key, callout, wfp::error::kCalloutNotFound));
      if (c.state == ExactReadState::present) {
        const auto& got = *callout.object;
        // The registered flag doesn't spoil the match here; it is reported on its own in
        // runtime_registered, which tells a callout object that is merely stored from one whose
        // driver has registered it.
        c.descriptor_matches = got.key == key && got.callout_id != 0 && callout_shape(got, true);
        c.native_id = got.callout_id;
        c.runtime_registered = (got.flags & wfp::kCalloutFlagRegistered) != 0;
      }
      // Historical roles, and current ones that aren't shared, have no filter to read.
      if (!ns.current || !dwfp::shared_role(*ns.current, role)) continue;
      // Dereferenced unchecked, so the driver must define an unscoped filter for each shared role
      // and family read here.
      const Guid filter_key = dwfp::unscoped_filter(*ns.current, role, family)->key;
      const auto filter = wfp::filter_get_by_key(engine, filter_key);
      auto& f = out.emplace_back(observed("filter", filter_key, filter, wfp::error::kFilterNotFound));
      if (f.state == ExactReadState::present) {
        const auto& got = *filter.object;
        f.descriptor_matches = got.key == filter_key && got.filter_id != 0 &&
                               dwfp::unscoped_filter_shape(*ns.current, role, family, got);
        f.native_id = got.filter_id;
      }
    }
  }
}

// Passes when each root is absent, except that with allow_admission an admission object may be
// there and is noted instead. The first root that breaks this ends the walk.
base::Result<PublicAdmission, MigrationError> walk_roots(const wfp::EngineHandle& engine,
                                                         const std::vector<WfpNamespaceKey>& roots,
                                                         bool allow_admission) {
  PublicAdmission admission;
  for (const auto& root : roots) {
    const WfpProbe probe = probe_wfp_object_by_key(engine, root.key, root.kind);
    if (allow_admission && in_admission_namespace(root)) {
      // For an admission key, a refusal counts as presence just like a returned object: access
      // denied with nothing returned sets the flag and the walk goes on. On another root the same
      // status ends the walk as a native error.
      if ((probe.status == kAccessDenied && !probe.returned) ||
          (probe.status == wfp::error::kSuccess && probe.returned)) {
        admission.admission_observed = true;
        continue;
      }
      if (probe.status == wfp::error::kSuccess) return fail(MigrationError::Evidence);
    }
    // An admission key that is simply missing gets here too and passes without setting the flag.
    const std::uint32_t absent = not_found_code(root.kind);
    if (!probe.returned && probe.status == absent) continue;
    if (probe.status == wfp::error::kSuccess || probe.status == absent) {
      return fail(MigrationError::Evidence);
    }
    return fail(MigrationError::native(lookup_tag(root.kind), probe.status));
  }
  return admission;
}

}  // namespace

// The historical namespace must stay first, as legacy_wfp_roots picks it by index 0. Having no
// driver namespace is what marks it as historical for the helpers.
const std::array<WfpModule, 4>& wfp_modules() {
  static const std::array<WfpModule, 4> kModules = {
      WfpModule{1, guid("a7e2a001-bfc9-5001-a270-316dc29e1101"),
                guid("a7e2a002-bfc9-5001-a270-316dc29e1101"), 0xA7E2C001, 0xA7E2F001, 4,
                std::nullopt, std::nullopt},
      current_namespace(dwfp::Namespace::native), current_namespace(dwfp::Namespace::stream),
      current_namespace(dwfp::Namespace::udp)};
  return kModules;
}

// Turns a callout's running number, counted from 1, into its role and family. In a current
// namespace two numbers share a role: 5 gives role 3 with IPv4 and 6 gives role 3 with IPv6. In
// the historical one the number is the role itself. Zero and numbers past the end give nothing.
std::optional<WfpRoleFamily> wfp_key_index(const WfpModule& ns, std::uint32_t index) {
  if (!ns.current) {
    if (index < 1 || index > ns.roles) return std::nullopt;
    return WfpRoleFamily{index, historical_family(index)};
  }
  if (index < 1 || index > 2u * ns.roles) return std::nullopt;
  return WfpRoleFamily{(index + 1) / 2, index % 2 == 1 ? 4u : 6u};
}

std::optional<Guid> wfp_callout_key(const WfpModule& ns, std::uint32_t role, std::uint32_t family) {
  if (ns.current) return dwfp::callout_key(*ns.current, role, family);
  // A historical role has a key for its own family alone: role 2 asked for with family 4 gives
  // nothing.
  if (role < 1 || role > ns.roles || family != historical_family(role)) return std::nullopt;
  return role_key(ns.callout_data1, ns.schema, static_cast<std::uint16_t>(role));
}

std::optional<wfp::Layer> wfp_role_layer(const WfpModule& ns, std::uint32_t role,
                                         std::uint32_t family) {
  if (ns.current) return dwfp::role_layer(*ns.current, role, family);
  static constexpr wfp::Layer kHistorical[] = {
      wfp::Layer::auth_connect_v4, wfp::Layer::auth_connect_v6, wfp::Layer::connect_redirect_v4,
      wfp::Layer::connect_redirect_v6};
  // A key exists just for roles 1 to 4 here, so this test also keeps the array index in range. The
  // layers follow the same odd and even rule as historical_family.
  if (!wfp_callout_key(ns, role, family)) return std::nullopt;
  return kHistorical[role - 1];
}

// Built once on first use and then shared by reference: the four modules, then admission, then
// development. persistent_wfp_roots filters this list and so inherits its order.
const std::vector<WfpNamespaceKey>& all_wfp_roots() {
  static const std::vector<WfpNamespaceKey> roots = [] {
    std::vector<WfpNamespaceKey> out;
    for (const auto& ns : wfp_modules()) add_namespace(out, ns);
    add_admission(out);
    add_development(out);
    return out;
  }();
  return roots;
}

// The historical namespace gives six keys and the development set nine, so 15 in all.
const std::vector<WfpNamespaceKey>& legacy_wfp_roots() {
  static const std::vector<WfpNamespaceKey> roots = [] {
    std::vector<WfpNamespaceKey> out;
    add_namespace(out, wfp_modules()[0]);
    add_development(out);
    return out;
  }();
  return roots;
}

// Keeps the legacy and admission roots, which leaves out the keys of the three current namespaces.
const std::vector<WfpNamespaceKey>& persistent_wfp_roots() {
  static const std::vector<WfpNamespaceKey> roots = [] {
    std::vector<WfpNamespaceKey> out;
    const auto& legacy = legacy_wfp_roots();
    for (const auto& root : all_wfp_roots()) {
      if (in_admission_namespace(root) ||
          std::find(legacy.begin(), legacy.end(), root) != legacy.end()) {
        out.push_back(root);
      }
    }
    return out;
  }();
  return roots;
}

// Walks the roots under one read-only transaction on an engine opened for the purpose.
// allow_admission decides whether an admission object is a finding to report or a failure.
base::Result<PublicAdmission, MigrationError> check_wfp_roots_absent(
    const std::vector<WfpNamespaceKey>& roots, bool allow_admission) {
  auto engine = wfp::engine_open();
  if (!engine)
    return fail(MigrationError::native("FwpmEngineOpen0.public_absence", engine.error()));
  if (!engine->valid()) return fail(MigrationError::Evidence);
  if (auto status = wfp::transaction_begin(*engine, wfp::kTransactionReadOnly);
      status != wfp::error::kSuccess) {
    // The close result is dropped so that the caller sees why the transaction didn't begin.
    wfp::engine_close(*engine);
    return fail(MigrationError::native("FwpmTransactionBegin0.public_absence", status));
  }
  auto outcome = walk_roots(*engine, roots, allow_admission);
  // The read-only transaction is aborted and the engine closed whatever the walk found.
  const std::uint32_t aborted = wfp::transaction_abort(*engine);
  const std::uint32_t closed = wfp::engine_close(*engine);
  // A failed abort is reported ahead of a failed close, and either one hides what the walk found,
  // even a success.
  if (aborted != wfp::error::kSuccess) {
    return fail(MigrationError::native("FwpmTransactionAbort0.public_absence", aborted));
  }
  if (closed != wfp::error::kSuccess) {
    return fail(MigrationError::native("FwpmEngineClose0.public_absence", closed));
  }
  return outcome;
}

// Admission objects have to be absent here as well, so the PublicAdmission in the result carries
// nothing and is dropped.
base::Result<void, MigrationError> public_roots_absent() {
  auto checked = check_wfp_roots_absent(all_wfp_roots(), false);
  if (!checked) return fail(checked.error());
  return {};
}

base::Result<void, MigrationError> public_legacy_roots_absent() {
  auto checked = check_wfp_roots_absent(legacy_wfp_roots(), false);
  if (!checked) return fail(checked.error());
  return {};
}

base::Result<PublicAdmission, MigrationError> public_admission_presence() {
  return check_wfp_roots_absent(all_wfp_roots(), true);
}

// Like public_admission_presence, but keys of the current namespaces aren't looked up, so their
// objects may exist without failing it.
base::Result<PublicAdmission, MigrationError> public_persistent_admission_presence() {
  return check_wfp_roots_absent(persistent_wfp_roots(), true);
}

const Guid& admission_provider_key() {
  return kAdmissionProvider;
}

const Guid& admission_sublayer_key() {
  return kAdmissionSublayer;
}

// Makes a key for whatever role it is given; admission_callout_layer is the one that turns down a
// role outside the range.
Guid admission_callout_key(std::uint16_t role) {
  return role_key(kAdmissionCalloutData1, 3, role);
}

// Roles go in IPv4 and IPv6 pairs from 1, so role 3 is flow_established_v4 and role 4 its IPv6
// twin.
std::optional<wfp::Layer> admission_callout_layer(std::uint16_t role) {
  static constexpr wfp::Layer kLayers[kAdmissionCallouts] = {
      wfp::Layer::auth_connect_v4,     wfp::Layer::auth_connect_v6,
      wfp::Layer::flow_established_v4, wfp::Layer::flow_established_v6,
      wfp::Layer::endpoint_closure_v4, wfp::Layer::endpoint_closure_v6,
  };
  if (role < 1 || role > kAdmissionCallouts) return std::nullopt;
  return kLayers[role - 1];
}

// Guid::text puts the key in braces; the first and last characters are cut off, so the result has
// the form guid reads.
std::string key_text(const Guid& key) {
  std::string braced = key.text();
  return braced.substr(1, braced.size() - 2);
}

// Apart from the first word, two of these keys match the native namespace's provider and the third
// the UDP one's.
const std::vector<Guid>& driver_session_keys() {
  static const std::vector<Guid> keys = {guid("a7e2a003-bfc9-5002-a270-316dc29e1102"),
                                         guid("a7e2a004-bfc9-5002-a270-316dc29e1102"),
                                         guid("a7e3a003-bfc9-5003-a370-316dc39e1103")};
  return keys;
}

// Builds the entry for an object the caller has already seen, so the state is present without a
// read, and the optional values are stored as passed.
ExactObjectObservation visible(std::string kind, const Guid& key, bool descriptor_matches,
                               std::optional<std::uint64_t> native_id,
                               std::optional<bool> runtime_registered) {
  ExactObjectObservation observation;
  observation.kind = std::move(kind);
  observation.key = key_text(key);
  observation.state = ExactReadState::present;
  observation.descriptor_matches = descriptor_matches;
  observation.native_id = native_id;
  observation.runtime_registered = runtime_registered;
  return observation;
}

// Lists the engine's sessions that carry one of the driver's keys and ignores the others. Sessions
// recorded before a failure stay in the inspection.
base::Result<void, InspectionError> sessions(const wfp::EngineHandle& engine,
                                             WfpInspection& inspection) {
  std::vector<Guid> matched;
  auto walked = walk_wfp_enumeration<wfp::SessionInfo>(
      engine, wfp::ObjectKind::session,
      {"FwpmSessionCreateEnumHandle0", "FwpmSessionEnum0", "FwpmSessionDestroyEnumHandle0"},
      [&](const wfp::SessionInfo& session) {
        const auto& keys = driver_session_keys();
        if (std::find(keys.begin(), keys.end(), session.key) == keys.end()) return;
        // A second session with the same key is still listed, but its last field is false however
        // well the rest fits.
        const bool first = std::find(matched.begin(), matched.end(), session.key) == matched.end();
        if (first) matched.push_back(session.key);
        inspection.sessions.push_back(
            {key_text(session.key), (session.flags & wfp::kSessionFlagDynamic) != 0,
             session.kernel_mode, session.flags,
             first && session.flags == wfp::kSessionFlagDynamic && session.kernel_mode});
      });
  // Recorded before the failure is returned, so that an enumeration with both results set keeps
  // both.
  if (walked.exhausted) inspection.sessions_exhausted = true;
  if (walked.failure) return fail(std::move(*walked.failure));
  return {};
}

std::array<std::uint8_t, 32> candidate_removal_namespace_digest() {
  std::vector<std::uint8_t> message;
  auto part = [&](std::span<const unsigned char> bytes) {
    // A 64-bit little-endian length goes before each part, so the texts "ab", "c" and "a", "bc"
    // give different messages. The order of the texts counts too.
    base::append_le<std::uint64_t>(message, bytes.size());
    message.insert(message.end(), bytes.begin(), bytes.end());
  };
  std::vector<unsigned char> domain(kCandidateRemovalNamespaceDomain.begin(),
                                    kCandidateRemovalNamespaceDomain.end());
  // The closing zero is part of the domain, so the length written for it is one more than the
  // constant's.
  domain.push_back(0);
  part(domain);
  for (auto text : removal_namespace_texts()) part(text);
  return platform::sha256(message);
}

std::array<std::uint8_t, 32> compute_recovery_namespace_proof() {
  // Unlike in the candidate digest, the domain has no length before it and is ended by the zero
  // byte. The 32 digest bytes follow without a length, as their size is fixed. Changing any of
  // this layout changes the proof.
  std::vector<std::uint8_t> message(kRecoveryNamespaceDomain.begin(),
                                    kRecoveryNamespaceDomain.end());
  message.push_back(0);
  const auto candidate = candidate_removal_namespace_digest();
  message.insert(message.end(), candidate.begin(), candidate.end());
  for (auto text : removal_namespace_texts()) {
    base::append_le<std::uint64_t>(message, text.size());
    message.insert(message.end(), text.begin(), text.end());
  }
  return platform::sha256(message);
}

bool callout_shape(const wfp::Callout& callout, bool allow_registered) {
  // With allow_registered the registered bit alone is excused; without it a callout with any flag
  // set is refused.
  const std::uint32_t allowed = allow_registered ? wfp::kCalloutFlagRegistered : 0;
  if ((callout.flags & ~allowed) != 0 || !callout.provider_data.empty()) return false;
  for (const auto& ns : wfp_modules()) {
    for (std::uint32_t role = 1; role <= ns.roles; ++role) {
      for (const auto family : role_families(ns, role)) {
        // Where wfp_callout_key gives nothing, the comparison is unequal and the search moves on.
        // The first equal key settles the answer, so a known key on the wrong layer or under
        // another provider is false.
        if (wfp_callout_key(ns, role, family) != callout.key) continue;
        return callout.applicable_layer == wfp_role_layer(ns, role, family) &&
               callout.provider == ns.provider;
      }
    }
  }
  return false;
}

// Missing objects are listed as well, so the number and order of entries don't depend on what the
// engine holds.
std::vector<ExactObjectObservation> objects(const wfp::EngineHandle& engine) {
  std::vector<ExactObjectObservation> out;
  for (const auto& ns : wfp_modules()) observe_namespace(engine, ns, out);
  return out;
}

}  // namespace quorvan::migration
