/*
 * Reads a configuration authority from JSON and, as a separate step, checks its identity texts,
 * keys, digests and limits.
 */
#include "api_types/configuration_authority.hpp"

#include <algorithm>

namespace quorvan::api_types {
namespace {

bool all_zero(const std::array<std::uint8_t, 32>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool identity_text_sound(std::string_view text) {
  // Length is 1 to 96 bytes; the character ranges are spelled out so that the locale has no
  // influence.
  if (text.empty() || text.size() > 96) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

}  // namespace

base::Status validate_configuration_authority(const Authority& authority) {
  if (!identity_text_sound(authority.baseline) || !identity_text_sound(authority.key_id)) {
    return base::fail("configuration authority identity");
  }
  // Both ends of the lifetime range are allowed: 60 and 2,678,400 seconds pass, 59 and 2,678,401
  // do not. A sequence minimum of zero is refused.
  if (all_zero(authority.public_key) || authority.minimum_sequence == 0 ||
      authority.maximum_lifetime_seconds < 60 || authority.maximum_lifetime_seconds > 2'678'400 ||
      all_zero(authority.service_ca_sha256) || all_zero(authority.permit_sha256)) {
    return base::fail("configuration authority bounds");
  }
  return {};
}

// Parsing does not apply the bounds above; a caller that needs them must also call
// validate_configuration_authority.
base::Result<Authority, base::json::ReadError> read_authority_json(std::string_view text) {
  return base::json::read_json<Authority>(text);
}

}  // namespace quorvan::api_types
