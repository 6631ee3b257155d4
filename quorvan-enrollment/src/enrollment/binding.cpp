#include "quorvan_enrollment/enrollment/binding.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "api_types/identifier_forms.hpp"

namespace quorvan::quorvan_enrollment {

namespace {

bool lower_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool all_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), lower_hex);
}

bool valid_account(std::string_view account) {
  constexpr std::string_view kPrefix = "acct_";
  return account.size() == kPrefix.size() + 32 && account.starts_with(kPrefix) &&
         all_lower_hex(account.substr(kPrefix.size()));
}

}  // namespace

base::Status validate_enrollment_binding(const api_types::InstallationBinding& binding) {
  bool installation_set = std::any_of(binding.installation.begin(), binding.installation.end(),
                                      [](std::uint8_t b) { return b != 0; });
  if (!valid_account(binding.account) || binding.device.size() != 64 ||
      !all_lower_hex(binding.device) || !api_types::is_canonical_nonnil_uuid(binding.registered_device) ||
      !installation_set || binding.generation == 0 || binding.generation > kLargestBindingGeneration) {
    return base::fail("enrollment binding");
  }
  return {};
}

}  // namespace quorvan::quorvan_enrollment
