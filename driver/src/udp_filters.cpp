#include "udp_filters.hpp"

#include <algorithm>

namespace quorvan::driver {
std::size_t gu_callout_index(std::uint32_t module_family, std::uint32_t role,
                             std::uint32_t family) {
  return (role - 1) + (module_family == 0 && family == 6 ? G2U_ROLES : 0);
}

bool gu_conditions(const std::vector<filtering::Condition>& actual,
                   const std::vector<filtering::Condition>& expected) {
  if (expected.size() > 3 || actual.size() != expected.size()) return false;
  std::vector<bool> seen(expected.size(), false);
  for (const filtering::Condition& a : actual) {
    const auto it = std::find_if(expected.begin(), expected.end(),
                                 [&](const filtering::Condition& e) { return e.field == a.field; });
    if (it == expected.end()) return false;
    const auto at = static_cast<std::size_t>(it - expected.begin());
    if (seen[at] || a.match != filtering::Match::equal || a.value.type != it->value.type) {
      return false;
    }
    const bool value_ok = a.field == filtering::ConditionField::ip_protocol
                              ? a.value.number == 17 && it->value.number == 17
                              : a.value.bytes == it->value.bytes;
    if (!value_ok) return false;
    seen[at] = true;
  }
  return std::all_of(seen.begin(), seen.end(), [](bool s) { return s; });
}

bool gu_filter_matches(const filtering::Filter& actual, const filtering::Filter& expected,
                       std::uint64_t filter_id) {
  const bool flags_ok = actual.flags == expected.flags ||
                        actual.flags == (expected.flags | filtering::kFilterFlagIndexed);
  return filter_id != 0 && actual.filter_id == filter_id && flags_ok &&
         actual.provider_data.empty() && actual.provider == G2U_PROVIDER &&
         actual.key == expected.key && actual.sublayer == expected.sublayer &&
         actual.layer == expected.layer && actual.action == expected.action &&
         actual.callout == expected.callout && actual.raw_context == expected.raw_context &&
         actual.weight == kUdpFilterWeight &&
         gu_conditions(actual.conditions, expected.conditions);
}

}  // namespace quorvan::driver

namespace quorvan::driver {

namespace {
constexpr std::uint32_t kStatusSuccess = 0;
// Between two tries of a release the engine refused.
constexpr std::uint32_t kRetryPauseMs = 10;
constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;
}  // namespace

UdpNamespace::UdpNamespace(filtering::FilterEngine& engine, std::uint32_t family,
                           std::function<void(std::uint32_t ms)> delay_ms)
    : engine_(engine), family_(family), delay_ms_(std::move(delay_ms)) {}

UdpNamespace::~UdpNamespace() {
  gu_unregister();
}

bool UdpNamespace::serves(std::uint32_t family) const {
  return (family == 4 || family == 6) && (family_ == 0 || family_ == family);
}

std::vector<std::uint32_t> UdpNamespace::families() const {
  std::vector<std::uint32_t> out;
  for (const std::uint32_t f : {4u, 6u}) {
    if (serves(f)) out.push_back(f);
  }
  return out;
}

bool UdpNamespace::datagram_ready(std::uint32_t family) const {
  std::lock_guard guard(lock_);
  return serves(family) && datagram_ready_[family_slot(family)];
}

std::uint32_t UdpNamespace::callout_id(std::uint32_t role, std::uint32_t family) const {
  if (role < 1 || role > G2U_ROLES || !serves(family)) return 0;
  std::lock_guard guard(lock_);
  return callouts_[gu_callout_index(family_, role, family)];
}

std::uint64_t UdpNamespace::datagram_id(std::uint32_t family) const {
  std::lock_guard guard(lock_);
  return serves(family) ? datagram_ids_[family_slot(family)] : 0;
}

std::uint32_t UdpNamespace::gu_register() {
  // The module's own dynamic session.
  const filtering::SessionId opened = engine_.open_session(true);
  if (opened == 0) return kStatusAccessDenied;
  session_ = opened;
  // Runtime callouts, family 4 then 6, roles 1 to 3, all with the module's classify.
  for (const std::uint32_t f : families()) {
    for (std::uint32_t role = 1; role <= G2U_ROLES; ++role) {
      const auto key = gu_key(role, f, 0, UdpKeyKind::callout);
      std::uint32_t id = 0;
      const auto notify = [this](filtering::NotifyType type, const filtering::Filter& filter) {
        return gu_notify(type, filter);
      };
      const std::uint32_t status =
          engine_.register_callout(key, notify, &id, classify_, flow_delete_);
      if (status != filtering::error::kSuccess) return status;
      registered_.push_back(key);
      std::lock_guard guard(lock_);
      callouts_[gu_callout_index(family_, role, f)] = id;
    }
  }
  // Provider, sublayer, callouts and observers in one transaction.
  std::uint32_t status = engine_.begin(*session_);
  if (status != filtering::error::kSuccess) return status;
  status = engine_.add_provider(*session_, {G2U_PROVIDER, kUdpProviderName, 0, {}, {}});
  if (status == filtering::error::kSuccess) {
    filtering::Sublayer sublayer;
    sublayer.key = G2U_SUBLAYER;
    sublayer.name = kUdpSublayerName;
    sublayer.provider = G2U_PROVIDER;
    sublayer.weight = kUdpSublayerWeight;
    status = engine_.add_sublayer(*session_, sublayer);
  }
  for (const std::uint32_t f : families()) {
    for (std::uint32_t role = 1; status == filtering::error::kSuccess && role <= G2U_ROLES;
         ++role) {
      filtering::Callout callout;
      callout.key = gu_key(role, f, 0, UdpKeyKind::callout);
      callout.name = kUdpCalloutName;
      callout.provider = G2U_PROVIDER;
      callout.applicable_layer = *gu_layer(role, f);
      status = engine_.add_callout(*session_, callout);
    }
  }
  for (const std::uint32_t f : families()) {
    if (status != filtering::error::kSuccess) break;
    {
      std::lock_guard guard(lock_);
      datagram_ready_[family_slot(f)] = true;
    }
    std::uint64_t id = 0;
    status = engine_.add_filter(*session_, gu_descriptor(G2U_ROLE_DATAGRAM, f, 0, {}, {}), &id);
    std::lock_guard guard(lock_);
    datagram_ids_[family_slot(f)] = status == filtering::error::kSuccess ? id : 0;
  }
  if (status != filtering::error::kSuccess) {
    engine_.abort(*session_);
    return status;
  }
  status = engine_.commit(*session_);
  if (status != filtering::error::kSuccess) return status;
  for (const std::uint32_t f : families()) {
    if (!observer_verified(f)) return kStatusAccessDenied;
  }
  return kStatusSuccess;
}

void UdpNamespace::gu_unregister() {
  if (session_) {
    // A stopped engine took the session's objects with it; on a running one the session must
    // go, or its filters would outlive the callouts.
    for (int attempts = 0;;) {
      const std::uint32_t status = engine_.close_session(*session_);
      if (status == filtering::error::kSuccess || status == filtering::error::kSessionNotFound) {
        break;
      }
      if (++attempts >= 3 && !engine_.running()) break;
      delay_ms_(kRetryPauseMs);
    }
    session_.reset();
  }
  // A callout that filters still name stays registered until they go, so the unregistration is
  // retried after a pause.
  for (const auto& key : registered_) {
    while (engine_.unregister_callout(key) == filtering::error::kInUse) delay_ms_(kRetryPauseMs);
  }
  registered_.clear();
  std::lock_guard guard(lock_);
  callouts_ = {};
  datagram_ids_ = {};
  datagram_ready_ = {};
}

bool UdpNamespace::namespace_holds() const {
  const auto provider = engine_.provider(G2U_PROVIDER);
  const auto sublayer = engine_.sublayer(G2U_SUBLAYER);
  return provider && provider->key == G2U_PROVIDER && provider->flags == 0 &&
         provider->provider_data.empty() && provider->service_name.empty() && sublayer &&
         sublayer->key == G2U_SUBLAYER && sublayer->provider == G2U_PROVIDER &&
         sublayer->flags == 0 && sublayer->provider_data.empty() &&
         sublayer->weight == kUdpSublayerWeight;
}

bool UdpNamespace::observer_verified(std::uint32_t family) const {
  return scope_filter_verified(G2U_ROLE_DATAGRAM, family, 0, {}, {}, datagram_id(family));
}

bool UdpNamespace::scope_filter_verified(std::uint32_t role, std::uint32_t family,
                                         std::uint64_t scope, ByteView app_id,
                                         ByteView security_descriptor,
                                         std::uint64_t id) const {
  if (!serves(family) || !namespace_holds()) return false;
  const auto expected = gu_descriptor(role, family, scope, app_id, security_descriptor);
  const auto actual = id == 0 ? std::nullopt : engine_.filter_by_id(id);
  if (!actual || !gu_filter_matches(*actual, expected, id)) return false;
  const auto callout = engine_.callout(expected.callout);
  return callout && callout->flags == filtering::kCalloutFlagRegistered &&
         callout->callout_id == callout_id(role, family) &&
         callout->callout_id != 0 && callout->provider_data.empty() &&
         callout->provider == G2U_PROVIDER && callout->key == expected.callout &&
         callout->applicable_layer == expected.layer;
}

std::uint32_t UdpNamespace::gu_notify(filtering::NotifyType type,
                                      const filtering::Filter& filter) {
  for (const std::uint32_t f : families()) {
    const auto callout_key = gu_key(G2U_ROLE_DATAGRAM, f, 0, UdpKeyKind::callout);
    std::lock_guard guard(lock_);
    if (callouts_[gu_callout_index(family_, G2U_ROLE_DATAGRAM, f)] == 0 ||
        filter.callout != callout_key) {
      continue;
    }
    if (type == filtering::NotifyType::add_filter &&
        filter.key == gu_key(G2U_ROLE_DATAGRAM, f, 0, UdpKeyKind::filter)) {
      return kStatusSuccess;
    }
    if (type == filtering::NotifyType::delete_filter &&
        filter.filter_id == datagram_ids_[family_slot(f)]) {
      // Without its observer a family's datagrams no longer reach the module.
      datagram_ready_[family_slot(f)] = false;
      return kStatusSuccess;
    }
  }
  ScopeNotify scopes;
  {
    std::lock_guard guard(lock_);
    scopes = scope_notify_;
  }
  if (scopes && scopes(type, filter)) return kStatusSuccess;
  return kStatusAccessDenied;
}

void UdpNamespace::set_scope_notify(ScopeNotify notify) {
  std::lock_guard guard(lock_);
  scope_notify_ = std::move(notify);
}

void UdpNamespace::set_classify(filtering::CalloutClassify classify,
                                filtering::FlowDelete flow_delete) {
  std::lock_guard guard(lock_);
  classify_ = std::move(classify);
  flow_delete_ = std::move(flow_delete);
}

}  // namespace quorvan::driver
