#pragma once

// Shaping the acknowledgement that answers a principal: the answer to a status request built
// from the principal's status snapshot, and the finishing every acknowledgement gets just before
// it is written.

#include <chrono>
#include <cstdint>

#include "v1_client_service/principal_request.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::uint32_t kMostRemainingMs = 1000;

// Whole milliseconds of `d`, none below zero, at most `kMostRemainingMs`.
std::uint32_t whole_ms_capped(std::chrono::nanoseconds d);

HostAcknowledgement build_status_acknowledgement(
    const StatusSnapshot& snapshot, std::uint64_t request_id, std::uint64_t selection_revision,
    const Bytes16& epoch,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

void finish_acknowledgement(HostAcknowledgement& ack, std::chrono::system_clock::time_point now =
                                                          std::chrono::system_clock::now());

}  // namespace quorvan::v1_client_service
