#pragma once

// The approved configuration: the backend's signed statement of the games that may be routed,
// how their processes are recognised and where each may send traffic. It is only ever held as a
// VerifiedConfiguration, which exists only after the whole envelope checked out.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_types/configuration_authority.hpp"
#include "api_types/backend/game_catalog.hpp"
#include "api_types/pipe/game_selection.hpp"
#include "base/json/error.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "v1_data_plane/destination_policy.hpp"

namespace quorvan::v1_data_plane {

using Bytes32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kEnvelopeLimit = 8'388'608;

// The trust anchor approved configurations are checked against.
using api_types::Authority;
using api_types::read_authority_json;
using api_types::validate_configuration_authority;

// The shared game description, as the approved configuration carries it.
using api_types::Destinations;
using api_types::DestinationSocket;
using api_types::GameArtwork;
using api_types::GameCatalogEntry;
using api_types::GameCatalogResponse;

struct GameApproval {
  std::string slug;
  Bytes32 compatibility_sha256{};
  Destinations destinations;
  friend bool operator==(const GameApproval&, const GameApproval&) = default;
};


// The signed payload. `service` is the route service's routing configuration, buffered as it
// came; its typed reading belongs to the routing configuration reader.
struct Configuration {
  std::uint32_t schema = 0;
  std::string baseline;
  std::uint64_t sequence = 0;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  GameCatalogResponse catalogue;
  base::json::Value service;
  std::vector<GameApproval> approvals;
};

struct Envelope {
  std::string key_id;
  std::string payload;
  std::vector<std::uint8_t> signature;
};

struct VerifiedConfiguration {
  Configuration configuration;
  Bytes32 payload_sha256{};
};

// The label that, with one zero byte, precedes the payload in the signed message.
inline constexpr std::string_view kConfigurationSignatureDomain =
    "quorvan-approved-configuration-signature/v1";


base::Result<Envelope, base::json::ReadError> parse_configuration_envelope(std::string_view bytes);

base::Result<VerifiedConfiguration> verify_approved_configuration(std::string_view envelope,
                                                                  const Authority& authority);

// Destination approval of a live socket, and whether an approval can admit a family (4 or 6).
bool match_approved_destination(const Destinations& destinations, const DestinationSocket& socket);
bool destinations_allow_family(const Destinations& destinations, unsigned family);

}  // namespace quorvan::v1_data_plane

namespace quorvan::base::json {

template <>
struct RecordTraits<v1_data_plane::GameApproval> {
  using T = v1_data_plane::GameApproval;
  static constexpr std::string_view name = "GameApproval";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("slug", &T::slug),
      required("compatibility_sha256", &T::compatibility_sha256),
      required("destinations", &T::destinations),
  };
};

template <>
struct RecordTraits<v1_data_plane::Configuration> {
  using T = v1_data_plane::Configuration;
  static constexpr std::string_view name = "Configuration";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("schema", &T::schema),         required("baseline", &T::baseline),
      required("sequence", &T::sequence),     required("issued_at", &T::issued_at),
      required("expires_at", &T::expires_at), required("catalogue", &T::catalogue),
      required("service", &T::service),       required("approvals", &T::approvals),
  };
};

template <>
struct RecordTraits<v1_data_plane::Envelope> {
  using T = v1_data_plane::Envelope;
  static constexpr std::string_view name = "Envelope";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("key_id", &T::key_id),
      required("payload", &T::payload),
      required("signature", &T::signature),
  };
};

}  // namespace quorvan::base::json
