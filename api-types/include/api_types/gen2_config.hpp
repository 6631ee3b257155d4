#pragma once

// The Gen2 routing configuration that the signed approved configuration carries as its
// `service` member: the approved targets (game, physical exit, ingress, compartment) with their
// optional UDP route. Every record refuses keys it does not know.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api_types/net_address.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types::gen2_config {

// A target's UDP route.
struct Profile {
  std::string route_id;
  std::string exit_relay_id;
  std::string device_id;  // empty: no registered device
};

struct Target {
  std::string slug;
  std::optional<std::string> exit_relay_id;
  std::string physical_exit;
  IpAddress source;
  std::string source_binding;
  SocketAddress ingress;
  std::string relay_name;
  std::uint32_t compartment = 0;
  std::optional<Profile> udp;
};

struct Config {
  std::optional<std::string> qualification_profile;
  std::optional<std::vector<Ipv4SocketAddress>> owned_destinations;
  std::uint32_t version = 0;
  std::uint8_t family = 0;
  std::vector<Target> targets;
};

// The largest `service` text that is read at all.
inline constexpr std::size_t kServiceConfigBound = 4'194'304;

// Refuses an empty text or one longer than kServiceConfigBound with "service configuration
// bound", before any reading.
base::Status check_service_config_bound(std::string_view text);

// Reads the `service` text as a Config; only JSON kinds are checked here.
base::Result<Config, base::json::ReadError> read_config_json(std::string_view text);

// The bound, then the read; a read failure carries the reader's text.
base::Result<Config> read_service_config(std::string_view text);

// The route forms of a UDP profile: "UDP route shape", "UDP physical exit shape" or "UDP
// registered device UUID shape".
base::Status validate_udp_route_shape(const Profile& profile);

// The profile with the backend's registered device `device` filled in: "UDP registered device
// UUID shape" unless it is a canonical UUID, "protected UDP device differs from actual registered
// install" when the profile already names another.
base::Result<Profile> bind_registered_device(Profile profile, std::string device);

}  // namespace quorvan::api_types::gen2_config

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::gen2_config::Profile> {
  using T = api_types::gen2_config::Profile;
  static constexpr std::string_view name = "Profile";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("route_id", &T::route_id),
      required("exit_relay_id", &T::exit_relay_id),
      defaulted("device_id", &T::device_id),
  };
};

template <>
struct RecordTraits<api_types::gen2_config::Target> {
  using T = api_types::gen2_config::Target;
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
      // Optional, and as the last member it may also be left out of the array form.
      defaulted("udp", &T::udp),
  };
};

template <>
struct RecordTraits<api_types::gen2_config::Config> {
  using T = api_types::gen2_config::Config;
  static constexpr std::string_view name = "Config";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // The two qualification members lead the array form and may be left out of it.
  static constexpr auto fields = std::tuple{
      defaulted("qualification_profile", &T::qualification_profile),
      defaulted("owned_destinations", &T::owned_destinations),
      required("version", &T::version),
      required("family", &T::family),
      required("targets", &T::targets),
  };
};

}  // namespace quorvan::base::json
