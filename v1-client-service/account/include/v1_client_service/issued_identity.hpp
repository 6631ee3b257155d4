#pragma once

// Checks applied to the selected issued identity: accepting it, matching it against an account
// session's binding, judging its validity window by the control-plane time, telling a renewal
// apart, and giving the installation binding that session requests carry.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "api_types/pipe/install_bindings.hpp"
#include "base/result.hpp"
#include "v1_data_plane/configuration/ticket_time.hpp"

namespace quorvan::v1_client_service {

// The selected identity is immutable and shared; replacing the selection swaps the pointer.
using SharedIssued = std::shared_ptr<const api_types::Issued>;

// What is read of an account session's own binding.
struct ExpectedBinding {
  std::string account;
  std::string device;
  std::int64_t generation = 0;
};

// The three values read of a session's binding; a generation beyond the signed range reads as
// negative and so never matches.
ExpectedBinding expected_binding_of(const api_types::InstallationBinding& binding);

struct IssuedInstallationBinding {
  std::array<std::uint8_t, 16> installation{};
  std::array<std::uint8_t, 32> device{};
};

// Tolerance on not_before only; the end of validity gets none.
inline constexpr std::uint64_t kIssuedValidityToleranceMs = 30'000;

base::Result<SharedIssued> select_issued_identity(api_types::Issued issued);

// The remaining validity (millisecond resolution), or the refusal.
base::Result<std::chrono::milliseconds> check_issued_identity_selection(
    const api_types::Issued& selected, const ExpectedBinding& expected,
    const v1_data_plane::TicketClockEstimate& estimate);

base::Result<std::chrono::milliseconds> check_issued_identity_validity(
    const api_types::Issued& selected, const v1_data_plane::TicketClockEstimate& estimate);

bool is_same_or_renewed_issued_identity(const api_types::Issued& selected,
                                        const api_types::Issued& reply);

base::Result<IssuedInstallationBinding> issued_installation_binding(
    const api_types::Issued& selected);

}  // namespace quorvan::v1_client_service
