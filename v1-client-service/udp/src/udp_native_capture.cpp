#include "v1_client_service/udp_native_capture.hpp"

#include <algorithm>

#include "driver/udp_records.hpp"
#include "v1_client_service/service_kinds.hpp"
#include "v1_client_service/udp_flow_events.hpp"
#include "v1_gen2_control/native_udp_service.hpp"

namespace quorvan::v1_client_service {

namespace control = v1_gen2_control;

namespace {

// The service's failure kinds are the read's error kinds, in the same order; a Windows or
// native error keeps its own text.
ServiceError read_failure(const control::UdpServiceError& error) {
  if (error.failure) {
    return ServiceError::of(NativeUdpReadFailure(static_cast<NativeUdpReadError>(*error.failure)));
  }
  return ServiceError::message(error.io.text);
}

std::array<std::uint8_t, 16> address_of(const driver::Address& address) {
  std::array<std::uint8_t, 16> out{};
  std::copy(address.begin(), address.end(), out.begin());
  return out;
}

}  // namespace

DriverUdpCaptureSource::DriverUdpCaptureSource(std::shared_ptr<Gen2Scope> scope,
                                               std::shared_ptr<control::NativeUdpScope> native)
    : scope_(std::move(scope)) {
  scope_->udp_channel.replace(std::move(native));
}

UdpScopeBinding native_udp_scope_binding(const control::NativeUdpScope& native) {
  const auto& policy = native.policy();
  return {policy.scope, policy.policy, static_cast<std::uint32_t>(policy.listener)};
}

base::Result<std::optional<UdpCaptureRead>, ServiceError> DriverUdpCaptureSource::read_capture() {
  if (!scope_live(*scope_)) return base::fail(ServiceError::message(kUdpScopeStopped.data()));
  return scope_->udp_channel.exchange(
      [this](ScopeUdpChannel::Native& channel) { return read_exchanged(channel); });
}

base::Result<std::optional<UdpCaptureRead>, ServiceError> DriverUdpCaptureSource::read_exchanged(
    const ScopeUdpChannel::Native& channel) {
  // A stop that came while the read waited for the channel ends it here, before the device call.
  if (!scope_live(*scope_)) return base::fail(ServiceError::message(kUdpScopeStopped.data()));
  if (!channel) return base::fail(ServiceError::message("UDP scope unavailable"));
  auto read = control::read_captured_datagram(*channel, true);
  if (!read) return base::fail(read_failure(read.error()));
  using Kind = control::UdpReadOutcome::Kind;
  switch (read->kind) {
    case Kind::status_4097:
      post_scope_event(*scope_, "stale_capture_drop", 4097);
      return std::optional<UdpCaptureRead>();
    case Kind::status_4098:
      post_scope_event(*scope_, "no_return_slot_drop", 4098);
      return std::optional<UdpCaptureRead>();
    case Kind::empty:
    case Kind::skipped:
      return std::optional<UdpCaptureRead>();
    case Kind::datagram:
      break;
  }
  driver::Bytes whole = read->record.header;
  whole.insert(whole.end(), read->payload.begin(), read->payload.end());
  auto parsed = driver::parse_udp_record(whole, false);
  if (!parsed) {
    return base::fail(
        read_failure(control::UdpServiceError::of(control::UdpServiceFailure::ReplyShape)));
  }
  const auto& header = parsed->header;
  const auto generation = native_udp_scope_binding(*channel).generation;
  UdpCaptureRead out;
  out.datagram.native_record = std::move(read->record.header);
  out.datagram.capture_bound = read->record.deadline;
  out.datagram.flow = {header.flow, header.flow_context, generation, 0, 0};
  out.datagram.local_address = address_of(header.local);
  out.datagram.remote_address = address_of(header.remote);
  out.datagram.local_port = header.local_port;
  out.datagram.remote_port = header.remote_port;
  out.datagram.family = header.family;
  out.payload = std::move(read->payload);
  post_scope_flow_event(*scope_, "native_udp_read", false, nullptr, header.flow, 0);
  return std::optional<UdpCaptureRead>(std::move(out));
}

base::Result<std::optional<UdpCapture>, ServiceError> DriverUdpCaptureSource::select_capture_exit(
    const UdpCapture& capture, const UdpExitTag& exit) {
  if (!scope_live(*scope_)) {
    return base::fail(ServiceError::message("UDP application stopped before target selection"));
  }
  return scope_->udp_channel.exchange([&](ScopeUdpChannel::Native& channel) {
    return select_exchanged(capture, exit, channel);
  });
}

base::Result<std::optional<UdpCapture>, ServiceError> DriverUdpCaptureSource::select_exchanged(
    const UdpCapture& capture, const UdpExitTag& exit, const ScopeUdpChannel::Native& channel) {
  if (!scope_live(*scope_)) {
    return base::fail(ServiceError::message("UDP application stopped while awaiting target owner"));
  }
  if (!channel) return base::fail(ServiceError::message("UDP scope unavailable"));
  if (!capture.native_record)
    return base::fail(ServiceError::message("native UDP capture required"));
  const auto& targets = channel->targets();
  const auto target = std::find_if(targets.begin(), targets.end(),
                                   [&](const auto& t) { return t.flow_tag == exit; });
  if (target == targets.end()) return base::fail(ServiceError::message("UDP relay target unknown"));
  const bool same_opening = capture.native_owner.get() == channel->epoch().get();
  const control::CapturedUdpRecord record{
      *capture.native_record, same_opening ? channel->epoch() : nullptr, capture.validity_deadline};
  auto selected = control::select_target(
      *channel, record, static_cast<std::uint32_t>(target - targets.begin()), true);
  if (!selected) {
    if (!scope_live(*scope_)) {
      return base::fail(ServiceError::message("UDP application stopped during target selection"));
    }
    return base::fail(read_failure(selected.error()));
  }
  using Kind = control::UdpSelectOutcome::Kind;
  if (selected->kind == Kind::status_4097) {
    post_scope_flow_event(*scope_, "native_udp_selection_ack", true, &capture, 4097, 0);
    return std::optional<UdpCapture>();
  }
  if (selected->kind == Kind::busy) {
    // The driver's in-flight limit: nothing was bound, the datagram is not sent.
    return base::fail(ServiceError::message("UDP target selection busy"));
  }
  UdpCapture acknowledged = capture;
  acknowledged.native_record = std::move(selected->record.header);
  acknowledged.validity_deadline = std::min(capture.validity_deadline, selected->record.deadline);
  acknowledged.exit_tag = exit;
  post_scope_flow_event(*scope_, "native_udp_selection_ack", false, &acknowledged, 0, 0);
  return std::optional<UdpCapture>(std::move(acknowledged));
}

base::Status NativeUdpCaptureScope::verify_native_udp_capture(
    std::span<const std::uint8_t> record) {
  if (!native_) return base::fail("UDP scope unavailable");
  const control::CapturedUdpRecord captured{driver::Bytes(record.begin(), record.end()),
                                            native_->epoch(), native_->deadline()};
  auto checked = control::revalidate_captured_record(*native_, captured);
  if (!checked) return base::fail(checked.error().io.text);
  return {};
}

base::Result<UdpInstant> NativeUdpCaptureScope::live_native_lease_deadline() {
  if (!native_ || !native_->live(std::chrono::steady_clock::now())) {
    return base::fail(control::native_redemption_error().text);
  }
  return native_->deadline();
}

std::shared_ptr<const void> NativeUdpCaptureScope::native_owner() const {
  return native_ ? native_->epoch() : nullptr;
}

UdpScopeBinding NativeUdpCaptureScope::scope_binding() const {
  return native_ ? native_udp_scope_binding(*native_) : UdpScopeBinding{};
}

}  // namespace quorvan::v1_client_service
