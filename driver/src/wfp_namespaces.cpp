#include "driver/wfp_namespaces.hpp"

#include <algorithm>

#include "coordinator_filters.hpp"
#include "route_coordinator.hpp"
#include "udp_filters.hpp"

namespace quorvan::driver::wfp {

namespace {

const NamespaceTable kNative{
    "Native",         2,         G2C_PROVIDER_INIT,         G2C_SUBLAYER_INIT, G2C_CALLOUT_DATA1,
    G2C_FILTER_DATA1, G2C_ROLES, kCoordinatorSublayerWeight};
const NamespaceTable kStream{
    "Stream",         4,           G2S_PROVIDER_INIT,    G2S_SUBLAYER_INIT, G2S_CALLOUT_DATA1,
    G2S_FILTER_DATA1, G2S_SERVICE, kStreamSublayerWeight};
const NamespaceTable kUdp{"Udp",        G2U_NAMESPACE_SCHEMA, G2U_PROVIDER,
                          G2U_SUBLAYER, G2U_CALLOUT_DATA1,    G2U_FILTER_DATA1,
                          G2U_ROLES,    kUdpSublayerWeight};

bool known(Namespace ns, std::uint32_t role, std::uint32_t family) {
  return role >= 1 && role <= namespace_table(ns).roles && (family == 4 || family == 6);
}

}  // namespace

const NamespaceTable& namespace_table(Namespace ns) {
  switch (ns) {
    case Namespace::native:
      return kNative;
    case Namespace::stream:
      return kStream;
    case Namespace::udp:
      break;
  }
  return kUdp;
}

bool shared_role(Namespace ns, std::uint32_t role) {
  if (role < 1 || role > namespace_table(ns).roles) return false;
  switch (ns) {
    case Namespace::native:
      return !gc_game(role);
    case Namespace::stream:
      return true;
    case Namespace::udp:
      break;
  }
  return role == G2U_ROLE_DATAGRAM;
}

std::optional<filtering::Guid> callout_key(Namespace ns, std::uint32_t role, std::uint32_t family) {
  if (!known(ns, role, family)) return std::nullopt;
  switch (ns) {
    case Namespace::native:
      return gc_key(role, family, 0, KeyKind::callout);
    case Namespace::stream:
      return gs_key(role, family, KeyKind::callout);
    case Namespace::udp:
      break;
  }
  return gu_key(role, family, 0, UdpKeyKind::callout);
}

std::optional<filtering::Layer> role_layer(Namespace ns, std::uint32_t role, std::uint32_t family) {
  if (!known(ns, role, family)) return std::nullopt;
  switch (ns) {
    case Namespace::native:
      return gc_layer(role, family);
    case Namespace::stream:
      return gs_descriptor(role, family).layer;
    case Namespace::udp:
      break;
  }
  return gu_layer(role, family);
}

std::optional<filtering::Filter> unscoped_filter(Namespace ns, std::uint32_t role,
                                                 std::uint32_t family, ByteView app_id,
                                                 ByteView security_descriptor) {
  if (!known(ns, role, family) || !shared_role(ns, role)) return std::nullopt;
  switch (ns) {
    case Namespace::native: {
      FilterEntry entry;
      entry.binding.role = role;
      entry.binding.family = family;
      entry.key = gc_key(role, family, 0, KeyKind::filter);
      return CoordinatorFilters::gc_descriptor(entry, app_id, security_descriptor);
    }
    case Namespace::stream:
      return gs_descriptor(role, family);
    case Namespace::udp:
      break;
  }
  return gu_descriptor(role, family, 0, {}, {});
}

bool unscoped_filter_shape(Namespace ns, std::uint32_t role, std::uint32_t family,
                           const filtering::Filter& filter) {
  const auto want = unscoped_filter(ns, role, family);
  if (!want) return false;
  const bool flags =
      filter.flags == want->flags || filter.flags == (want->flags | filtering::kFilterFlagIndexed);
  const auto same_kind = [](const filtering::Condition& a, const filtering::Condition& b) {
    return a.field == b.field && a.match == b.match && a.value.type == b.value.type;
  };
  // The conditions in any order, each expected one exactly once; only their values may differ
  // from the descriptor built without the service's application.
  bool conditions = filter.conditions.size() == want->conditions.size();
  std::vector<bool> taken(want->conditions.size(), false);
  for (const auto& c : filter.conditions) {
    if (!conditions) break;
    std::size_t i = 0;
    while (i < want->conditions.size() && (taken[i] || !same_kind(c, want->conditions[i]))) ++i;
    conditions = i < want->conditions.size();
    if (conditions) taken[i] = true;
  }
  // A native filter's application and user conditions name the route service, never an empty
  // value; the protocol condition is fixed.
  for (std::size_t i = 0; conditions && i < filter.conditions.size(); ++i) {
    const auto& c = filter.conditions[i];
    if (c.field == filtering::ConditionField::ip_protocol) {
      conditions = c.value.number == 6;
    } else {
      conditions = !c.value.bytes.empty();
    }
  }
  return flags && conditions && filter.key == want->key && filter.provider == want->provider &&
         filter.sublayer == want->sublayer && filter.layer == want->layer &&
         filter.action == want->action && filter.callout == want->callout &&
         filter.weight == want->weight && filter.raw_context == 0 && filter.provider_data.empty();
}

}  // namespace quorvan::driver::wfp
