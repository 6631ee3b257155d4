#include "driver/wfp_namespaces.hpp"

#include <algorithm>

#include "base/little_endian.hpp"

#include "driver/filter_keys.hpp"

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
      return gc_descriptor(role, family, 0, gc_key(role, family, 0, KeyKind::filter), app_id,
                           security_descriptor);
    }
    case Namespace::stream:
      return gs_descriptor(role, family);
    case Namespace::udp:
      break;
  }
  return gu_descriptor(role, family, 0, {}, {});
}

namespace {

// A filter read back against the one the driver adds: every property but the condition values
// and the engine's indexed flag; each expected condition exactly once by field, match and type,
// in any order, an application or user value never empty and the protocol the one added.
bool same_shape(const filtering::Filter& want, const filtering::Filter& filter) {
  const bool flags =
      filter.flags == want.flags || filter.flags == (want.flags | filtering::kFilterFlagIndexed);
  bool conditions = filter.conditions.size() == want.conditions.size();
  std::vector<bool> taken(want.conditions.size(), false);
  for (const auto& c : filter.conditions) {
    if (!conditions) break;
    std::size_t i = 0;
    while (i < want.conditions.size() &&
           (taken[i] || c.field != want.conditions[i].field ||
            c.match != want.conditions[i].match || c.value.type != want.conditions[i].value.type)) {
      ++i;
    }
    conditions = i < want.conditions.size();
    if (!conditions) break;
    taken[i] = true;
    conditions = c.field == filtering::ConditionField::ip_protocol
                     ? c.value.number == want.conditions[i].value.number
                     : !c.value.bytes.empty();
  }
  return flags && conditions && filter.key == want.key && filter.provider == want.provider &&
         filter.sublayer == want.sublayer && filter.layer == want.layer &&
         filter.action == want.action && filter.callout == want.callout &&
         filter.weight == want.weight && filter.raw_context == want.raw_context &&
         filter.provider_data.empty();
}

}  // namespace

bool unscoped_filter_shape(Namespace ns, std::uint32_t role, std::uint32_t family,
                           const filtering::Filter& filter) {
  const auto want = unscoped_filter(ns, role, family);
  return want && same_shape(*want, filter);
}

std::optional<filtering::Filter> scoped_filter(Namespace ns, std::uint32_t role,
                                               std::uint32_t family, std::uint64_t scope,
                                               ByteView app_id, ByteView security_descriptor) {
  if (!known(ns, role, family) || shared_role(ns, role) || scope == 0) return std::nullopt;
  switch (ns) {
    case Namespace::native: {
      return gc_descriptor(role, family, scope, gc_key(role, family, scope, KeyKind::filter),
                           app_id, security_descriptor);
    }
    case Namespace::stream:
      // Every stream role is shared.
      return std::nullopt;
    case Namespace::udp:
      break;
  }
  return gu_descriptor(role, family, scope, app_id, security_descriptor);
}

bool scoped_filter_shape(Namespace ns, std::uint32_t role, std::uint32_t family,
                         const filtering::Filter& filter) {
  const auto want =
      scoped_filter(ns, role, family, base::load_le<std::uint64_t>(filter.key.data4.data()));
  return want && same_shape(*want, filter);
}

}  // namespace quorvan::driver::wfp
