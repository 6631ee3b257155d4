#pragma once

// What a program sends the updater service: its name and its user-defined control codes.

#include <cstdint>

#include "quorvan_migration/operations/service_install.hpp"

namespace quorvan::quorvan_update {

// The registration the installer makes names the service.
using migration::kUpdaterServiceName;

// Check now, apply the staged update now, recover the Gen2 route service.
inline constexpr std::uint32_t kCheckNowControl = 128;
inline constexpr std::uint32_t kApplyRequestedControl = 129;
inline constexpr std::uint32_t kRouteRecoveryControl = 130;

}  // namespace quorvan::quorvan_update
