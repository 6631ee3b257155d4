#include "api_types/gen2_config.hpp"

#include "api_types/identifier_forms.hpp"

namespace quorvan::api_types::gen2_config {

namespace {

bool is_lower_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// 1 to 128 characters: groups of 1 to 32 of a-z and 0-9, joined by single '-'.
bool is_route_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  std::size_t group = 0;
  for (char c : text) {
    if (c == '-') {
      if (group == 0) return false;
      group = 0;
      continue;
    }
    if (!is_lower_alnum(c) || ++group > 32) return false;
  }
  return group != 0;
}

// 1 to 64 characters of a-z, 0-9, '_' and '-'.
bool is_udp_exit_id(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!is_lower_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

base::Status check_service_config_bound(std::string_view text) {
  if (text.empty() || text.size() > kServiceConfigBound) {
    return base::fail("service configuration bound");
  }
  return {};
}

base::Result<Config, base::json::ReadError> read_config_json(std::string_view text) {
  return base::json::read_json<Config>(text);
}

base::Result<Config> read_service_config(std::string_view text) {
  if (auto bound = check_service_config_bound(text); !bound) return base::fail(bound.error());
  auto config = read_config_json(text);
  if (!config) return base::fail(config.error().text());
  return std::move(config).value();
}

base::Status validate_udp_route_shape(const Profile& profile) {
  if (!is_route_id(profile.route_id)) return base::fail("UDP route shape");
  if (!is_udp_exit_id(profile.exit_relay_id)) return base::fail("UDP physical exit shape");
  if (!profile.device_id.empty() && !is_canonical_nonnil_uuid(profile.device_id)) {
    return base::fail("UDP registered device UUID shape");
  }
  return {};
}

base::Result<Profile> bind_registered_device(Profile profile, std::string device) {
  if (!is_canonical_nonnil_uuid(device)) return base::fail("UDP registered device UUID shape");
  if (!profile.device_id.empty() && profile.device_id != device) {
    return base::fail("protected UDP device differs from actual registered install");
  }
  profile.device_id = std::move(device);
  return profile;
}

}  // namespace quorvan::api_types::gen2_config
