#pragma once

// The checks of a GAI1 admission request before any action runs: the 192-byte header that names
// a selection (its binding), the select request's policy (application id blob and the user's
// security descriptor, each matching its digest), and the one descriptor form a selection may
// carry: a self-relative descriptor granting one individual account.

#include <cstdint>

#include "admission_state.hpp"
#include "base/result.hpp"
#include "driver/admission_records.hpp"

namespace quorvan::driver::admission {

inline constexpr std::size_t kIndividualSdBytes = 64;
inline constexpr std::uint32_t kMostAppBytes = 4096;
inline constexpr std::uint32_t kMostSdBytes = 4096;

// Actions of a GAI1 request.
enum Action : std::uint32_t {
  kSelect = 1,
  kRoute = 2,
  kLeaseDirect = 3,
  kRevoke = 4,
  kStatus = 5,
  kUnselect = 6,
  kRetirement = 7,
  kInstallationPolicy = 8,
  kUnloadStatus = 9,
  kRefusals = 10,
};

// The header check; the binding it names.
base::Result<Binding> request_binding(ByteView request);
// The header check and the select request's policy.
base::Result<Binding> request_policy(ByteView request);
bool individual_sd(ByteView descriptor);

}  // namespace quorvan::driver::admission
