#pragma once

// Counts the UDP worker's dropped datagrams as scope events and, for the drops the worker counts
// against the breaker, stops the scope once one flow has kept failing without a pause for three
// seconds.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/udp_capture.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::size_t kBreakerKeys = 256;
inline constexpr std::chrono::seconds kBreakerPause{2};
inline constexpr std::chrono::seconds kBreakerStreak{3};

struct UdpBreakerStreak {
  UdpInstant streak_start{};
  UdpInstant last_failure{};
};

struct UdpBreaker {
  std::unordered_map<std::uint64_t, UdpBreakerStreak> streaks;
};

// `capture` is null for a datagram without a native record: such a drop is neither posted nor
// counted.
void record_udp_drop(Gen2Scope& scope, UdpBreaker& breaker, const UdpCapture* capture,
                     std::string_view reason, bool breaker_exempt, UdpInstant now);

}  // namespace quorvan::v1_client_service
