#include "quorvan_enrollment/recovery/native_recovery_channel.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "driver/native_records.hpp"
#include "platform/security/system_random.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

using base::fail;
using migration::Id16;
using Clock = std::chrono::steady_clock;
namespace control = v1_gen2_control;

constexpr std::chrono::milliseconds kExchangeDeadline{10'000};
constexpr std::chrono::nanoseconds kReplyWindow = std::chrono::seconds(5);
constexpr std::chrono::milliseconds kNotReadyPause{10};
constexpr int kMostNotReadyRetries = 500;
constexpr std::uint32_t kSnapshotKind = 0;
constexpr std::uint32_t kDrainKind = 2;
constexpr std::uint32_t kDrainDetail = 15;

IoError redemption() {
  return control::native_redemption_error();
}

IoError nonce_entropy() {
  return {platform::IoErrorKind::other, "native nonce entropy", {}};
}

template <std::size_t N>
bool zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// A new attempt: the dispatcher still runs, the next request id and a fresh nonce.
struct Attempt {
  std::uint64_t request_id = 0;
  Id16 nonce{};
};
enum class AttemptFailure { refused, entropy };

base::Result<Attempt, AttemptFailure> begin_recovery_attempt(NativeRecoveryChannel& channel) {
  if (!channel.device || control::read_native_dispatcher_stopped(*channel.device->dispatcher())) {
    return fail(AttemptFailure::refused);
  }
  if (channel.request_counter == std::numeric_limits<std::uint64_t>::max()) {
    return fail(AttemptFailure::refused);
  }
  Attempt attempt{++channel.request_counter, {}};
  if (!platform::fill_system_random(attempt.nonce).ok() || zero(attempt.nonce)) {
    return fail(AttemptFailure::entropy);
  }
  return attempt;
}

// The reply came within its window from the start of the exchange, and the dispatcher still runs.
bool in_time(const NativeRecoveryChannel& channel, Clock::time_point started) {
  return Clock::now() - started <= kReplyWindow &&
         !control::read_native_dispatcher_stopped(*channel.device->dispatcher());
}

[[noreturn]] void absent(const char* what) {
  std::fprintf(stderr, "actual acknowledged %s\n", what);
  std::abort();
}

}  // namespace

// The records are the driver contract's own: its writer lays them out and its reader reads the
// reply, so the tool and the driver cannot disagree on a field's place.
std::vector<std::uint8_t> build_recovery_snapshot_record(std::uint64_t request_id,
                                                         const Id16& nonce) {
  driver::RecoveryRecord record;
  record.fence = false;
  record.request_id = request_id;
  record.nonce = nonce;
  return driver::encode(record);
}

base::Result<std::vector<std::uint8_t>, IoError> build_recovery_drain_record(
    std::uint64_t request_id, const Id16& nonce, const AcknowledgedSnapshot& snapshot,
    const AcknowledgedBinding& binding) {
  if (zero(nonce) || zero(binding.installation) || zero(binding.subject) ||
      zero(binding.binding_identity) || snapshot.floor >= binding.selection ||
      !snapshot.boot_witness) {
    return fail(redemption());
  }
  driver::RecoveryRecord record;
  record.fence = true;
  record.request_id = request_id;
  record.nonce = nonce;
  record.driver_instance = snapshot.driver_incarnation;
  record.recovery_session = snapshot.owner_claim;
  record.installation = binding.installation;
  record.binding_identity = binding.subject;
  record.binding_digest = binding.binding_identity;
  record.ceiling = binding.selection;
  record.floor = snapshot.floor;
  record.boot_id = snapshot.boot_id;
  record.boot_identity = *snapshot.boot_witness;
  return driver::encode(record);
}

base::Result<AcknowledgedSnapshot, IoError> verify_recovery_reply(
    std::span<const std::uint8_t> in, std::uint64_t request_id, const Id16& nonce,
    const std::optional<AcknowledgedSnapshot>& previous, const AcknowledgedBinding* binding) {
  // The reader also refuses a recovery flag above 1 and a reserved tail that is not zero.
  auto decoded = driver::decode_efr2(in);
  if (!decoded) return fail(redemption());
  const driver::Efr2& r = decoded.value();
  AcknowledgedSnapshot s;
  s.driver_incarnation = r.driver_instance;
  s.owner_claim = r.recovery_session;
  s.boot_id = r.boot_id;
  s.floor = r.floor;
  s.driver_time_ms = r.now_ms;
  s.recovery_flag = r.recovery_flag;
  s.established = r.established;
  s.pending = r.pending;
  s.active_work = r.retired;
  s.boot_witness = r.boot_identity;
  const bool drain = binding != nullptr;
  // The reply answers this request and its nonce, with no fence.
  if (request_id == 0 || r.request_id != request_id || r.fence_state != 0 || zero(nonce) ||
      r.nonce != nonce) {
    return fail(redemption());
  }
  // The recovery flag is a flag, a drain leaves no work behind, and the flag does not flip.
  if (s.recovery_flag > 1) return fail(redemption());
  if (drain && (s.established != 0 || s.pending != 0 || s.active_work != 0)) {
    return fail(redemption());
  }
  if (previous && s.recovery_flag != previous->recovery_flag) return fail(redemption());
  // The driver and the claim are named, apart, on a known boot and clock.
  if (zero(s.driver_incarnation) || zero(s.owner_claim) || s.driver_incarnation == s.owner_claim ||
      s.boot_id == 0 || s.driver_time_ms == 0) {
    return fail(redemption());
  }
  // The boot witness is its own value.
  if (zero(r.boot_identity) || r.boot_identity == s.owner_claim ||
      r.boot_identity == s.driver_incarnation) {
    return fail(redemption());
  }
  // A drain follows a snapshot of the same driver, claim, floor and boot; its clock never runs back.
  if (!previous) {
    if (drain) return fail(redemption());
  } else if (previous->boot_witness != s.boot_witness ||
             previous->driver_incarnation != s.driver_incarnation ||
             previous->owner_claim != s.owner_claim || previous->floor != s.floor ||
             previous->boot_id != s.boot_id || s.driver_time_ms < previous->driver_time_ms) {
    return fail(redemption());
  }
  if (drain) {
    // A drain's reply names the binding it was asked for, below its ceiling.
    if (r.kind != kDrainKind || r.detail != kDrainDetail ||
        r.installation != binding->installation || r.binding_identity != binding->subject ||
        r.binding_digest != binding->binding_identity || r.ceiling != binding->selection ||
        s.floor >= binding->selection || zero(binding->installation) || zero(binding->subject) ||
        zero(binding->binding_identity)) {
      return fail(redemption());
    }
  } else if (r.kind != kSnapshotKind || r.detail != 0 || !zero(r.installation) ||
             !zero(r.binding_identity) || !zero(r.binding_digest) || r.ceiling != 0) {
    // A snapshot's reply carries no binding.
    return fail(redemption());
  }
  return s;
}

base::Result<NativeRecoveryChannel, IoError> open_recovery_channel() {
  auto device = control::open_gen2_device();
  if (!device) return fail(device.error());
  NativeRecoveryChannel channel;
  channel.device = std::move(device.value());
  return channel;
}

base::Result<std::vector<std::uint8_t>, IoError> native_ioctl_exchange(
    control::NativeDispatcher& dispatcher, std::uint32_t code,
    std::span<const std::uint8_t> request, std::uint64_t reply_capacity) {
  auto reply =
      control::native_dispatch(dispatcher, code, request, reply_capacity, 0, kExchangeDeadline);
  if (!reply) return fail(reply.error().to_io_error());
  return std::move(reply.value());
}

base::Result<std::vector<std::uint8_t>, IoError> send_recovery_request(
    control::NativeDispatcher& dispatcher, std::span<const std::uint8_t> request,
    std::uint64_t reply_capacity) {
  auto reply = native_ioctl_exchange(dispatcher, kRecoveryRequestCode, request, reply_capacity);
  if (!reply) {
    if (is_native_retry(reply.error())) return fail(reply.error());
    return fail(redemption());
  }
  return reply;
}

bool is_native_retry(const IoError& error) {
  return error.windows_error == platform::win32::kRetry;
}

base::Result<AcknowledgedSnapshot, IoError> take_recovery_snapshot(NativeRecoveryChannel& channel,
                                                                   base::StopFlag::Receiver& stop) {
  if (channel.binding || !channel.device) return fail(redemption());
  const bool first = channel.request_counter == 0 && !channel.snapshot;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  int retries = 0;
  for (;;) {
    auto attempt = begin_recovery_attempt(channel);
    if (!attempt) return fail(redemption());
    const auto record = build_recovery_snapshot_record(attempt->request_id, attempt->nonce);
    const Clock::time_point started = Clock::now();
    auto reply = native_ioctl_exchange(*channel.device->dispatcher(), kRecoveryRequestCode, record,
                                       kRecoveryReplyBytes);
    if (!reply) {
      // A driver that has just loaded may not take the recovery owner yet: its first request
      // is tried again for a short while.
      const bool not_ready = reply.error().windows_error == platform::win32::kNotReady;
      if (first && not_ready && retries < kMostNotReadyRetries && Clock::now() < deadline) {
        ++retries;
        if (base::stop_seen_within(stop, kNotReadyPause)) return fail(redemption());
        continue;
      }
      return fail(redemption());
    }
    auto verified = verify_recovery_reply(reply.value(), attempt->request_id, attempt->nonce,
                                          channel.snapshot, nullptr);
    if (!verified || !in_time(channel, started)) return fail(redemption());
    channel.snapshot = verified.value();
    return verified;
  }
}

base::Result<void, IoError> record_acknowledged_binding(NativeRecoveryChannel& channel,
                                                        const AcknowledgedBinding& binding) {
  if (!channel.snapshot || zero(binding.installation) || zero(binding.subject) ||
      zero(binding.binding_identity) || channel.snapshot->floor >= binding.selection) {
    return fail(redemption());
  }
  if (channel.binding && !(*channel.binding == binding)) return fail(redemption());
  channel.binding = binding;
  return {};
}

base::Result<void, IoError> request_recovery_drain(NativeRecoveryChannel& channel,
                                                   const RecoveryExchange& exchange) {
  if (!channel.snapshot || !channel.binding || !channel.device) return fail(redemption());
  auto attempt = begin_recovery_attempt(channel);
  if (!attempt) {
    return fail(attempt.error() == AttemptFailure::entropy ? nonce_entropy() : redemption());
  }
  const AcknowledgedSnapshot& snapshot = *channel.snapshot;
  if (!snapshot.boot_witness || zero(*snapshot.boot_witness) ||
      *snapshot.boot_witness == snapshot.driver_incarnation ||
      *snapshot.boot_witness == snapshot.owner_claim) {
    return fail(redemption());
  }
  auto record =
      build_recovery_drain_record(attempt->request_id, attempt->nonce, snapshot, *channel.binding);
  if (!record) return fail(record.error());
  const Clock::time_point started = Clock::now();
  auto reply = exchange(*channel.device->dispatcher(), record.value(), kRecoveryReplyBytes);
  if (!reply) {
    if (is_native_retry(reply.error())) return fail(reply.error());
    return fail(redemption());
  }
  auto verified = verify_recovery_reply(reply.value(), attempt->request_id, attempt->nonce,
                                        channel.snapshot, &*channel.binding);
  if (!verified || !in_time(channel, started)) return fail(redemption());
  channel.snapshot = verified.value();
  return {};
}

base::Result<void, IoError> request_standard_recovery_drain(NativeRecoveryChannel& channel) {
  return request_recovery_drain(channel, send_recovery_request);
}

const AcknowledgedBinding& take_acknowledged_binding(const NativeRecoveryChannel& channel) {
  if (!channel.binding) absent("binding");
  return *channel.binding;
}

const AcknowledgedSnapshot& take_acknowledged_snapshot(const NativeRecoveryChannel& channel) {
  if (!channel.snapshot) absent("snapshot");
  return *channel.snapshot;
}

}  // namespace quorvan::quorvan_enrollment
