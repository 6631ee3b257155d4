#include "v1_gen2_control/admission_requests.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/little_endian.hpp"
#include "base/try.hpp"
#include "driver/native_codes.hpp"
#include "platform/clock.hpp"
#include "platform/win32_error.hpp"
#include "v1_gen2_control/native_queries.hpp"
#include "v1_gen2_control/native_requests.hpp"

namespace quorvan::v1_gen2_control {
namespace {

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kRequestTimeout{10'000};
constexpr std::size_t kMostRetiredSelections = 64;

IoError refused() {
  return native_redemption_error();
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The header of every action: the binding copied in, the rest as the action needs.
driver::AdmissionHeader header_of(std::uint64_t request_id, AdmissionAction action,
                                  const AdmissionBinding& b) {
  driver::AdmissionHeader h;
  h.request_id = request_id;
  h.action = static_cast<std::uint32_t>(action);
  h.floor = b.floor;
  h.catalogue = b.catalogue;
  h.installation = b.installation;
  h.device = b.device;
  h.account = b.account;
  h.application_digest = b.application_digest;
  h.descriptor_digest = b.descriptor_digest;
  return h;
}

AdmissionBinding binding_of(const driver::AdmissionHeader& h) {
  return {h.device, h.application_digest, h.descriptor_digest, h.installation, h.account,
          h.floor,  h.catalogue};
}

bool identities_sound(const driver::Id16& driver_identity, const driver::Id16& service_identity) {
  return !all_zero(driver_identity) && !all_zero(service_identity) &&
         driver_identity != service_identity;
}

AdmissionIdentities opening_identities(const NativeDevice& device) {
  if (!device.registration) return {};
  return {device.registration->binding_a, device.registration->binding_b};
}

// One admission request through the dispatcher, its answer counted only while fresh.
base::Result<driver::Bytes, IoError> send(NativeDevice& device, const driver::Bytes& request,
                                          std::uint64_t reply_bytes, const AdmissionClock& clock) {
  return dispatch_fresh(device, driver::function::kAdmission, request, reply_bytes,
                        kRequestTimeout, clock.monotonic);
}

// What an acknowledgement must say beyond the echoed id and success.
struct Expected {
  std::uint32_t operation = 0;
  std::uint64_t object = 0;  // 0 with `any_object`: whatever non-zero object the driver chose
  bool any_object = false;
  std::uint64_t least_sequence = 0;
  std::uint64_t most_sequence = 0;
  std::uint32_t least_granted_ms = 0;
  std::uint32_t most_granted_ms = 0;
};
base::Result<driver::Eak1, IoError> check_ack(driver::ByteView reply, std::uint64_t request_id,
                                              const Expected& e, const AdmissionIdentities& ids) {
  if (reply.size() != driver::kEak1Bytes) return base::fail(refused());
  auto ack = check_native_reply<driver::Eak1>(reply, request_id);
  if (!ack) return base::fail(std::move(ack).error());
  const bool granted_ok =
      ack->granted_ms >= e.least_granted_ms && ack->granted_ms <= e.most_granted_ms;
  if (request_id == 0 || ack->operation != e.operation || ack->subject != 0 ||
      (e.any_object ? ack->object == 0 : ack->object != e.object) ||
      ack->sequence < e.least_sequence || ack->sequence > e.most_sequence || !granted_ok ||
      !identities_sound(ack->driver, ack->service) || ack->driver != ids.driver ||
      ack->service != ids.service) {
    return base::fail(refused());
  }
  return std::move(ack).value();
}

}  // namespace

bool admission_binding_usable(const AdmissionBinding& b) {
  return !all_zero(b.installation) && !all_zero(b.device) && !all_zero(b.account) &&
         !all_zero(b.application_digest) && !all_zero(b.descriptor_digest) && b.floor != 0;
}

base::Result<driver::Bytes, IoError> build_admission_header(
    std::uint64_t request_id, AdmissionAction action, const AdmissionBinding& binding,
    std::uint64_t selection, std::uint64_t authorization, std::uint32_t lease_ms,
    const AdmissionBlobs& blobs) {
  const auto code = static_cast<std::uint32_t>(action);
  if (request_id == 0 || !admission_binding_usable(binding) || code < 1 || code > 7) {
    return base::fail(refused());
  }
  if (action == AdmissionAction::select) {
    const std::size_t app = blobs.application.size();
    if (blobs.descriptor.size() != kAdmissionDescriptorBytes || app == 0 ||
        app > kMostAdmissionApplicationBytes || app % 2 != 0 || selection != 0 ||
        authorization != 0 || lease_ms != 0) {
      return base::fail(refused());
    }
  } else if (!blobs.application.empty() || !blobs.descriptor.empty() ||
             (selection == 0 && action != AdmissionAction::retirement)) {
    return base::fail(refused());
  }
  const bool leased = action == AdmissionAction::lease_direct;
  if (leased ? lease_ms < 1 || lease_ms > kMostAdmissionLeaseMs : lease_ms != 0) {
    return base::fail(refused());
  }
  driver::AdmissionHeader header = header_of(request_id, action, binding);
  header.lease_ms = lease_ms;
  header.authorization = authorization;
  header.selection = selection;
  header.application_bytes = static_cast<std::uint32_t>(blobs.application.size());
  header.descriptor_bytes = static_cast<std::uint32_t>(blobs.descriptor.size());
  return driver::encode_admission_request(header, blobs.application, blobs.descriptor);
}

base::Result<driver::Bytes, IoError> build_unload_read_header(std::uint64_t request_id,
                                                              AdmissionAction action,
                                                              const AdmissionBinding& binding,
                                                              std::uint64_t cursor) {
  const bool list = action == AdmissionAction::refusals;
  if (request_id == 0 || !admission_binding_usable(binding) ||
      !(list || (action == AdmissionAction::unload_status && cursor == 0))) {
    return base::fail(refused());
  }
  driver::AdmissionHeader header = header_of(request_id, action, binding);
  // The refusal read's cursor travels in the authorization word.
  header.authorization = cursor;
  return driver::encode_admission_header(header,
                                         static_cast<std::uint16_t>(driver::kAdmissionHeaderBytes));
}

base::Result<driver::Bytes, IoError> build_installation_policy_header(
    std::uint64_t request_id, const driver::Id16& installation, std::uint64_t image_size,
    const driver::Bytes32& image_digest) {
  if (request_id == 0 || all_zero(installation) || image_size < 1 ||
      image_size > kMostServiceImageBytes || all_zero(image_digest)) {
    return base::fail(refused());
  }
  return driver::encode(
      driver::InstallationPolicyHeader{request_id, installation, image_size, image_digest});
}

std::string AdmissionRefusal::display() const {
  char text[96];
  std::snprintf(text, sizeof text, "Gen2 admission refused at driver step 0x%04x status 0x%08x",
                step, ntstatus);
  return text;
}

std::string AdmissionRefusal::debug() const {
  char text[192];
  const std::string native_text = native ? std::to_string(*native) : "none";
  std::snprintf(text, sizeof text,
                "AdmissionRefusal { native: %s, step: 0x%04x, ntstatus: 0x%08x, observed: %u, "
                "expected: %u, kind: %u }",
                native_text.c_str(), step, ntstatus, observed, expected, kind);
  return text;
}

bool is_admission_retry(const AdmissionError& error) {
  if (error.io.windows_error == platform::win32::kRetry) return true;
  return error.refusal && error.refusal->native == platform::win32::kRetry;
}

AdmissionClock AdmissionClock::system() {
  return {[] { return std::chrono::steady_clock::now(); },
          [] { return platform::interrupt_time_ms(); }};
}

base::Result<std::optional<RetiredSelection>, IoError> read_retirement_answer(
    driver::ByteView answer, std::uint64_t request_id, std::uint64_t cursor,
    const AdmissionBinding& binding, const AdmissionIdentities& identities) {
  const auto read = driver::read_retirement_answer_layout(answer);
  if (!read || !read->header || request_id == 0 || read->answer.request_id != request_id ||
      !identities_sound(identities.driver, identities.service) ||
      read->answer.driver != identities.driver || read->answer.service != identities.service) {
    return base::fail(refused());
  }
  if (!read->answer.next) {
    if (!read->end_clear) return base::fail(refused());
    return std::optional<RetiredSelection>{};
  }
  const driver::AdmissionHeader& h = *read->answer.next;
  if (h.action != static_cast<std::uint32_t>(AdmissionAction::retirement) || h.lease_ms != 0 ||
      h.application_bytes != 0 || h.descriptor_bytes != 0) {
    return base::fail(refused());
  }
  RetiredSelection next{binding_of(h), h.selection, h.authorization};
  if (next.selection <= cursor || next.binding.installation != binding.installation ||
      next.binding.descriptor_digest != binding.descriptor_digest ||
      !admission_binding_usable(next.binding)) {
    return base::fail(refused());
  }
  return std::optional<RetiredSelection>{next};
}

base::Result<std::vector<AdmissionRefusalEntry>, IoError> read_refusal_list(
    driver::ByteView answer, std::uint64_t request_id, std::uint64_t cursor,
    const driver::Id16& driver_identity) {
  const auto read = driver::read_refusal_list_layout(answer);
  if (!read || !read->header || !read->sizes || !read->header_clear || request_id == 0 ||
      read->list.request_id != request_id || all_zero(driver_identity) ||
      read->list.driver != driver_identity) {
    return base::fail(refused());
  }
  const driver::RefusalList& list = read->list;
  const std::uint64_t total = list.total;
  const std::uint64_t first = list.first;
  const std::uint32_t count = list.count;
  if (count > driver::kRefusalListEntries) return base::fail(refused());
  if (count == 0) {
    if (first != 0 || cursor < total) return base::fail(refused());
  } else {
    const std::uint64_t oldest_kept = total < 31 ? 0 : total - 31;
    if (cursor == std::numeric_limits<std::uint64_t>::max() ||
        first != std::max(cursor + 1, oldest_kept) ||
        total == std::numeric_limits<std::uint64_t>::max() || first + count != total + 1) {
      return base::fail(refused());
    }
  }
  std::vector<AdmissionRefusalEntry> entries;
  for (std::size_t i = 0; i < driver::kRefusalListEntries; ++i) {
    const AdmissionRefusalEntry& e = list.entries[i];
    if (!read->entry_tails_clear[i]) return base::fail(refused());
    if (i >= count) {
      if (e != AdmissionRefusalEntry{}) return base::fail(refused());
      continue;
    }
    if (e.sequence != first + i) return base::fail(refused());
    entries.push_back(e);
  }
  return entries;
}

base::Result<void, IoError> check_installation_policy_record(driver::ByteView record,
                                                             const driver::Id16& installation,
                                                             std::uint64_t image_size,
                                                             const driver::Bytes32& image_digest,
                                                             const driver::Id16& driver_identity,
                                                             const driver::Id16& service_identity) {
  if (record.size() != kInstallationPolicyRecordBytes) return base::fail(refused());
  const auto request_id = driver::read_admission_header(record)->header.request_id;
  auto header =
      build_installation_policy_header(request_id, installation, image_size, image_digest);
  if (!header) return base::fail(std::move(header).error());
  if (!std::equal(header->begin(), header->end(), record.begin())) return base::fail(refused());
  const Expected expected{15, 0, false, 0, 0, 0, 0};
  auto ack = check_ack(record.subspan(driver::kAdmissionHeaderBytes), request_id, expected,
                       {driver_identity, service_identity});
  if (!ack) return base::fail(std::move(ack).error());
  return {};
}

base::Result<driver::Pbr1, std::uint32_t> read_pbr1(driver::ByteView reply,
                                                    std::uint64_t request_id,
                                                    const driver::Id16& binding_value,
                                                    const driver::Id16& driver_identity,
                                                    const driver::Id16& service_identity) {
  const auto read = driver::read_pbr1_layout(reply);
  if (!read) return base::fail(0u);
  if (!read->header) return base::fail(1u);
  if (!read->reserved_clear) return base::fail(2u);
  const driver::Pbr1& r = read->record;
  if (request_id == 0 || r.request_id != request_id || all_zero(binding_value) ||
      r.challenge != binding_value) {
    return base::fail(5u);
  }
  if (!identities_sound(r.driver, r.service) || r.driver != driver_identity ||
      r.service != service_identity) {
    return base::fail(4u);
  }
  if (r.ready > 0xFFFF || !read->marker) return base::fail(7u);
  if (r.capacity < 1 || r.capacity > 64 || r.busy > r.capacity ||
      (r.family != 0 && r.family != 4 && r.family != 6) || r.now_ms == 0) {
    return base::fail(3u);
  }
  return r;
}

namespace {

// The opened, registered device a sender speaks to.
base::Result<NativeDevice*, IoError> registered(const std::shared_ptr<NativeDevice>& device) {
  if (!device || !device->registration) return base::fail(refused());
  return device.get();
}

base::Result<std::vector<AdmissionRefusalEntry>, IoError> refusals_after(
    NativeDevice& device, const AdmissionBinding& binding, std::uint64_t cursor,
    const AdmissionClock& clock) {
  auto id = next_native_request_id(device);
  if (!id) return base::fail(std::move(id).error());
  auto request = build_unload_read_header(*id, AdmissionAction::refusals, binding, cursor);
  if (!request) return base::fail(std::move(request).error());
  auto answer = send(device, *request, driver::kAdmissionRefusalsBytes, clock);
  if (!answer) return base::fail(std::move(answer).error());
  return read_refusal_list(*answer, *id, cursor, device.registration->binding_a);
}

// A device request that failed with a Windows error, explained by the driver's refusal list when
// it keeps one: the newest entry of this request recorded no earlier than `since` (ms of
// interrupt time). Whatever fails in the lookup leaves the request's own error as it is.
AdmissionError explained(NativeDevice& device, const AdmissionBinding& binding, IoError error,
                         std::uint64_t request_id, std::optional<std::int64_t> since,
                         const AdmissionClock& clock) {
  AdmissionError out{std::move(error), std::nullopt};
  if (!out.io.windows_error || read_native_dispatcher_stopped(*device.dispatcher())) return out;
  auto capability = query_native_status(device, clock.monotonic);
  if (!capability || (capability->capabilities & kAdmissionRefusalListCapability) == 0) return out;
  auto list = refusals_after(device, binding, 0, clock);
  if (!list) return out;
  for (auto e = list->rbegin(); e != list->rend(); ++e) {
    if (e->request_id != request_id) continue;
    if (since && static_cast<std::int64_t>(e->tick) < *since) break;
    out.refusal = AdmissionRefusal{out.io.windows_error, e->step,     e->ntstatus,
                                   e->observed,          e->expected, e->kind};
    out.io.text = out.refusal->display();
    break;
  }
  return out;
}

}  // namespace

base::Result<std::uint64_t, AdmissionError> admission_select(
    const std::shared_ptr<NativeDevice>& device, const AdmissionBinding& binding,
    const AdmissionBlobs& blobs, const AdmissionClock& clock) {
  auto native = registered(device);
  if (!native) return base::fail(AdmissionError{native.error(), std::nullopt});
  auto id = next_native_request_id(**native);
  if (!id) return base::fail(AdmissionError{id.error(), std::nullopt});
  auto request = build_admission_header(*id, AdmissionAction::select, binding, 0, 0, 0, blobs);
  if (!request) return base::fail(AdmissionError{request.error(), std::nullopt});
  const auto since = clock.interrupt_ms();
  auto answer = send(**native, *request, driver::kEak1Bytes, clock);
  if (!answer) {
    return base::fail(explained(**native, binding, answer.error(), *id, since, clock));
  }
  // The selection is the driver's to choose.
  const Expected expected{8, 0, true, 0, 0, 0, 0};
  auto checked = check_ack(*answer, *id, expected, opening_identities(**native));
  if (!checked) return base::fail(AdmissionError{checked.error(), std::nullopt});
  return checked->object;
}

base::Result<std::vector<RetiredSelection>, IoError> enumerate_retired_selections(
    const std::shared_ptr<NativeDevice>& device, const AdmissionBinding& binding,
    const AdmissionClock& clock) {
  auto native = registered(device);
  QUORVAN_TRY(native);
  std::vector<RetiredSelection> found;
  std::uint64_t cursor = 0;
  for (;;) {
    auto id = next_native_request_id(**native);
    if (!id) return base::fail(std::move(id).error());
    auto request = build_admission_header(*id, AdmissionAction::retirement, binding, cursor, 0, 0);
    if (!request) return base::fail(std::move(request).error());
    auto answer = send(**native, *request, driver::kAdmissionEnumerationBytes, clock);
    if (!answer) return base::fail(std::move(answer).error());
    auto next = read_retirement_answer(*answer, *id, cursor, binding, opening_identities(**native));
    if (!next) return base::fail(std::move(next).error());
    if (!next->has_value()) return found;
    if (found.size() == kMostRetiredSelections) return base::fail(refused());
    cursor = (*next)->selection;
    found.push_back(**next);
  }
}

base::Result<std::vector<AdmissionRefusalEntry>, IoError> read_admission_refusals(
    const std::shared_ptr<NativeDevice>& device, const AdmissionBinding& binding,
    std::uint64_t cursor, const AdmissionClock& clock) {
  auto native = registered(device);
  QUORVAN_TRY(native);
  return refusals_after(**native, binding, cursor, clock);
}

base::Result<std::vector<std::uint8_t>, IoError> query_installation_policy(
    const std::shared_ptr<NativeDevice>& device, const driver::Id16& installation,
    std::uint64_t image_size, const driver::Bytes32& image_digest, const AdmissionClock& clock) {
  auto native = registered(device);
  QUORVAN_TRY(native);
  auto id = next_native_request_id(**native);
  if (!id) return base::fail(std::move(id).error());
  auto request = build_installation_policy_header(*id, installation, image_size, image_digest);
  if (!request) return base::fail(std::move(request).error());
  auto answer = send(**native, *request, driver::kEak1Bytes, clock);
  if (!answer) return base::fail(std::move(answer).error());
  std::vector<std::uint8_t> record = std::move(request).value();
  record.insert(record.end(), answer->begin(), answer->end());
  const auto ids = opening_identities(**native);
  auto checked = check_installation_policy_record(record, installation, image_size, image_digest,
                                                  ids.driver, ids.service);
  if (!checked) return base::fail(std::move(checked).error());
  return record;
}

AdmissionClient::AdmissionClient(std::shared_ptr<NativeDevice> device, AdmissionBinding binding,
                                 std::uint64_t selection, AdmissionClock clock)
    : device_(std::move(device)),
      binding_(binding),
      selection_(selection),
      clock_(std::move(clock)) {}

template <class T, class Action>
base::Result<T, AdmissionError> AdmissionClient::run(Action action) {
  std::lock_guard lock(mutex_);
  if (stopped_ || !device_ || !device_->registration) {
    return base::fail(AdmissionError{refused(), std::nullopt});
  }
  try {
    return action();
  } catch (...) {
    // A half-run action leaves the driver's authorization unknown: nothing more is sent.
    stopped_ = true;
    return base::fail(AdmissionError{refused(), std::nullopt});
  }
}

base::Result<std::uint64_t, AdmissionError> AdmissionClient::status_locked() {
  auto id = next_native_request_id(*device_);
  if (!id) return base::fail(AdmissionError{id.error(), std::nullopt});
  auto request = build_admission_header(*id, AdmissionAction::status, binding_, selection_, 0, 0);
  if (!request) return base::fail(AdmissionError{request.error(), std::nullopt});
  auto answer = send(*device_, *request, driver::kEak1Bytes, clock_);
  if (!answer) return base::fail(AdmissionError{answer.error(), std::nullopt});
  // The authorization is whatever the driver holds now.
  const Expected expected{
      12, selection_,           false, 0, std::numeric_limits<std::uint64_t>::max(),
      0,  kMostAdmissionLeaseMs};
  auto checked = check_ack(*answer, *id, expected, opening_identities(*device_));
  if (!checked) return base::fail(AdmissionError{checked.error(), std::nullopt});
  return checked->sequence;
}

base::Result<std::uint64_t, AdmissionError> admission_status(AdmissionClient& client) {
  return client.run<std::uint64_t>([&] { return client.status_locked(); });
}

base::Result<std::uint32_t, AdmissionError> admission_lease_direct(AdmissionClient& client,
                                                                   std::int64_t seconds,
                                                                   std::int64_t nanoseconds) {
  // A whole number of milliseconds, 1 to 30000, or nothing is sent.
  if (seconds < 0 || nanoseconds < 0 || nanoseconds >= 1'000'000'000 || seconds > 30 ||
      nanoseconds % 1'000'000 != 0) {
    return base::fail(AdmissionError{refused(), std::nullopt});
  }
  const std::int64_t ms = seconds * 1000 + nanoseconds / 1'000'000;
  if (ms < 1 || ms > kMostAdmissionLeaseMs)
    return base::fail(AdmissionError{refused(), std::nullopt});
  const auto lease_ms = static_cast<std::uint32_t>(ms);
  return client.run<std::uint32_t>([&]() -> base::Result<std::uint32_t, AdmissionError> {
    auto authorization = client.status_locked();
    if (!authorization) return base::fail(std::move(authorization).error());
    if (*authorization == std::numeric_limits<std::uint64_t>::max()) {
      return base::fail(AdmissionError{refused(), std::nullopt});
    }
    auto id = next_native_request_id(*client.device_);
    if (!id) return base::fail(AdmissionError{id.error(), std::nullopt});
    auto request = build_admission_header(*id, AdmissionAction::lease_direct, client.binding_,
                                          client.selection_, *authorization, lease_ms);
    if (!request) return base::fail(AdmissionError{request.error(), std::nullopt});
    const auto since = client.clock_.interrupt_ms();
    auto answer = send(*client.device_, *request, driver::kEak1Bytes, client.clock_);
    if (!answer) {
      return base::fail(
          explained(*client.device_, client.binding_, answer.error(), *id, since, client.clock_));
    }
    const Expected expected{10, client.selection_, false, *authorization + 1, *authorization + 1,
                            1,  lease_ms};
    auto ack = check_ack(*answer, *id, expected, opening_identities(*client.device_));
    if (!ack) return base::fail(AdmissionError{ack.error(), std::nullopt});
    return ack->granted_ms;
  });
}

base::Result<void, AdmissionError> AdmissionClient::authorized_locked(AdmissionAction action,
                                                                      std::uint32_t operation) {
  auto authorization = status_locked();
  if (!authorization) return base::fail(std::move(authorization).error());
  const bool revoke = action == AdmissionAction::revoke;
  if (*authorization == std::numeric_limits<std::uint64_t>::max()) {
    return base::fail(AdmissionError{refused(), std::nullopt});
  }
  auto id = next_native_request_id(*device_);
  if (!id) return base::fail(AdmissionError{id.error(), std::nullopt});
  auto request = build_admission_header(*id, action, binding_, selection_, *authorization, 0);
  if (!request) return base::fail(AdmissionError{request.error(), std::nullopt});
  auto answer = send(*device_, *request, driver::kEak1Bytes, clock_);
  if (!answer) return base::fail(AdmissionError{answer.error(), std::nullopt});
  // A revoke moves the authorization on by one; an unselect by whatever the driver needs while it
  // retires the selection.
  const Expected expected{operation,
                          selection_,
                          false,
                          revoke ? *authorization + 1 : *authorization,
                          revoke ? *authorization + 1 : std::numeric_limits<std::uint64_t>::max(),
                          0,
                          kMostAdmissionLeaseMs};
  auto ack = check_ack(*answer, *id, expected, opening_identities(*device_));
  if (!ack) return base::fail(AdmissionError{ack.error(), std::nullopt});
  return {};
}

base::Result<void, AdmissionError> admission_revoke(AdmissionClient& client) {
  return client.run<void>([&] { return client.authorized_locked(AdmissionAction::revoke, 11); });
}

base::Result<void, AdmissionError> admission_unselect(AdmissionClient& client) {
  return client.run<void>([&] { return client.authorized_locked(AdmissionAction::unselect, 13); });
}

}  // namespace quorvan::v1_gen2_control
