#include "driver/filter_keys.hpp"

#include <utility>

namespace quorvan::driver {
namespace {

constexpr filtering::Layer kTcpLayers[G2C_ROLES][2] = {
    {filtering::Layer::auth_connect_v4, filtering::Layer::auth_connect_v6},
    {filtering::Layer::auth_recv_accept_v4, filtering::Layer::auth_recv_accept_v6},
    {filtering::Layer::resource_assignment_v4, filtering::Layer::resource_assignment_v6},
    {filtering::Layer::auth_connect_v4, filtering::Layer::auth_connect_v6},
    {filtering::Layer::connect_redirect_v4, filtering::Layer::connect_redirect_v6},
    {filtering::Layer::auth_listen_v4, filtering::Layer::auth_listen_v6},
    {filtering::Layer::endpoint_closure_v4, filtering::Layer::endpoint_closure_v6},
    {filtering::Layer::endpoint_closure_v4, filtering::Layer::endpoint_closure_v6},
    {filtering::Layer::flow_established_v4, filtering::Layer::flow_established_v6},
    {filtering::Layer::flow_established_v4, filtering::Layer::flow_established_v6},
    {filtering::Layer::resource_release_v4, filtering::Layer::resource_release_v6},
    {filtering::Layer::resource_release_v4, filtering::Layer::resource_release_v6},
};

constexpr filtering::Layer kUdpLayers[G2U_ROLES][2] = {
    {filtering::Layer::auth_connect_v4, filtering::Layer::auth_connect_v6},
    {filtering::Layer::datagram_data_v4, filtering::Layer::datagram_data_v6},
    {filtering::Layer::resource_release_v4, filtering::Layer::resource_release_v6},
};

constexpr const char* kStreamFilterName = "Quorvan Gen2 conditional STREAM guard";

filtering::Condition equal(filtering::ConditionField field, filtering::Value value) {
  return {field, filtering::Match::equal, std::move(value)};
}

}  // namespace

filtering::Guid gc_key(std::uint32_t role, std::uint32_t family, std::uint64_t scope, KeyKind kind) {
  filtering::Guid key;
  key.data1 = kind == KeyKind::filter ? G2C_FILTER_DATA1 : G2C_CALLOUT_DATA1;
  key.data2 = 2;
  key.data3 = static_cast<std::uint16_t>((role - 1) * 2 + (family == 6 ? 2 : 1));
  const std::uint64_t in_key = kind == KeyKind::filter ? scope : 0;
  for (std::size_t i = 0; i < 8; ++i) key.data4[i] = static_cast<std::uint8_t>(in_key >> (8 * i));
  return key;
}

std::optional<filtering::Layer> gc_layer(std::uint32_t role, std::uint32_t family) {
  if (role < 1 || role > G2C_ROLES || (family != 4 && family != 6)) return std::nullopt;
  return kTcpLayers[role - 1][family == 6 ? 1 : 0];
}

bool gc_game(std::uint32_t role) {
  return role == G2B_ORIGINAL_AUTH || role == G2B_REDIRECT || role == G2B_GAME_CLOSE ||
         role == G2B_GAME_FLOW || role == G2B_GAME_RELEASE;
}

bool gc_observation_role(std::uint32_t role) {
  return role == G2B_RESOURCE || role == G2B_LISTENER || (role >= 7 && role <= 12);
}

filtering::Filter gc_descriptor(std::uint32_t role, std::uint32_t family, std::uint64_t scope,
                                const filtering::Guid& key, ByteView app_id,
                                ByteView security_descriptor) {
  filtering::Filter f;
  f.name = kScopedFilterName;
  f.key = key;
  f.provider = G2C_PROVIDER_INIT;
  f.sublayer = G2C_SUBLAYER_INIT;
  f.layer = gc_layer(role, family).value_or(filtering::Layer::auth_connect_v4);
  f.flags = 0;
  f.weight = kScopedFilterWeight;
  f.conditions.push_back(equal(filtering::ConditionField::app_id,
                               {filtering::ValueType::byte_blob, 0, {app_id.begin(), app_id.end()}}));
  f.conditions.push_back(equal(filtering::ConditionField::user_id,
                               {filtering::ValueType::security_descriptor, 0,
                                {security_descriptor.begin(), security_descriptor.end()}}));
  if (role != G2B_LISTENER) {
    f.conditions.push_back(
        equal(filtering::ConditionField::ip_protocol, {filtering::ValueType::uint8, 6, {}}));
  }
  f.action = gc_observation_role(role) ? filtering::ActionType::callout_inspection
                                       : filtering::ActionType::callout_unknown;
  f.callout = gc_key(role, family, 0, KeyKind::callout);
  f.raw_context = scope;
  return f;
}

filtering::Layer stream_layer(std::uint32_t family) {
  return family == 6 ? filtering::Layer::stream_v6 : filtering::Layer::stream_v4;
}

filtering::Guid gs_key(std::uint32_t role, std::uint32_t family, KeyKind kind) {
  filtering::Guid key;
  key.data1 = kind == KeyKind::callout ? G2S_CALLOUT_DATA1 : G2S_FILTER_DATA1;
  key.data2 = 4;
  key.data3 = static_cast<std::uint16_t>((role - 1) * 2 + (family == 6 ? 2 : 1));
  return key;
}

filtering::Filter gs_descriptor(std::uint32_t role, std::uint32_t family) {
  filtering::Filter filter;
  filter.key = gs_key(role, family, KeyKind::filter);
  filter.name = kStreamFilterName;
  filter.provider = G2S_PROVIDER_INIT;
  filter.sublayer = G2S_SUBLAYER_INIT;
  filter.layer = stream_layer(family);
  filter.weight = kStreamFilterWeight;
  filter.action = filtering::ActionType::callout_unknown;
  filter.callout = gs_key(role, family, KeyKind::callout);
  return filter;
}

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
  return kUdpLayers[role - 1][family == 6 ? 1 : 0];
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

}  // namespace quorvan::driver
