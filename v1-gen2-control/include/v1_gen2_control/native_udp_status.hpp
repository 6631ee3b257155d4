#pragma once

// The driver's UDP status records, paged 16 a page, at most 5 pages, and the one of a scope.

#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "v1_gen2_control/io_error.hpp"

namespace quorvan::v1_gen2_control {

class NativeUdpScope;

// What the service reads of a scope's UDP status record: the reason the driver fenced it.
struct NativeUdpStatusRecord {
  std::uint16_t fence_reason = 0;
};

inline constexpr std::uint32_t kUdpStatusPageRecords = 16;
inline constexpr std::uint32_t kMostUdpStatusPages = 5;

// The status record of `scope` at the driver behind `channel`; none when no page names it.
base::Result<std::optional<NativeUdpStatusRecord>, IoError> query_native_udp_scope_status(
    const NativeUdpScope& channel, std::uint64_t scope);

}  // namespace quorvan::v1_gen2_control
