#include "v1_client_service/issued_identity.hpp"

#include <algorithm>
#include <limits>

#include "quorvan_enrollment/enrollment_binding.hpp"

namespace quorvan::v1_client_service {

namespace {

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::int64_t seconds_as_ms(std::uint64_t seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  return static_cast<std::int64_t>(std::min(seconds, kMax)) * 1000;
}

}  // namespace

base::Result<SharedIssued> check_issued_identity_record(Issued issued) {
  if (auto binding = quorvan_enrollment::check_enrollment_binding(issued.binding); !binding) {
    return base::fail(binding.error());
  }
  if (issued.schema != 1 || all_zero(issued.leaf_sha256) || all_zero(issued.ca_sha256)) {
    return base::fail("selected issued identity expired/invalid");
  }
  return SharedIssued(std::make_shared<const Issued>(std::move(issued)));
}

base::Result<ServiceInputs> attach_issued_identity(ServiceInputs inputs, const Issued& loaded) {
  Issued copy = loaded;  // owns its own texts
  auto checked = check_issued_identity_record(std::move(copy));
  if (!checked) return base::fail(checked.error());
  inputs.issued_identity = std::move(checked).value();
  return inputs;
}

base::Result<std::chrono::milliseconds> check_issued_identity_selection(
    const Issued& issued, const InstallationBinding& binding,
    std::optional<std::int64_t> clock_estimate_ms) {
  if (issued.binding.account != binding.account || issued.binding.device != binding.device ||
      issued.binding.generation != binding.generation) {
    return base::fail("selected certificate/account/device/generation mismatch or expiry");
  }
  if (!clock_estimate_ms) return base::fail("control-plane time unavailable");
  constexpr std::int64_t kTolerance = 30000;
  const std::int64_t not_before = seconds_as_ms(issued.not_before);
  const std::int64_t expires = seconds_as_ms(issued.expires_at);
  const std::int64_t now = *clock_estimate_ms;
  if (expires <= not_before) return base::fail("selected issued identity expired/invalid (window)");
  if (now + kTolerance < not_before) {
    return base::fail("selected issued identity expired/invalid (not yet valid)");
  }
  if (now - kTolerance >= expires) {
    return base::fail("selected issued identity expired/invalid (expired)");
  }
  return std::chrono::milliseconds(std::max<std::int64_t>(expires - now, 0));
}

}  // namespace quorvan::v1_client_service
