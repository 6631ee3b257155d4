#pragma once

// The route service's routing configuration carried inside the approved configuration: the
// relay targets through which approved games may be routed. Read with strict rules: unknown
// keys and repeated keys are refused.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "v1_data_plane/approved_configuration.hpp"

namespace quorvan::v1_data_plane {

struct Profile {
  std::string route_id;
  std::string exit_relay_id;
  std::string device_id;
};

struct Target {
  std::string slug;
  std::optional<std::string> exit_relay_id;
  std::string physical_exit;
  IpAddress source;
  std::string source_binding;
  DestinationSocket ingress;
  std::string relay_name;
  std::uint32_t compartment = 0;
  std::optional<Profile> udp;

  // 4 for an IPv4 ingress, 6 for an IPv6 one.
  unsigned family() const;
};

struct Config {
  std::optional<std::string> qualification_profile;
  std::optional<std::vector<std::string>> owned_destinations;
  std::uint32_t version = 0;
  std::uint8_t family = 0;
  std::vector<Target> targets;
};

base::Result<std::array<std::uint8_t, 16>> parse_release_identity16(std::string_view text);
base::Result<std::array<std::uint8_t, 32>> parse_release_identity32(std::string_view text);
base::Status validate_udp_route_shape(const Profile& profile);
base::Result<Config> validate_service_routing_config(std::string_view text);

// The production rules a verified configuration must also meet; returns its routing part.
base::Result<Config> check_approved_catalogue(const Configuration& configuration);

// The game's matchers when they are simple enough for the production service: valid, without
// command-line tokens or a parent executable, sorted and de-duplicated, not empty.
base::Result<std::vector<api_types::ProcessMatcher>> parse_simple_process_matchers(
    const GameCatalogEntry& game);

}  // namespace quorvan::v1_data_plane

namespace quorvan::base::json {

template <>
struct Codec<v1_data_plane::IpAddress> {
  static std::string expected() { return "IP address"; }
  static ReadStatus read(TextReader& r, v1_data_plane::IpAddress& out);
  static ReadStatus read(const Value& v, v1_data_plane::IpAddress& out);
};

template <>
struct RecordTraits<v1_data_plane::Profile> {
  using T = v1_data_plane::Profile;
  static constexpr std::string_view name = "Profile";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("route_id", &T::route_id),
      required("exit_relay_id", &T::exit_relay_id),
      required("device_id", &T::device_id),
  };
};

template <>
struct RecordTraits<v1_data_plane::Target> {
  using T = v1_data_plane::Target;
  static constexpr std::string_view name = "Target";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("slug", &T::slug),
      optional("exit_relay_id", &T::exit_relay_id),
      required("physical_exit", &T::physical_exit),
      required("source", &T::source),
      required("source_binding", &T::source_binding),
      required("ingress", &T::ingress),
      required("relay_name", &T::relay_name),
      required("compartment", &T::compartment),
      optional("udp", &T::udp),
  };
};

template <>
struct RecordTraits<v1_data_plane::Config> {
  using T = v1_data_plane::Config;
  static constexpr std::string_view name = "Config";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      optional("qualification_profile", &T::qualification_profile),
      optional("owned_destinations", &T::owned_destinations),
      required("version", &T::version),
      required("family", &T::family),
      required("targets", &T::targets),
  };
};

}  // namespace quorvan::base::json
