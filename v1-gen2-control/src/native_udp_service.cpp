#include "v1_gen2_control/native_udp_service.hpp"

#include <algorithm>
#include <cstring>

#include "driver/native_codes.hpp"
#include "driver/udp_records.hpp"
#include "platform/model/device_channel.hpp"

namespace quorvan::v1_gen2_control {

namespace {

using namespace std::chrono_literals;
using namespace driver::udp_at;
using Failure = UdpServiceFailure;

constexpr std::chrono::milliseconds kRequestTimeout{10'000};
constexpr auto kBusyPause = 5ms;
constexpr int kBusyRetries = 3;
constexpr auto kRemainingMargin = 100ms;
constexpr auto kRemainingAge = 5s;
constexpr std::uint32_t kStatusGone = driver::kUdpNoReturnBinding;  // 4097
constexpr std::uint32_t kStatusFull = driver::kUdpNoReplySlot;      // 4098

template <class T>
T load(driver::ByteView b, std::size_t at) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    v |= static_cast<T>(static_cast<T>(b[at + i]) << (8 * i));
  return v;
}
template <class T>
void store(driver::Bytes& b, std::size_t at, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
template <std::size_t N>
std::array<std::uint8_t, N> take(driver::ByteView b, std::size_t at) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), N, out.begin());
  return out;
}
bool zero(driver::ByteView b, std::size_t from, std::size_t to) {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from),
                     b.begin() + static_cast<std::ptrdiff_t>(to),
                     [](std::uint8_t x) { return x == 0; });
}
template <std::size_t N>
bool zero(const std::array<std::uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](std::uint8_t x) { return x == 0; });
}

bool magic_is(driver::ByteView b, std::string_view prefix) {
  return b.size() >= 4 && std::equal(prefix.begin(), prefix.end(), b.begin());
}
// The digit of an "EUx" magic, 0 when it is none of 1, 2, 3.
char variant_digit(driver::ByteView b) {
  if (b.size() < 4) return 0;
  const char d = static_cast<char>(b[3]);
  return d >= '1' && d <= '3' ? d : 0;
}
std::size_t header_for(char digit) {
  return digit == '1' ? driver::kUdpHeaderV4 : driver::kUdpHeaderV6;
}

driver::Address ipv4_mapped(driver::ByteView b, std::size_t at) {
  driver::Address out{};
  out[10] = 0xFF;
  out[11] = 0xFF;
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), 4, out.begin() + 12);
  return out;
}

std::optional<Failure> check_shape(driver::ByteView b, std::uint8_t family) {
  if (family != 4 && family != 6) return Failure::ReplyShape;
  const char digit = magic_is(b, "EUD") ? variant_digit(b) : 0;
  if (digit == 0 || (family == 6) != (digit == '2')) return Failure::ReplyShape;
  const std::size_t header = header_for(digit);
  if (b.size() < header || b.size() > header + driver::kUdpMostPayload) return Failure::ReplyShape;
  if (load<std::uint16_t>(b, kVariant) != static_cast<std::uint16_t>(digit - '0') ||
      load<std::uint16_t>(b, kHeaderLength) != header ||
      load<std::uint32_t>(b, kTotalLength) != b.size() || !zero(b, 12, kRecordId) ||
      !zero(b, kRemaining + 4, kExit) || load<std::uint32_t>(b, kPayloadLength) != b.size() - header) {
    return Failure::ReplyShape;
  }
  const std::uint32_t marker = load<std::uint32_t>(b, kFamily);
  const std::uint32_t dual_stack = 0x00010604;  // the bytes 04 06 01 00
  if ((digit == '1' && marker != 4) || (digit == '2' && marker != 6) ||
      (digit == '3' && marker != dual_stack)) {
    return Failure::ReplyShape;
  }
  if (digit == '2' && !zero(b, kLocal4, kPayloadLength)) return Failure::ReplyShape;
  return std::nullopt;
}

// The header of a record whose shape has been checked, read through the shared layout.
driver::UdpHeader header_of(driver::ByteView b) {
  return driver::read_udp_header(b, static_cast<std::uint16_t>(variant_digit(b) - '0'));
}

std::optional<Failure> check_authority(driver::ByteView b, const UdpScopeView& v) {
  if (v.request_id == 0 || zero(v.driver) || zero(v.service) || v.scope == 0 ||
      zero(v.application)) {
    return Failure::ReplyAuthority;
  }
  const driver::UdpHeader h = header_of(b);
  if (h.record_id != v.request_id || h.driver != v.driver || h.service != v.service ||
      v.driver == v.service || h.scope != v.scope || h.application != v.application ||
      h.compartment != v.compartment) {
    return Failure::ReplyAuthority;
  }
  // The six policy words: the policy, then its values in header order.
  if (h.policy != v.policy_words[0] ||
      !std::equal(h.policy_values.begin(), h.policy_values.end(), v.policy_words.begin() + 1)) {
    return Failure::ReplyAuthority;
  }
  const auto& tag = h.physical_exit;
  const auto state = h.target_flags;
  const auto index = h.target_index;
  const bool consistent = (state == driver::kUdpNoTargets && v.target_tags.empty() && index == 0 &&
                           tag == v.primary_tag) ||
                          (state == driver::kUdpTargetsUnbound && !v.target_tags.empty() &&
                           index == 0 && tag == v.primary_tag) ||
                          (state == driver::kUdpTargetBound && index < v.target_tags.size() &&
                           tag == v.target_tags[index]);
  return consistent ? std::nullopt : std::optional(Failure::ReplyAuthority);
}

std::optional<Failure> check_metadata(driver::ByteView b) {
  const driver::UdpHeader h = header_of(b);
  if (h.remaining_ms < 1 || h.remaining_ms > driver::kUdpMostRemainingMs) {
    return Failure::CaptureMetadata;
  }
  const std::uint64_t flow_values[] = {h.endpoint,     h.endpoint_sequence, h.flow,
                                       h.flow_context, h.capture_sequence,  h.flow_context_copy};
  if (std::find(std::begin(flow_values), std::end(flow_values), 0u) != std::end(flow_values) ||
      h.flow_context != h.flow_context_copy) {
    return Failure::CaptureMetadata;
  }
  if (h.local_port == 0 || h.remote_port == 0) return Failure::CaptureMetadata;
  const char digit = variant_digit(b);
  if (digit == '2') {
    const auto& a = h.local;
    const bool mapped = zero(b, kLocal6, kLocal6 + 10) && a[10] == 0xFF && a[11] == 0xFF;
    if (zero(a) || a[0] == 0xFF || mapped || !driver::is_public_address(6, h.remote)) {
      return Failure::CaptureMetadata;
    }
    return std::nullopt;
  }
  if (h.local[0] < 1 || h.local[0] > 223 || !driver::is_public_address(4, h.remote)) {
    return Failure::CaptureMetadata;
  }
  if (digit == '3') {
    // The dual-stack socket's own view of the two addresses, each IPv4-mapped.
    const auto a6 = take<16>(b, kLocal6);
    if ((!zero(a6) && a6 != ipv4_mapped(b, kLocal4)) ||
        take<16>(b, kRemote6) != ipv4_mapped(b, kRemote4)) {
      return Failure::CaptureMetadata;
    }
  }
  return std::nullopt;
}

// A 32-byte "EUA1" answering `request_id`: its code, or none when it is malformed.
std::optional<std::uint32_t> udp_status(driver::ByteView b, std::uint64_t request_id) {
  if (b.size() != driver::kUdpAnswerBytes || !magic_is(b, "EUA1") ||
      load<std::uint16_t>(b, 4) != 1 || load<std::uint16_t>(b, 6) != driver::kUdpAnswerBytes ||
      load<std::uint64_t>(b, 8) != request_id || !zero(b, 20, 32)) {
    return std::nullopt;
  }
  return load<std::uint32_t>(b, 16);
}

bool is_status_answer(driver::ByteView b) {
  return b.size() == driver::kUdpAnswerBytes && magic_is(b, "EUA1");
}

// The read's own expiry: the grant's deadline passed, or the scope ended otherwise.
UdpServiceError unavailable(const NativeUdpScope& scope, UdpClock::time_point now) {
  return UdpServiceError::of(scope.deadline() <= now ? Failure::GrantExpired
                                                     : Failure::ScopeUnavailable);
}

bool windows_error_is(const UdpServiceError& e, std::uint32_t code) {
  return !e.failure && e.io.windows_error == code;
}

base::Result<UdpReadOutcome, UdpServiceError> read_once(NativeUdpScope& scope, bool accept_status) {
  using Kind = UdpReadOutcome::Kind;
  const auto before = UdpClock::now();
  if (!scope.live(before)) return base::fail(unavailable(scope, before));
  auto id = next_native_request_id(*scope.device());
  if (!id) return base::fail(UdpServiceError::of(Failure::Request));
  const auto start = UdpClock::now();
  const auto request = driver::encode(driver::UdpRead{*id, scope.policy().scope});
  auto reply = native_dispatch(*scope.device()->dispatcher(),
                               driver::native_code(driver::function::kUdpRead), request,
                               driver::kUdpMostRecord, kUdpReserve, kRequestTimeout);
  if (!reply) {
    const auto now = UdpClock::now();
    const auto& e = reply.error();
    using D = NativeDispatchError::Kind;
    if (e.kind == D::limit) {
      if (scope.live(now)) return UdpReadOutcome{};
      return base::fail(unavailable(scope, now));
    }
    if (e.kind == D::io && e.io.windows_error == platform::device_error::kNoMoreItems) {
      if (scope.live(now)) return UdpReadOutcome{};
      return base::fail(unavailable(scope, now));
    }
    if (e.kind == D::io && e.io.windows_error) return base::fail(UdpServiceError::from(e.io));
    return base::fail(UdpServiceError::of(e.kind == D::deadline ? Failure::TransportDeadline
                                                                : Failure::Transport));
  }
  const driver::ByteView answer(*reply);
  if (answer.size() < 8) return base::fail(UdpServiceError::of(Failure::ReplyShape));
  if (accept_status && is_status_answer(answer)) {
    const auto code = udp_status(answer, *id);
    if (code == kStatusGone) return UdpReadOutcome{Kind::status_4097, {}, {}};
    if (code == kStatusFull) return UdpReadOutcome{Kind::status_4098, {}, {}};
    return base::fail(UdpServiceError::of(Failure::ReplyAcknowledgement));
  }
  auto view = udp_scope_view(scope, *id);
  if (!view) return base::fail(std::move(view).error());
  if (auto failure = check_captured_record(answer, *view)) {
    if (*failure == Failure::CaptureMetadata) return UdpReadOutcome{Kind::skipped, {}, {}};
    return base::fail(UdpServiceError::of(*failure));
  }
  const auto now = UdpClock::now();
  const auto deadline =
      deadline_from_remaining(load<std::uint32_t>(answer, kRemaining), start, scope.deadline(), now);
  if (!deadline) return UdpReadOutcome{};
  scope.shorten_deadline(*deadline);
  const std::size_t header = header_for(variant_digit(answer));
  UdpReadOutcome out{Kind::datagram, {}, {}};
  out.record.header.assign(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(header));
  out.record.epoch = scope.epoch();
  out.record.deadline = *deadline;
  out.payload.assign(answer.begin() + static_cast<std::ptrdiff_t>(header), answer.end());
  return out;
}

base::Result<UdpReadOutcome, UdpServiceError> read_while_busy(NativeUdpScope& scope,
                                                              bool accept_status) {
  auto read = read_once(scope, accept_status);
  for (int retry = 0; retry < kBusyRetries; ++retry) {
    if (read || !windows_error_is(read.error(), platform::device_error::kBusy)) break;
    if (scope.closed_within(kBusyPause)) break;
    read = read_once(scope, accept_status);
  }
  return read;
}

// The grant refresh of a refused read: its error, or the refreshed deadline that has passed.
std::optional<UdpServiceError> refresh_after_refusal(NativeUdpScope& scope) {
  auto refreshed = refresh_udp_grant(scope);
  if (!refreshed) return std::move(refreshed).error();
  if (refreshed->deadline <= UdpClock::now()) {
    return UdpServiceError::from(native_redemption_error());
  }
  return std::nullopt;
}

}  // namespace

std::string_view udp_service_failure_text(UdpServiceFailure failure) {
  switch (failure) {
    case Failure::ScopeUnavailable:
      return "scope_unavailable";
    case Failure::LiveReadRefused:
      return "read_refused_with_live_grant";
    case Failure::GrantExpired:
      return "grant_expired";
    case Failure::Request:
      return "read_request";
    case Failure::Policy:
      return "read_policy";
    case Failure::Transport:
      return "read_transport";
    case Failure::TransportDeadline:
      return "read_transport_deadline";
    case Failure::ReplyAcknowledgement:
      return "reply_acknowledgement";
    case Failure::ReplyShape:
      return "reply_shape";
    case Failure::ReplyAuthority:
      return "reply_authority";
    case Failure::CaptureMetadata:
      return "capture_metadata";
    case Failure::CaptureChannel:
      return "capture_channel";
  }
  return "scope_unavailable";
}

std::string_view udp_service_failure_name(UdpServiceFailure failure) {
  switch (failure) {
    case Failure::ScopeUnavailable:
      return "ScopeUnavailable";
    case Failure::LiveReadRefused:
      return "LiveReadRefused";
    case Failure::GrantExpired:
      return "GrantExpired";
    case Failure::Request:
      return "Request";
    case Failure::Policy:
      return "Policy";
    case Failure::Transport:
      return "Transport";
    case Failure::TransportDeadline:
      return "TransportDeadline";
    case Failure::ReplyAcknowledgement:
      return "ReplyAcknowledgement";
    case Failure::ReplyShape:
      return "ReplyShape";
    case Failure::ReplyAuthority:
      return "ReplyAuthority";
    case Failure::CaptureMetadata:
      return "CaptureMetadata";
    case Failure::CaptureChannel:
      return "CaptureChannel";
  }
  return "ScopeUnavailable";
}

UdpServiceError UdpServiceError::of(UdpServiceFailure failure) {
  return {failure, IoError{IoErrorKind::other, std::string(udp_service_failure_text(failure)), {}}};
}

NativeUdpScope::NativeUdpScope(std::shared_ptr<NativeDevice> device,
                               const OpenedNativeScope& opened, driver::Id16 primary_flow_tag,
                               std::vector<NativeUdpTarget> targets)
    : device_(std::move(device)),
      epoch_(device_ ? device_->epoch() : nullptr),
      policy_(opened.policy),
      primary_flow_tag_(primary_flow_tag),
      targets_(std::move(targets)),
      grant_(native_scope_grant(opened.policy.scope, opened)) {}

bool NativeUdpScope::live(UdpClock::time_point now) const {
  if (!device_ || !device_->dispatcher() || device_->epoch() != epoch_ ||
      read_native_dispatcher_stopped(*device_->dispatcher())) {
    return false;
  }
  std::lock_guard lock(mutex_);
  return !grant_.closed && !grant_.released && grant_.deadline > now;
}

UdpClock::time_point NativeUdpScope::deadline() const {
  std::lock_guard lock(mutex_);
  return grant_.deadline;
}

void NativeUdpScope::shorten_deadline(UdpClock::time_point candidate) {
  std::lock_guard lock(mutex_);
  grant_.deadline = std::min(grant_.deadline, candidate);
}

void NativeUdpScope::follow_renewal(UdpClock::time_point deadline, std::uint64_t sequence) {
  std::lock_guard lock(mutex_);
  if (grant_.closed || grant_.released || sequence <= grant_.sequence) return;
  grant_.deadline = deadline;
  grant_.sequence = sequence;
}

base::Result<NativeScopeGrantStatus, IoError> NativeUdpScope::refresh() {
  std::lock_guard lock(mutex_);
  return query_native_scope_grant_status(device_, grant_);
}

void NativeUdpScope::close() {
  {
    std::lock_guard lock(mutex_);
    grant_.closed = true;
  }
  closed_.notify_all();
}

bool NativeUdpScope::closed_within(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  return closed_.wait_for(lock, pause, [&] { return grant_.closed; });
}

base::Result<UdpScopeView, UdpServiceError> udp_scope_view(const NativeUdpScope& scope,
                                                           std::uint64_t request_id) {
  const auto& device = scope.device();
  if (!device || !device->registration) {
    return base::fail(UdpServiceError::of(Failure::ScopeUnavailable));
  }
  const auto& w = scope.policy();
  UdpScopeView view;
  view.request_id = request_id;
  view.driver = device->registration->binding_a;
  view.service = device->registration->binding_b;
  view.scope = w.scope;
  view.policy_words = {w.policy,         w.policy_value_2, w.policy_value_4,
                       w.policy_value_5, w.session_value,  w.listener};
  view.application = w.app;
  for (const auto& t : scope.targets()) view.target_tags.push_back(t.flow_tag);
  view.primary_tag = scope.primary_flow_tag();
  view.compartment = w.listening_compartment;
  view.family = w.listening_family;
  return view;
}

std::optional<UdpServiceFailure> check_captured_record(driver::ByteView answer,
                                                       const UdpScopeView& view) {
  if (auto shape = check_shape(answer, view.family)) return shape;
  if (auto authority = check_authority(answer, view)) return authority;
  return check_metadata(answer);
}

std::optional<driver::Id16> native_record_tag16(driver::ByteView record) {
  if (record.size() < driver::kUdpHeaderV4) return std::nullopt;
  return take<16>(record, kExit);
}

bool record_in_selectable_state(driver::ByteView record) {
  if (record.size() < driver::kUdpHeaderV4) return false;
  const auto state = load<std::uint32_t>(record, kTargetFlags);
  return state == driver::kUdpNoTargets || state == driver::kUdpTargetBound;
}

base::Result<void, UdpServiceError> revalidate_captured_record(const NativeUdpScope& scope,
                                                               const CapturedUdpRecord& record) {
  if (!record.epoch || record.epoch != scope.epoch()) {
    return base::fail(UdpServiceError::of(Failure::CaptureChannel));
  }
  const driver::ByteView held(record.header);
  const char digit = magic_is(held, "EUD") ? variant_digit(held) : 0;
  if (digit == 0 || held.size() != header_for(digit)) {
    return base::fail(UdpServiceError::of(Failure::ReplyShape));
  }
  driver::Bytes copy = record.header;
  store<std::uint32_t>(copy, kTotalLength, static_cast<std::uint32_t>(copy.size()));
  store<std::uint32_t>(copy, kPayloadLength, 0);
  auto view = udp_scope_view(scope, load<std::uint64_t>(held, kRecordId));
  if (!view) return base::fail(std::move(view).error());
  if (auto failure = check_captured_record(copy, *view)) {
    return base::fail(UdpServiceError::of(*failure));
  }
  return {};
}

std::optional<UdpClock::time_point> deadline_from_remaining(std::uint32_t remaining_ms,
                                                            UdpClock::time_point start,
                                                            UdpClock::time_point current,
                                                            UdpClock::time_point now) {
  const std::chrono::milliseconds remaining(remaining_ms);
  if (remaining < kRemainingMargin || now - start > kRemainingAge) return std::nullopt;
  // A driver that reports more time than the scope holds leaves the scope's own deadline: the
  // earlier of the two counts. Giving none there dropped every record read or selected after an
  // earlier record had shortened the scope to its own remaining time.
  auto deadline = start + remaining - kRemainingMargin;
  if (current != UdpClock::time_point{}) deadline = std::min(deadline, current);
  if (deadline <= now) return std::nullopt;
  return deadline;
}

base::Result<UdpReadOutcome, UdpServiceError> read_captured_datagram(NativeUdpScope& scope,
                                                                     bool accept_status) {
  auto read = read_while_busy(scope, accept_status);
  if (read || !windows_error_is(read.error(), platform::device_error::kAccessDenied)) return read;
  if (auto refused = refresh_after_refusal(scope)) return base::fail(std::move(*refused));
  read = read_while_busy(scope, accept_status);
  if (read || !windows_error_is(read.error(), platform::device_error::kAccessDenied)) return read;
  if (auto refused = refresh_after_refusal(scope)) return base::fail(std::move(*refused));
  return base::fail(UdpServiceError::of(Failure::LiveReadRefused));
}

namespace {

driver::Epw1 window_of(const driver::Epw1& primary, const driver::NativeTarget& target) {
  driver::Epw1 window = primary;
  window.target_key = target.key;
  window.target_address = target.address;
  window.target_binding = target.binding;
  window.ingress_address = target.ingress_address;
  window.ingress_port = target.ingress_port;
  return window;
}

bool names_primary(const driver::Epw1& primary, const driver::NativeTarget& target) {
  return primary.target_key == target.key && primary.target_address == target.address &&
         primary.target_binding == target.binding &&
         primary.ingress_address == target.ingress_address &&
         primary.ingress_port == target.ingress_port;
}

}  // namespace

base::Result<TargetPolicyWindows, IoError> target_policy_windows(
    const NativeUdpScope& scope, const driver::NativeTarget& target) {
  if (!scope.live(UdpClock::now())) return base::fail(native_redemption_error());
  const auto& primary = scope.policy();
  const auto& targets = scope.targets();
  const bool listed =
      targets.empty() ? names_primary(primary, target)
                      : std::any_of(targets.begin(), targets.end(),
                                    [&](const NativeUdpTarget& t) { return t.target == target; });
  if (!listed) return base::fail(native_redemption_error());
  return TargetPolicyWindows{primary, window_of(primary, target), primary.service,
                             scope.deadline()};
}

base::Result<UdpSelectOutcome, UdpServiceError> select_target(NativeUdpScope& scope,
                                                              const CapturedUdpRecord& record,
                                                              std::uint32_t target_index,
                                                              bool accept_status) {
  using Kind = UdpSelectOutcome::Kind;
  const auto redemption = [] {
    return base::fail(UdpServiceError::from(native_redemption_error()));
  };
  auto held = revalidate_captured_record(scope, record);
  if (!held) return base::fail(std::move(held).error());
  if (target_index >= scope.targets().size()) return redemption();
  if (record.deadline <= UdpClock::now()) return UdpSelectOutcome{Kind::status_4097, {}};
  const driver::ByteView sent_header(record.header);
  const auto state = load<std::uint32_t>(sent_header, kTargetFlags);
  if (state == driver::kUdpTargetBound) {
    if (load<std::uint32_t>(sent_header, kTargetIndex) != target_index) return redemption();
    return UdpSelectOutcome{Kind::selected, record};
  }
  if (state != driver::kUdpTargetsUnbound) return redemption();

  auto id = next_native_request_id(*scope.device());
  if (!id) return base::fail(UdpServiceError::from(std::move(id).error()));
  const char digit = variant_digit(sent_header);
  driver::Bytes request = record.header;
  request[2] = 'S';
  store<std::uint32_t>(request, kTotalLength,
                       static_cast<std::uint32_t>(request.size() + driver::kUdpSelectionBytes));
  store<std::uint64_t>(request, kRecordId, *id);
  store<std::uint32_t>(request, kPayloadLength, 0);
  request.resize(request.size() + driver::kUdpSelectionBytes, 0);
  store<std::uint32_t>(request, record.header.size(), target_index);
  const auto start = UdpClock::now();
  auto reply = native_dispatch(*scope.device()->dispatcher(),
                               driver::native_code(driver::function::kUdpTargets), request,
                               request.size(), kUdpReserve, kRequestTimeout);
  if (!reply) {
    if (reply.error().kind == NativeDispatchError::Kind::limit) {
      if (scope.live(UdpClock::now())) return UdpSelectOutcome{Kind::busy, {}};
      return redemption();
    }
    return base::fail(UdpServiceError::from(reply.error().to_io_error()));
  }
  driver::Bytes answer = std::move(reply).value();
  if (accept_status && is_status_answer(answer)) {
    if (udp_status(answer, *id) == kStatusGone) return UdpSelectOutcome{Kind::status_4097, {}};
    return redemption();
  }
  if (answer.size() != record.header.size() || !magic_is(answer, "EUT") ||
      static_cast<char>(answer[3]) != digit) {
    return redemption();
  }
  answer[2] = 'D';
  auto view = udp_scope_view(scope, *id);
  if (!view) return base::fail(std::move(view).error());
  if (auto failure = check_captured_record(answer, *view)) {
    return base::fail(UdpServiceError::of(*failure));
  }
  if (load<std::uint32_t>(answer, kTargetFlags) != driver::kUdpTargetBound ||
      load<std::uint32_t>(answer, kTargetIndex) != target_index ||
      !std::equal(answer.begin() + kEndpoint, answer.begin() + kApplication,
                  record.header.begin() + kEndpoint)) {
    return redemption();
  }
  const auto now = UdpClock::now();
  const auto deadline =
      deadline_from_remaining(load<std::uint32_t>(answer, kRemaining), start, scope.deadline(), now);
  // A selection whose remaining time gives no deadline leaves a record that is already spent.
  UdpSelectOutcome out{Kind::selected,
                       {std::move(answer), scope.epoch(), deadline.value_or(start)}};
  if (deadline) scope.shorten_deadline(*deadline);
  return out;
}

base::Result<UdpInjectOutcome, UdpServiceError> inject_datagram(NativeUdpScope& scope,
                                                                const CapturedUdpRecord& record,
                                                                driver::ByteView payload) {
  const auto redemption = [] {
    return base::fail(UdpServiceError::from(native_redemption_error()));
  };
  auto held = revalidate_captured_record(scope, record);
  if (!held) return base::fail(std::move(held).error());
  if (!record_in_selectable_state(record.header) || payload.size() > driver::kUdpMostPayload) {
    return redemption();
  }
  if (record.deadline <= UdpClock::now()) return UdpInjectOutcome::status_4097;
  if (!scope.live(UdpClock::now())) return redemption();
  auto id = next_native_request_id(*scope.device());
  if (!id) return redemption();
  driver::Bytes request = record.header;
  request[2] = 'I';
  store<std::uint32_t>(request, kTotalLength, static_cast<std::uint32_t>(request.size() + payload.size()));
  store<std::uint64_t>(request, kRecordId, *id);
  store<std::uint32_t>(request, kPayloadLength, static_cast<std::uint32_t>(payload.size()));
  request.insert(request.end(), payload.begin(), payload.end());
  auto reply = native_dispatch(*scope.device()->dispatcher(),
                               driver::native_code(driver::function::kUdpInject), request,
                               driver::kUdpAnswerBytes, kUdpReserve, kRequestTimeout);
  if (!reply) {
    if (reply.error().kind == NativeDispatchError::Kind::limit && scope.live(UdpClock::now())) {
      return UdpInjectOutcome::refused;
    }
    return redemption();
  }
  if (!scope.live(UdpClock::now())) return redemption();
  const auto code = udp_status(*reply, *id);
  if (code == driver::kUdpAnswerOk) return UdpInjectOutcome::status_0;
  if (code == kStatusGone) return UdpInjectOutcome::status_4097;
  return redemption();
}

base::Result<UdpGrantRefresh, UdpServiceError> refresh_udp_grant(NativeUdpScope& scope) {
  if (!scope.live(UdpClock::now())) {
    return base::fail(UdpServiceError::from(native_redemption_error()));
  }
  auto status = scope.refresh();
  if (!status) return base::fail(UdpServiceError::from(std::move(status).error()));
  return UdpGrantRefresh{status->scope_token, status->policy, status->sequence, status->deadline};
}

base::Result<UdpClock::time_point, UdpServiceError> udp_grant_deadline(
    const NativeUdpScope& scope) {
  if (!scope.live(UdpClock::now())) {
    return base::fail(UdpServiceError::from(native_redemption_error()));
  }
  return scope.deadline();
}

}  // namespace quorvan::v1_gen2_control
