#pragma once

// Two small rules of the scope's UDP capture worker: a capture read refused while the scope's
// grant is live is retried shortly for a bounded run, and pending datagrams whose capture has
// passed its time bound are dropped, each drop reported.

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <vector>

#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_client_service/udp_capture.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::chrono::milliseconds kCaptureRetryDelay{100};
inline constexpr std::chrono::seconds kCaptureRetryRun{5};

struct UdpReadRetryState {
  std::optional<UdpInstant> first_refusal;
  UdpInstant retry_deadline{};
};

// `error` is the read's failure, or null for a record. Returns the instant to read again at, or
// nothing when the read's result goes to the worker unchanged.
std::optional<UdpInstant> gate_capture_read(UdpReadRetryState& state, UdpInstant now,
                                            const ServiceError* error);

struct PendingDatagram {
  UdpCapture capture;
  std::vector<std::uint8_t> payload;
};

struct PendingQueue {
  std::list<PendingDatagram> items;
  std::uint64_t bytes = 0;
};

using PendingQueueKey = std::array<std::uint8_t, 16>;
using PendingQueues = std::map<PendingQueueKey, PendingQueue>;

void expire_pending_queue(PendingQueue& queue, Gen2Scope& scope, UdpInstant now);
void expire_pending_datagrams(PendingQueues& queues, Gen2Scope& scope, UdpInstant now);

}  // namespace quorvan::v1_client_service
