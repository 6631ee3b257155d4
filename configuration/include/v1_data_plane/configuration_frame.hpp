#pragma once

// The stored form of verified envelopes: "QV2CFG01", then records of a little-endian 32-bit
// length, the envelope bytes and their SHA-256. The slot files hold frames of one record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "v1_data_plane/approved_configuration.hpp"

namespace quorvan::v1_data_plane {

inline constexpr std::string_view kConfigurationFrameMagic = "QV2CFG01";
inline constexpr std::size_t kHistoryFrameLimit = 67'108'864;
inline constexpr std::uint64_t kHistoryRecordLimit = 1'024;

struct ConfigurationHistory {
  VerifiedConfiguration latest;
  std::uint64_t records = 0;
};

// Issued no more than 300 s ahead of `now` (saturating) and not yet expired.
bool configuration_is_current(const Configuration& configuration, std::uint64_t now);

base::Result<std::string> encode_configuration_frame(std::string_view envelope,
                                                     const Authority& authority, std::uint64_t now);

base::Result<ConfigurationHistory> decode_configuration_history(std::string_view frame,
                                                                const Authority& authority);

base::Result<VerifiedConfiguration> accept_approved_configuration(
    std::string_view envelope, const Authority& authority, std::uint64_t now,
    const VerifiedConfiguration* current);

}  // namespace quorvan::v1_data_plane
