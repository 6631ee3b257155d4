#include "quorvan_enrollment/enrollment/credential_records.hpp"

#include <algorithm>

#include "platform/security/crypto.hpp"

namespace quorvan::quorvan_enrollment {

Sealed::~Sealed() {
  platform::secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(key.data()), key.capacity()));
}

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool same_binding(const Binding& a, const Binding& b) {
  return a.generation == b.generation && a.account == b.account && a.device == b.device &&
         a.registered_device == b.registered_device && a.installation == b.installation;
}

}  // namespace quorvan::quorvan_enrollment
