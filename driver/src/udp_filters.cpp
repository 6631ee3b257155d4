#include "udp_filters.hpp"

#include <algorithm>

namespace quorvan::driver {
namespace {

constexpr filtering::Layer kLayers[G2U_ROLES][2] = {
    {filtering::Layer::auth_connect_v4, filtering::Layer::auth_connect_v6},
    {filtering::Layer::datagram_data_v4, filtering::Layer::datagram_data_v6},
    {filtering::Layer::resource_release_v4, filtering::Layer::resource_release_v6},
};

filtering::Condition equal(filtering::ConditionField field, filtering::Value value) {
  return {field, filtering::Match::equal, std::move(value)};
}

}  // namespace

filtering::Guid gu_key(std::uint32_t role, std::uint32_t family, std::uint64_t scope,
                       UdpKeyKind kind) {
  filtering::Guid key;
  key.data1 = kind == UdpKeyKind::filter ? G2U_FILTER_DATA1 : G2U_CALLOUT_DATA1;
  key.data2 = static_cast<std::uint16_t>(G2U_NAMESPACE_SCHEMA);
  key.data3 = static_cast<std::uint16_t>((role - 1) * 2 + (family == 6 ? 2 : 1));
  const std::uint64_t in_key = kind == UdpKeyKind::filter ? scope : 0;
  for (std::size_t i = 0; i < 8; ++i) key.data4[i] = static_cast<std::uint8_t>(in_key >> (8 * i));
  return key;
}

std::optional<filtering::Layer> gu_layer(std::uint32_t role, std::uint32_t family) {
  if (role < 1 || role > G2U_ROLES || (family != 4 && family != 6)) return std::nullopt;
  return kLayers[role - 1][family == 6 ? 1 : 0];
}

std::size_t gu_callout_index(std::uint32_t module_family, std::uint32_t role,
                             std::uint32_t family) {
  return (role - 1) + (module_family == 0 && family == 6 ? G2U_ROLES : 0);
}

filtering::Filter gu_descriptor(std::uint32_t role, std::uint32_t family, std::uint64_t scope,
                                ByteView app_id, ByteView security_descriptor) {
  const bool observer = role == G2U_ROLE_DATAGRAM;
  const std::uint64_t filter_scope = observer ? 0 : scope;
  filtering::Filter f;
  f.name = kUdpFilterName;
  f.key = gu_key(role, family, filter_scope, UdpKeyKind::filter);
  f.provider = G2U_PROVIDER;
  f.sublayer = G2U_SUBLAYER;
  f.layer = gu_layer(role, family).value_or(filtering::Layer::auth_connect_v4);
  // Unrelated traffic goes on; the observer must not turn into a machine-wide UDP block while
  // its callout is not registered.
  f.action = role == G2U_ROLE_RELEASE ? filtering::ActionType::callout_inspection
                                      : filtering::ActionType::callout_unknown;
  f.callout = gu_key(role, family, 0, UdpKeyKind::callout);
  f.flags = observer ? filtering::kFilterFlagPermitIfCalloutUnregistered : 0;
  f.raw_context = filter_scope;
  f.weight = kUdpFilterWeight;
  if (!observer) {
    f.conditions.push_back(equal(filtering::ConditionField::app_id,
                                 {filtering::ValueType::byte_blob, 0,
                                  {app_id.begin(), app_id.end()}}));
    f.conditions.push_back(equal(filtering::ConditionField::user_id,
                                 {filtering::ValueType::security_descriptor, 0,
                                  {security_descriptor.begin(), security_descriptor.end()}}));
    f.conditions.push_back(
        equal(filtering::ConditionField::ip_protocol, {filtering::ValueType::uint8, 17, {}}));
  }
  return f;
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
