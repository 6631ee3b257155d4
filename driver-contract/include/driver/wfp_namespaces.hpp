#pragma once

// The driver's filtering namespaces as a program outside the driver reads them back from the
// engine (an install's or a removal's inventory): each namespace's schema, provider and sublayer
// keys, key families, roles and sublayer weight, the key and layer of each role's callout, and
// the unscoped filter each shared role keeps in the driver's session and the filters a game's
// scope is given. Read-only: nothing here
// touches an engine, and every value comes from the definitions the driver itself registers.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "driver/native_records.hpp"
#include "platform/model/filter_engine.hpp"

namespace quorvan::driver::wfp {

namespace filtering = platform::filtering;

// The route coordinator's TCP namespace, its stream namespace and the UDP module's.
enum class Namespace : std::uint8_t { native, stream, udp };

struct NamespaceTable {
  std::string_view name;
  std::uint32_t schema = 0;
  filtering::Guid provider;
  filtering::Guid sublayer;
  std::uint32_t callout_data1 = 0;
  std::uint32_t filter_data1 = 0;
  std::uint32_t roles = 0;  // numbered 1 to roles
  std::uint16_t sublayer_weight = 0;
};

const NamespaceTable& namespace_table(Namespace ns);

// A role whose unscoped filter the driver keeps (scope 0): the native service-side roles, every
// stream role, the UDP datagram observer.
bool shared_role(Namespace ns, std::uint32_t role);

// The role's callout key and its layer for a family (4 or 6); none for a role or family the
// namespace does not have.
std::optional<filtering::Guid> callout_key(Namespace ns, std::uint32_t role, std::uint32_t family);
std::optional<filtering::Layer> role_layer(Namespace ns, std::uint32_t role, std::uint32_t family);

// The unscoped filter of a shared role exactly as the driver adds it (the engine gives its id).
// A native one matches the route service's process: `app_id` is its application id blob and
// `security_descriptor` its user descriptor; the stream and UDP ones carry no conditions and
// ignore both. None for a role that is not shared.
std::optional<filtering::Filter> unscoped_filter(Namespace ns, std::uint32_t role,
                                                 std::uint32_t family, ByteView app_id = {},
                                                 ByteView security_descriptor = {});

// A filter read back under a shared role's unscoped key has the shape the driver adds it with:
// key, provider, sublayer, layer, action and callout, weight, flags (the engine's indexed flag
// tolerated), no raw context or provider data, and the role's conditions by field and type (a
// native filter's values name the route service, which the reader need not know).
bool unscoped_filter_shape(Namespace ns, std::uint32_t role, std::uint32_t family,
                           const filtering::Filter& filter);

// The filter of a game's role for one scope (its key's Data4 and its raw context) exactly as the
// driver adds it when it publishes the scope, `app_id` and `security_descriptor` the game's. None
// for a shared role or scope 0.
std::optional<filtering::Filter> scoped_filter(Namespace ns, std::uint32_t role,
                                               std::uint32_t family, std::uint64_t scope,
                                               ByteView app_id = {},
                                               ByteView security_descriptor = {});

// A filter read back under a game role's key has the shape the driver adds it with for the
// scope its key names (never 0): the same properties as an unscoped one, its raw context that
// scope, and the role's conditions by field and type with values that name something (the game
// and its user, which the reader need not know).
bool scoped_filter_shape(Namespace ns, std::uint32_t role, std::uint32_t family,
                         const filtering::Filter& filter);

}  // namespace quorvan::driver::wfp
