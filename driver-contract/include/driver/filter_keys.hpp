#pragma once

// The keys, layers and exact descriptors of the driver's filtering objects in its three
// namespaces: the route coordinator's scoped TCP namespace, its stream namespace and the UDP
// module's. The driver adds its objects from these, and a program outside the driver (an
// install's or a removal's inventory) reads them back against the same definitions.

#include <cstdint>
#include <optional>

#include "driver/native_records.hpp"
#include "platform/model/filter_engine.hpp"

namespace quorvan::driver {

namespace filtering = platform::filtering;

// The scoped TCP namespace.

// The TCP roles, numbers fixed.
inline constexpr std::uint32_t G2B_ORIGINAL_AUTH = 1;
inline constexpr std::uint32_t G2B_ACCEPT = 2;
inline constexpr std::uint32_t G2B_RESOURCE = 3;
inline constexpr std::uint32_t G2B_PROXY_AUTH = 4;
inline constexpr std::uint32_t G2B_REDIRECT = 5;
inline constexpr std::uint32_t G2B_LISTENER = 6;
inline constexpr std::uint32_t G2B_GAME_CLOSE = 7;
inline constexpr std::uint32_t G2B_SERVICE_CLOSE = 8;
inline constexpr std::uint32_t G2B_GAME_FLOW = 9;
inline constexpr std::uint32_t G2B_SERVICE_FLOW = 10;
inline constexpr std::uint32_t G2B_SERVICE_RELEASE = 11;
inline constexpr std::uint32_t G2B_GAME_RELEASE = 12;
inline constexpr std::uint32_t G2C_ROLES = 12;

inline constexpr std::uint32_t G2C_FILTER_DATA1 = 0xa7e2f002;
inline constexpr std::uint32_t G2C_CALLOUT_DATA1 = 0xa7e2c002;
inline constexpr filtering::Guid G2C_PROVIDER_INIT{
    0xa7e2a001, 0xbfc9, 0x5002, {0xa2, 0x70, 0x31, 0x6d, 0xc2, 0x9e, 0x11, 0x02}};
inline constexpr filtering::Guid G2C_SUBLAYER_INIT{
    0xa7e2a002, 0xbfc9, 0x5002, {0xa2, 0x70, 0x31, 0x6d, 0xc2, 0x9e, 0x11, 0x02}};
inline constexpr std::uint16_t kCoordinatorSublayerWeight = 0x7000;
inline constexpr std::uint64_t kScopedFilterWeight = 0x10000;
inline constexpr const char* kScopedFilterName = "Quorvan Gen2 scoped TCP filter";

enum class KeyKind { filter, callout };

filtering::Guid gc_key(std::uint32_t role, std::uint32_t family, std::uint64_t scope, KeyKind kind);
// The role's layer for the family; none for an unknown role or family.
std::optional<filtering::Layer> gc_layer(std::uint32_t role, std::uint32_t family);
// A role that sees the game's side of a connection rather than the service's.
bool gc_game(std::uint32_t role);
// A role whose callout only inspects (it never decides the connection's fate).
bool gc_observation_role(std::uint32_t role);
// The exact filter of a role and family for a scope (0 for the service's own) under `key`:
// conditions on the application id blob and the user's descriptor, and TCP but for the listener.
filtering::Filter gc_descriptor(std::uint32_t role, std::uint32_t family, std::uint64_t scope,
                                const filtering::Guid& key, ByteView app_id,
                                ByteView security_descriptor);

// The stream namespace: its own provider and sublayer, and one callout and one unconditional
// filter per stream slot (game and service, per family the owner serves).
inline constexpr filtering::Guid G2S_PROVIDER_INIT{
    0xa7e4a001, 0xbfc9, 0x5004, {0xa4, 0x70, 0x31, 0x6d, 0xc4, 0x9e, 0x11, 0x04}};
inline constexpr filtering::Guid G2S_SUBLAYER_INIT{
    0xa7e4a002, 0xbfc9, 0x5004, {0xa4, 0x70, 0x31, 0x6d, 0xc4, 0x9e, 0x11, 0x04}};
inline constexpr std::uint32_t G2S_CALLOUT_DATA1 = 0xa7e4c004;
inline constexpr std::uint32_t G2S_FILTER_DATA1 = 0xa7e4f004;
inline constexpr std::uint32_t G2S_GAME = 1;
inline constexpr std::uint32_t G2S_SERVICE = 2;
inline constexpr std::uint16_t kStreamSublayerWeight = 0x7001;
inline constexpr std::uint64_t kStreamFilterWeight = 0x10000;
// The stream layer of the family (IPv6 for 6, else IPv4).
filtering::Layer stream_layer(std::uint32_t family);
filtering::Guid gs_key(std::uint32_t role, std::uint32_t family, KeyKind kind);
// The unconditional filter of a stream slot as registration adds it.
filtering::Filter gs_descriptor(std::uint32_t role, std::uint32_t family);

// The UDP module's namespace.
inline constexpr std::uint32_t G2U_NAMESPACE_SCHEMA = 3;
inline constexpr std::uint32_t G2U_ROLE_AUTH = 1;
inline constexpr std::uint32_t G2U_ROLE_DATAGRAM = 2;
inline constexpr std::uint32_t G2U_ROLE_RELEASE = 3;
inline constexpr std::uint32_t G2U_ROLES = 3;
inline constexpr std::uint32_t G2U_CALLOUT_DATA1 = 0xa7e3c003;
inline constexpr std::uint32_t G2U_FILTER_DATA1 = 0xa7e3f003;

inline constexpr filtering::Guid G2U_PROVIDER{
    0xa7e3a001, 0xbfc9, 0x5003, {0xa3, 0x70, 0x31, 0x6d, 0xc3, 0x9e, 0x11, 0x03}};
inline constexpr filtering::Guid G2U_SUBLAYER{
    0xa7e3a002, 0xbfc9, 0x5003, {0xa3, 0x70, 0x31, 0x6d, 0xc3, 0x9e, 0x11, 0x03}};
inline constexpr filtering::Guid G2U_SESSION{
    0xa7e3a003, 0xbfc9, 0x5003, {0xa3, 0x70, 0x31, 0x6d, 0xc3, 0x9e, 0x11, 0x03}};

inline constexpr std::uint16_t kUdpSublayerWeight = 0x7002;
inline constexpr std::uint64_t kUdpFilterWeight = 0x10000;
inline constexpr const char* kUdpFilterName = "Quorvan Gen2 scoped UDP";

enum class UdpKeyKind : std::uint8_t { callout, filter };

// The key of a role's callout, or of a scope's filter (scope 0 for the datagram observer).
filtering::Guid gu_key(std::uint32_t role, std::uint32_t family, std::uint64_t scope,
                       UdpKeyKind kind);
std::optional<filtering::Layer> gu_layer(std::uint32_t role, std::uint32_t family);
// The filter as the module adds it; the application id blob and the user's descriptor come from
// the scope's policy (the datagram observer carries no conditions).
filtering::Filter gu_descriptor(std::uint32_t role, std::uint32_t family, std::uint64_t scope,
                                ByteView app_id, ByteView security_descriptor);

}  // namespace quorvan::driver
