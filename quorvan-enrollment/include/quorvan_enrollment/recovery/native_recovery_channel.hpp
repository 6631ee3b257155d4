#pragma once

// The recovery tool's conversation with the driver over its recovery request (device function
// 0x84F, sent by no other program): snapshots of the driver's state, the binding of the
// conversation to the removal being drained, and drain requests repeated while the driver asks
// for a retry. Every reply is checked field by field against what was asked and what the
// previous reply said; the last accepted one is the channel's snapshot. One thread uses a
// channel at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "quorvan_migration/removal/removal_start.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"

namespace quorvan::quorvan_enrollment {

using migration::AcknowledgedBinding;
using migration::AcknowledgedSnapshot;
using v1_gen2_control::IoError;

inline constexpr std::uint32_t kRecoveryRequestCode = 0x12E13C;
inline constexpr std::size_t kRecoverySnapshotRequestBytes = 32;
inline constexpr std::size_t kRecoveryDrainRequestBytes = 192;
inline constexpr std::size_t kRecoveryReplyBytes = 208;

struct NativeRecoveryChannel {
  std::optional<AcknowledgedBinding> binding;    // recorded once, never changed afterwards
  std::optional<AcknowledgedSnapshot> snapshot;  // the last accepted reply
  std::shared_ptr<v1_gen2_control::NativeDevice> device;
  std::uint64_t request_counter = 0;  // the last attempt's request id
  std::uint8_t record_version = 2;
};

// One exchange of a recovery request: the reply bytes, or the I/O error.
using RecoveryExchange = std::function<base::Result<std::vector<std::uint8_t>, IoError>(
    v1_gen2_control::NativeDispatcher&, std::span<const std::uint8_t>, std::uint64_t)>;

// Opens "\\.\QuorvanWfpV1Gen2"; the Windows error of a refused opening is returned as is.
base::Result<NativeRecoveryChannel, IoError> open_recovery_channel();

// A snapshot of the driver's state, also kept as the channel's snapshot. The first request of a
// channel is repeated every 10 ms while the driver is not ready yet (at most 500 retries within
// 5 s), until `stop`. Refused once the binding is recorded. Every failure is
// native_redemption_error.
base::Result<AcknowledgedSnapshot, IoError> take_recovery_snapshot(NativeRecoveryChannel& channel,
                                                                   base::StopFlag::Receiver& stop);

// Binds the conversation to the removal: needs a snapshot, non-zero identity, installation and
// subject and a selection above the snapshot's floor; the same binding again changes nothing, a
// different one is refused. Sends nothing.
base::Result<void, IoError> record_acknowledged_binding(NativeRecoveryChannel& channel,
                                                        const AcknowledgedBinding& binding);

// One drain request through `exchange`; the accepted reply becomes the channel's snapshot. The
// driver's retry answer (Windows error 1237) is returned unchanged, a nonce failure as "native
// nonce entropy", everything else as native_redemption_error.
base::Result<void, IoError> request_recovery_drain(NativeRecoveryChannel& channel,
                                                   const RecoveryExchange& exchange);
base::Result<void, IoError> request_standard_recovery_drain(NativeRecoveryChannel& channel);

// The recovery request through the dispatcher: error 1237 unchanged, any other failure
// native_redemption_error.
base::Result<std::vector<std::uint8_t>, IoError> send_recovery_request(
    v1_gen2_control::NativeDispatcher& dispatcher, std::span<const std::uint8_t> request,
    std::uint64_t reply_capacity);
// One device I/O control request with the 10-second deadline.
base::Result<std::vector<std::uint8_t>, IoError> native_ioctl_exchange(
    v1_gen2_control::NativeDispatcher& dispatcher, std::uint32_t code,
    std::span<const std::uint8_t> request, std::uint64_t reply_capacity);

bool is_native_retry(const IoError& error);

// The recorded binding and the current snapshot; asking for an absent one stops the process.
const AcknowledgedBinding& take_acknowledged_binding(const NativeRecoveryChannel& channel);
const AcknowledgedSnapshot& take_acknowledged_snapshot(const NativeRecoveryChannel& channel);

// The records and the reply check, as the exchanges use them.
std::vector<std::uint8_t> build_recovery_snapshot_record(std::uint64_t request_id,
                                                         const migration::Id16& nonce);
base::Result<std::vector<std::uint8_t>, IoError> build_recovery_drain_record(
    std::uint64_t request_id, const migration::Id16& nonce, const AcknowledgedSnapshot& snapshot,
    const AcknowledgedBinding& binding);
base::Result<AcknowledgedSnapshot, IoError> verify_recovery_reply(
    std::span<const std::uint8_t> reply, std::uint64_t request_id, const migration::Id16& nonce,
    const std::optional<AcknowledgedSnapshot>& previous, const AcknowledgedBinding* binding);

}  // namespace quorvan::quorvan_enrollment
