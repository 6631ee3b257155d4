/*
 * Checks the written form of an installation binding's fields: lengths, lower-case hex and dash
 * places, plus a nonzero installation, registered device and generation. Every refusal gives the
 * same error, so a caller cannot tell which field failed.
 */
#include "quorvan_enrollment/enrollment_binding.hpp"

#include <algorithm>
#include <string_view>

namespace quorvan::quorvan_enrollment {

namespace {

bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Dashes must stand at exactly 8, 13, 18 and 23, and the other 32 places hold lower-case hex with
// at least one nonzero digit.
bool lower_uuid_not_nil(std::string_view text) {
  if (text.size() != 36) return false;
  bool nonzero = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place != (text[i] == '-')) return false;
    if (dash_place) continue;
    if (!lower_hex(text.substr(i, 1))) return false;
    nonzero = nonzero || text[i] != '0';
  }
  return nonzero;
}

}  // namespace

base::Status check_enrollment_binding(const api_types::InstallationBinding& binding) {
  const std::string_view account = binding.account;
  // Five prefix characters and 32 hex digits make the 37; the size test comes first, so substr(5)
  // stays in range.
  const bool account_ok =
      account.size() == 37 && account.starts_with("acct_") && lower_hex(account.substr(5));
  const bool device_ok = binding.device.size() == 64 && lower_hex(binding.device);
  const bool installation_ok = std::any_of(binding.installation.begin(), binding.installation.end(),
                                           [](auto b) { return b != 0; });
  if (!account_ok || !device_ok || !lower_uuid_not_nil(binding.registered_device) ||
      !installation_ok || binding.generation == 0) {
    return base::fail("enrollment binding");
  }
  return {};
}

}  // namespace quorvan::quorvan_enrollment
