#include "v1_client_service/issued_identity.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "base/hex.hpp"
#include "base/try.hpp"
#include "quorvan_enrollment/enrollment/binding.hpp"

namespace quorvan::v1_client_service {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::uint64_t seconds_to_ms(std::uint64_t seconds) {
  return seconds > kMax / 1000 ? kMax : seconds * 1000;
}

bool same_generation(std::uint64_t stored, std::int64_t expected) {
  return expected >= 0 && stored == static_cast<std::uint64_t>(expected);
}

bool same_binding(const api_types::InstallationBinding& a,
                  const api_types::InstallationBinding& b) {
  return a.generation == b.generation && a.account == b.account && a.device == b.device &&
         a.registered_device == b.registered_device && a.installation == b.installation;
}

}  // namespace

ExpectedBinding expected_binding_of(const api_types::InstallationBinding& binding) {
  return {binding.account, binding.device, static_cast<std::int64_t>(binding.generation)};
}

base::Result<SharedIssued> select_issued_identity(api_types::Issued issued) {
  if (auto status = quorvan_enrollment::validate_enrollment_binding(issued.binding); !status) {
    return base::fail(status.error());
  }
  if (issued.schema != 1 || all_zero(issued.leaf_sha256) || all_zero(issued.ca_sha256) ||
      all_zero(issued.request) || !(issued.not_before < issued.expires_at)) {
    return base::fail("selected issued identity expired/invalid");
  }
  return std::make_shared<const api_types::Issued>(std::move(issued));
}

base::Result<std::chrono::milliseconds> check_issued_identity_validity(
    const api_types::Issued& selected, const v1_data_plane::TicketClockEstimate& estimate) {
  if (estimate.reference != v1_data_plane::ClockReference::control_plane) {
    return base::fail("control-plane time unavailable");
  }
  v1_data_plane::ValidityVerdict verdict = v1_data_plane::classify_validity_window(
      seconds_to_ms(selected.not_before), seconds_to_ms(selected.expires_at), estimate,
      kIssuedValidityToleranceMs);
  if (const auto* valid = std::get_if<v1_data_plane::ValidWindow>(&verdict)) {
    return valid->remaining;
  }
  return base::fail("selected issued identity expired/invalid (" +
                    std::get<v1_data_plane::ValidityRefusal>(verdict).text() + ")");
}

base::Result<std::chrono::milliseconds> check_issued_identity_selection(
    const api_types::Issued& selected, const ExpectedBinding& expected,
    const v1_data_plane::TicketClockEstimate& estimate) {
  if (selected.binding.account != expected.account || selected.binding.device != expected.device ||
      !same_generation(selected.binding.generation, expected.generation)) {
    return base::fail("selected certificate/account/device/generation mismatch or expiry");
  }
  return check_issued_identity_validity(selected, estimate);
}

bool is_same_or_renewed_issued_identity(const api_types::Issued& selected,
                                        const api_types::Issued& reply) {
  if (reply.schema != selected.schema) return false;
  bool identical =
      reply.not_before == selected.not_before && reply.expires_at == selected.expires_at &&
      same_binding(reply.binding, selected.binding) && reply.request == selected.request &&
      reply.leaf_sha256 == selected.leaf_sha256 && reply.ca_sha256 == selected.ca_sha256 &&
      reply.certificate_pem == selected.certificate_pem;
  if (identical) return true;
  return same_binding(reply.binding, selected.binding) && reply.ca_sha256 == selected.ca_sha256 &&
         !all_zero(reply.leaf_sha256) && reply.leaf_sha256 != selected.leaf_sha256 &&
         reply.not_before >= selected.not_before && !all_zero(reply.request) &&
         reply.not_before < reply.expires_at && reply.expires_at > selected.expires_at;
}

base::Result<IssuedInstallationBinding> issued_installation_binding(
    const api_types::Issued& selected) {
  auto device = base::hex_decode(selected.binding.device);
  QUORVAN_TRY(device);
  if (device->size() != 32) return base::fail("issued device length");
  IssuedInstallationBinding binding;
  binding.installation = selected.binding.installation;
  std::copy(device->begin(), device->end(), binding.device.begin());
  return binding;
}

}  // namespace quorvan::v1_client_service
