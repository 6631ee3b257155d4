#pragma once

// The service's side of a scope's UDP exchange with the driver: each captured datagram is read as
// a record ("EUR1"), checked against the live scope before anything in it is used, given its
// relay target ("EUS"/"EUT") and answered by injection ("EUI"); the grant status ("EGS1") keeps
// the scope's deadline honest. Every request is blocking: run it on the blocking pool.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "driver/native_records.hpp"
#include "v1_gen2_control/io_error.hpp"
#include "v1_gen2_control/native_dispatcher.hpp"
#include "v1_gen2_control/native_scope_opening.hpp"

namespace quorvan::v1_gen2_control {

using UdpClock = std::chrono::steady_clock;

enum class UdpServiceFailure : std::uint8_t {
  ScopeUnavailable = 0,
  LiveReadRefused = 1,
  GrantExpired = 2,
  Request = 3,
  Policy = 4,
  Transport = 5,
  TransportDeadline = 6,
  ReplyAcknowledgement = 7,
  ReplyShape = 8,
  ReplyAuthority = 9,
  CaptureMetadata = 10,
  CaptureChannel = 11,
};
std::string_view udp_service_failure_text(UdpServiceFailure failure);
std::string_view udp_service_failure_name(UdpServiceFailure failure);

// A failure of the UDP service: one of its kinds (then `io` is an error of kind other with the
// kind's text), or a Windows error or the native redemption error as they are.
struct UdpServiceError {
  std::optional<UdpServiceFailure> failure;
  IoError io;

  static UdpServiceError of(UdpServiceFailure failure);
  static UdpServiceError from(IoError io) { return {std::nullopt, std::move(io)}; }
  friend bool operator==(const UdpServiceError&, const UdpServiceError&) = default;
};

// One relay target of a scope: its 64 target bytes, ingress and family as EPT1 carries them, and
// the flow tag the driver stamps on datagrams bound to it.
struct NativeUdpTarget {
  driver::NativeTarget target;
  driver::Id16 flow_tag{};
};

// An opened native scope as the UDP exchange shares it between the reader and the injectors.
class NativeUdpScope {
 public:
  NativeUdpScope(std::shared_ptr<NativeDevice> device, const OpenedNativeScope& opened,
                 driver::Id16 primary_flow_tag, std::vector<NativeUdpTarget> targets);
  NativeUdpScope(const NativeUdpScope&) = delete;
  NativeUdpScope& operator=(const NativeUdpScope&) = delete;

  const std::shared_ptr<NativeDevice>& device() const { return device_; }
  const driver::Epw1& policy() const { return policy_; }  // the primary target's window
  const driver::Id16& primary_flow_tag() const { return primary_flow_tag_; }
  const std::vector<NativeUdpTarget>& targets() const { return targets_; }
  const std::shared_ptr<const NativeEpochToken>& epoch() const { return epoch_; }

  // Not closed, not released, the dispatcher running, the same opening, the deadline ahead.
  bool live(UdpClock::time_point now) const;
  UdpClock::time_point deadline() const;
  // Keeps the earlier of the current deadline and `candidate`.
  void shorten_deadline(UdpClock::time_point candidate);
  // The scope's grant was renewed by its owner: the exchange's grant takes the renewal's deadline
  // and sequence, or it would end with the first grant. A closed exchange stays closed.
  void follow_renewal(UdpClock::time_point deadline, std::uint64_t sequence);
  // "EGS1" under the scope's lock; a failed refresh closes the scope.
  base::Result<NativeScopeGrantStatus, IoError> refresh();
  // Ends the scope here; a retry pause in progress ends at once.
  void close();
  // Waits up to `pause` unless the scope is closed; true when it was closed.
  bool closed_within(std::chrono::milliseconds pause);

 private:
  std::shared_ptr<NativeDevice> device_;
  std::shared_ptr<const NativeEpochToken> epoch_;
  driver::Epw1 policy_;
  driver::Id16 primary_flow_tag_{};
  std::vector<NativeUdpTarget> targets_;
  mutable std::mutex mutex_;
  std::condition_variable closed_;
  NativeScopeGrant grant_;
};

// A captured datagram's header as read, with the opening it was read under and its own deadline.
struct CapturedUdpRecord {
  driver::Bytes header;  // 256 or 288 bytes
  std::shared_ptr<const NativeEpochToken> epoch;
  UdpClock::time_point deadline{};
};

// What the checks compare a captured record with, taken from the live scope.
struct UdpScopeView {
  std::uint64_t request_id = 0;
  driver::Id16 driver{};
  driver::Id16 service{};
  std::uint64_t scope = 0;
  std::array<std::uint64_t, 6> policy_words{};
  // The scope policy's application digest, which the driver writes at bytes 160..191.
  std::array<std::uint8_t, 32> application{};
  std::vector<driver::Id16> target_tags;
  driver::Id16 primary_tag{};
  std::uint32_t compartment = 0;
  std::uint8_t family = 0;
};
base::Result<UdpScopeView, UdpServiceError> udp_scope_view(const NativeUdpScope& scope,
                                                           std::uint64_t request_id);
// The checks of a captured record (shape, authority, metadata), the first failing kind.
std::optional<UdpServiceFailure> check_captured_record(driver::ByteView answer,
                                                       const UdpScopeView& view);

// The flow tag (bytes 200..215); none for a buffer shorter than a header.
std::optional<driver::Id16> native_record_tag16(driver::ByteView record);
bool record_in_selectable_state(driver::ByteView record);
base::Result<void, UdpServiceError> revalidate_captured_record(const NativeUdpScope& scope,
                                                               const CapturedUdpRecord& record);

// The instant a remaining time of `remaining_ms` gives from `start`, never later than the scope's
// `current` deadline (none: the zero instant); none when the rules refuse it.
std::optional<UdpClock::time_point> deadline_from_remaining(std::uint32_t remaining_ms,
                                                            UdpClock::time_point start,
                                                            UdpClock::time_point current,
                                                            UdpClock::time_point now);

// The policy windows a relay target is named to the driver with: the primary target's window and
// the given target's (the primary's with the target's key, source, binding and ingress), with the
// scope's service and its grant deadline.
struct TargetPolicyWindows {
  driver::Epw1 primary;
  driver::Epw1 target;
  driver::Id16 service{};
  UdpClock::time_point grant_deadline{};
};
// The native redemption error while the scope is not live, or for a target that is not one of
// its targets (not its primary target when it has no list).
base::Result<TargetPolicyWindows, IoError> target_policy_windows(
    const NativeUdpScope& scope, const driver::NativeTarget& target);

struct UdpReadOutcome {
  enum class Kind { datagram, empty, status_4097, status_4098, skipped };
  Kind kind = Kind::empty;
  CapturedUdpRecord record;  // datagram only
  driver::Bytes payload;
};
// One read, then the busy (170: three more after 5 ms pauses) and refused (5: a grant refresh and
// one more read, twice) rules around it.
base::Result<UdpReadOutcome, UdpServiceError> read_captured_datagram(NativeUdpScope& scope,
                                                                     bool accept_status);

struct UdpSelectOutcome {
  enum class Kind { selected, busy, status_4097 };
  Kind kind = Kind::selected;
  CapturedUdpRecord record;  // selected only
};
base::Result<UdpSelectOutcome, UdpServiceError> select_target(NativeUdpScope& scope,
                                                              const CapturedUdpRecord& record,
                                                              std::uint32_t target_index,
                                                              bool accept_status);

enum class UdpInjectOutcome { status_0, status_4097, refused };
base::Result<UdpInjectOutcome, UdpServiceError> inject_datagram(NativeUdpScope& scope,
                                                                const CapturedUdpRecord& record,
                                                                driver::ByteView payload);

struct UdpGrantRefresh {
  std::uint64_t scope_token = 0;
  std::uint64_t policy = 0;
  std::uint64_t sequence = 0;
  UdpClock::time_point deadline{};
};
base::Result<UdpGrantRefresh, UdpServiceError> refresh_udp_grant(NativeUdpScope& scope);
base::Result<UdpClock::time_point, UdpServiceError> udp_grant_deadline(const NativeUdpScope& scope);

}  // namespace quorvan::v1_gen2_control
