#include "v1_client_service/gen2_scope_diagnostics.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <set>

#include "base/little_endian.hpp"
#include "base/try.hpp"
#include "driver/native_codes.hpp"
#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/native_observation_permit.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_gen2_control/native_requests.hpp"

namespace quorvan::v1_client_service {

namespace vc = v1_gen2_control;

namespace {

constexpr std::uint64_t kKeptRecords = 256;
constexpr std::uint64_t kSaturatedNewest = std::numeric_limits<std::uint64_t>::max() - 1;
constexpr std::uint32_t kMore = 1;
constexpr std::uint32_t kGap = 2;
constexpr std::uint32_t kSaturated = 4;

bool zero(const driver::Id16& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

constexpr std::uint16_t kFirstEventKind = 1;
constexpr std::uint16_t kLastEventKind = 33;
constexpr std::uint32_t kLastEventRole = 12;
constexpr std::size_t kEntryTailAt = 278;

// An event the driver's log can hold: a known kind and role, and the entry's tail clear.
bool event_entry_sound(const driver::DiagnosticEntry& entry) {
  const auto kind = entry.kind();
  if (kind < kFirstEventKind || kind > kLastEventKind) return false;
  if (base::load_le<std::uint32_t>(entry.bytes.data() + 68) > kLastEventRole) return false;
  return std::all_of(entry.bytes.begin() + kEntryTailAt, entry.bytes.end(),
                     [](std::uint8_t b) { return b == 0; });
}

// The page rules of the driver's log: the counters agree with each other and the records are
// exactly the ones after the cursor that fit the limit.
bool page_holds(const driver::Eqr2& reply, std::uint64_t after, std::uint32_t limit) {
  const std::uint64_t newest = reply.last;
  constexpr std::uint64_t kNoSequence = std::numeric_limits<std::uint64_t>::max();
  if (newest == kNoSequence || after == kNoSequence) return false;
  if (newest < after || reply.snapshot != 0 || reply.slots != 0) return false;
  const std::uint64_t oldest =
      newest == 0 ? 0 : (newest >= kKeptRecords ? newest - (kKeptRecords - 1) : 1);
  const std::uint64_t overwritten = oldest == 0 ? 0 : oldest - 1;
  if (reply.first != oldest || reply.overwritten != overwritten) return false;
  const std::uint64_t start = std::max(oldest, after + 1);
  const std::uint64_t count =
      start > newest ? 0 : std::min<std::uint64_t>(limit, newest - start + 1);
  if (reply.entries.size() != count) return false;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (reply.entries[i].sequence() != start + i || !event_entry_sound(reply.entries[i])) {
      return false;
    }
  }
  std::uint32_t flags = 0;
  if (count > 0 && start + count - 1 < newest) flags |= kMore;
  if (after + 1 < oldest) flags |= kGap;
  if ((reply.flags & ~(kMore | kGap | kSaturated)) != 0 ||
      (reply.flags & (kMore | kGap)) != flags) {
    return false;
  }
  return (reply.flags & kSaturated) == 0 || newest == kSaturatedNewest;
}

constexpr std::uint64_t kMostDrainSlots = 64;
constexpr std::uint16_t kDrainSlotKind = 31;
constexpr std::uint32_t kSnapshotOffered = 0x80000;
constexpr std::uint32_t kSamplePages = 5;
constexpr std::uint32_t kSamplePageSlots = 16;

// One diagnostics query of `mode` with the checks both modes share: the reply echoes the
// request, its session and cursor, names the registered binding and holds at most `limit`
// entries.
base::Result<driver::Eqr2, vc::IoError> query_diagnostics(vc::NativeDevice& device,
                                                          std::uint64_t after, std::uint32_t limit,
                                                          std::uint32_t mode,
                                                          const vc::NativeClock& clock) {
  const auto binding = *device.registration;
  auto session = vc::native_nonce();
  if (!session) return base::fail(std::move(session).error());
  driver::Eqt2 query;
  query.session = *session;
  query.after = after;
  query.limit = limit;
  query.mode = mode;
  auto request = vc::build_native_request(device, query);
  if (!request) return base::fail(std::move(request).error());
  const auto request_id = driver::decode_eqt2(*request)->request_id;
  const std::uint64_t reply_bytes =
      driver::kEqr2HeaderBytes + std::uint64_t{limit} * driver::kDiagnosticEntryBytes;
  auto reply = vc::dispatch_fresh(device, driver::function::kDiagnostics, *request, reply_bytes,
                                  kDiagnosticNativeReadLimit, clock);
  // The caller learns only that the log could not be read, whatever the dispatch met.
  if (!reply) return base::fail(vc::native_redemption_error());
  auto page = vc::check_native_reply<driver::Eqr2>(*reply, request_id, *session);
  if (!page) return base::fail(std::move(page).error());
  if (zero(page->driver) || zero(page->service) || page->driver == page->service ||
      page->driver != binding.binding_a || page->service != binding.binding_b ||
      page->after != after || page->entries.size() > limit) {
    return base::fail(vc::native_redemption_error());
  }
  return std::move(page).value();
}

// The snapshot's rules: its counters agree, and its slots are drain slots in rising cursor
// order after the cursor, within the snapshot's first and last, with no slot skipped at either
// end.
bool snapshot_holds(const driver::Eqr2& reply, std::uint64_t after, std::uint32_t limit) {
  const std::uint64_t count = reply.entries.size();
  const std::uint64_t first = reply.first;
  const std::uint64_t last = reply.last;
  const std::uint64_t slots = reply.slots;
  if (reply.overwritten != 0 || reply.snapshot != 1 || after > kMostDrainSlots ||
      slots > kMostDrainSlots || slots < count || reply.flags > 1) {
    return false;
  }
  if (slots == 0) {
    if (first != 0 || last != 0) return false;
  } else if (first < 1 || first > last || last > kMostDrainSlots || last - first + 1 < slots ||
             (first == last) != (slots == 1)) {
    return false;
  }
  std::uint64_t cursor = after;
  for (const auto& entry : reply.entries) {
    const std::uint64_t at = entry.sequence();
    if (at <= cursor || at < first || at > last || entry.kind() != kDrainSlotKind ||
        entry.scope() == 0 || !drain_slot_is_clean(entry)) {
      return false;
    }
    cursor = at;
  }
  if (count == 0) return reply.flags == 0 && (slots == 0 || after >= last);
  const std::uint64_t final_cursor = reply.entries.back().sequence();
  if (reply.flags == 0 && final_cursor != last) return false;
  if (reply.flags == 1 && (count != limit || final_cursor >= last)) return false;
  return after >= first || reply.entries.front().sequence() == first;
}

std::chrono::milliseconds age(std::uint64_t now_ms, std::uint64_t since_ms) {
  return std::chrono::milliseconds(now_ms > since_ms ? now_ms - since_ms : 0);
}

ScopeDrainSample sample_of(const driver::DiagnosticEntry& slot, std::uint64_t now_ms) {
  ScopeDrainSample sample;
  sample.step_age = age(now_ms, slot.native_ms());
  if (slot.generation() != 0) sample.fence_age = age(now_ms, slot.generation());
  sample.step = slot.status();
  sample.pending_tcp = slot.pending_work();
  const std::uint64_t pending =
      std::uint64_t{slot.callbacks()} + slot.flows() + slot.packet_count();
  sample.pending_udp = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(pending, std::numeric_limits<std::uint32_t>::max()));
  const std::uint32_t detail = slot.detail();
  sample.detail_high = static_cast<std::uint16_t>(detail >> 16);
  sample.detail_bit9 = (detail & 0x200) != 0;
  sample.detail_low = static_cast<std::uint8_t>(detail & 0xFF);
  return sample;
}

}  // namespace

bool drain_slot_is_clean(const driver::DiagnosticEntry& entry) {
  static constexpr std::pair<std::size_t, std::size_t> kUnused[] = {
      {24, 32}, {40, 56}, {64, 78}, {84, 100}, {116, 248}, {252, 288}};
  const auto& b = entry.bytes;
  return std::all_of(std::begin(kUnused), std::end(kUnused), [&](const auto& range) {
    return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(range.first),
                       b.begin() + static_cast<std::ptrdiff_t>(range.second),
                       [](std::uint8_t v) { return v == 0; });
  });
}

base::Result<NativeDrainSnapshot, vc::IoError> read_native_drain_snapshot(
    vc::NativeDevice& device, std::uint64_t after, std::uint32_t limit,
    const vc::NativeClock& clock) {
  if (limit < 1 || limit > 16 || after > kMostDrainSlots || !device.registration ||
      vc::read_native_dispatcher_stopped(*device.dispatcher())) {
    return base::fail(vc::native_redemption_error());
  }
  auto status = vc::query_native_status(device, clock);
  if (!status) return base::fail(std::move(status).error());
  if ((status->capabilities & kSnapshotOffered) == 0) {
    return base::fail(vc::IoError{vc::IoErrorKind::unsupported,
                                  "the driver offers no drain snapshot", std::nullopt});
  }
  auto reply = query_diagnostics(device, after, limit, 1, clock);
  if (!reply) return base::fail(std::move(reply).error());
  if (!snapshot_holds(*reply, after, limit)) return base::fail(vc::native_redemption_error());
  NativeDrainSnapshot out;
  out.driver_epoch = reply->driver;
  out.first = reply->first;
  out.last = reply->last;
  out.slots = reply->slots;
  out.more = reply->flags == 1;
  out.native_sample_ms = reply->now_ms;
  out.entries = std::move(reply->entries);
  return out;
}

base::Result<std::optional<ScopeDrainSample>, vc::IoError> sample_scope_drain(
    vc::NativeDevice& device, std::uint64_t scope, const vc::NativeClock& clock) {
  std::uint64_t after = 0;
  for (std::uint32_t page = 0; page < kSamplePages; ++page) {
    auto snapshot = read_native_drain_snapshot(device, after, kSamplePageSlots, clock);
    if (!snapshot) return base::fail(std::move(snapshot).error());
    for (const auto& slot : snapshot->entries) {
      if (slot.scope() == scope) return std::optional(sample_of(slot, snapshot->native_sample_ms));
    }
    if (snapshot->entries.empty() || !snapshot->more) break;
    after = snapshot->entries.back().sequence();
  }
  return std::optional<ScopeDrainSample>();
}

base::Result<NativeDiagnosticPage, vc::IoError> read_native_diagnostic_page(
    vc::NativeDevice& device, std::uint64_t after, std::uint32_t limit,
    const vc::NativeClock& clock) {
  if (limit < 1 || limit > 16 || !device.registration ||
      vc::read_native_dispatcher_stopped(*device.dispatcher())) {
    return base::fail(vc::native_redemption_error());
  }
  auto page = query_diagnostics(device, after, limit, 0, clock);
  if (!page) return base::fail(std::move(page).error());
  if (!page_holds(*page, after, limit)) return base::fail(vc::native_redemption_error());
  NativeDiagnosticPage out;
  out.driver_epoch = page->driver;
  out.oldest = page->first;
  out.newest = page->last;
  out.overwritten = page->overwritten;
  out.more = (page->flags & kMore) != 0;
  out.gap = (page->flags & kGap) != 0;
  out.saturated = (page->flags & kSaturated) != 0;
  out.native_sample_ms = page->now_ms;
  out.records = std::move(page->entries);
  return out;
}

base::Result<NativeDiagnosticPage> run_native_diagnostic_read(NativeObservationPermit permit,
                                                              vc::NativeDevice& device,
                                                              std::uint64_t after,
                                                              std::uint32_t limit) {
  const NativeObservationPermit held = std::move(permit);
  auto page = read_native_diagnostic_page(device, after, limit);
  if (!page) return base::fail(page.error().text);
  return std::move(page).value();
}

NativeDiagnosticRecord decode_driver_diagnostic_record(const driver::DiagnosticEntry& entry) {
  return entry.event();
}

std::shared_ptr<Gen2Scope> find_owned_diagnostic_scope(
    ScopeRegistry& controller, const std::array<std::uint8_t, 32>& application,
    std::uint64_t scope, const std::shared_ptr<LockedAccountSession>& owner) {
  const std::set<std::array<std::uint8_t, 32>> keys{application};
  for (auto& registered : controller.scopes_of_session_for_keys(keys, owner)) {
    if (registered.scope && registered.scope->number == scope) return registered.scope;
  }
  // A retired scope stays readable while it waits out its stop grace.
  for (auto& waiting : controller.waiting_scopes_of_session_for_key(application, owner)) {
    if (waiting.scope && waiting.scope->number == scope) return waiting.scope;
  }
  return nullptr;
}

bool scope_within_stop_grace(Gen2Scope& scope, std::chrono::steady_clock::time_point now) {
  if (!scope_account_live(scope)) return false;
  const auto stopped = scope.ending.stopped_at();
  return !stopped || now < *stopped + kDiagnosticStopGrace;
}

base::Result<api_types::V1Gen2DiagnosticPage> collect_gen2_diagnostic_page(
    const api_types::V1Gen2DiagnosticRequest& request, Gen2Scope& scope,
    const NativeDiagnosticPage& native, std::chrono::steady_clock::time_point now) {
  if (request.driver_epoch && *request.driver_epoch != native.driver_epoch) {
    return base::fail("stale driver incarnation");
  }
  api_types::V1Gen2DiagnosticPage page;
  page.schema = 2;
  page.application = request.application;
  page.scope = scope.number;
  page.policy_generation = scope.policy_generation;
  page.driver_epoch = native.driver_epoch;
  page.native_after = request.native_after;
  page.native_next =
      native.records.empty() ? request.native_after : native.records.back().sequence();
  page.oldest = native.oldest;
  page.newest = native.newest;
  page.overwritten = native.overwritten;
  page.more = native.more;
  page.gap = native.gap;
  page.saturated = native.saturated;
  page.native_sample_ms = native.native_sample_ms;
  for (const auto& entry : native.records) {
    if (entry.scope() != scope.number) continue;
    page.records.push_back(native_diagnostic_page_record(decode_driver_diagnostic_record(entry)));
  }
  auto service = scope.events.with_journal([&request, now](ServiceEventBuffer& journal) {
    return read_service_diagnostic_page(journal, request.service_after, request.limit, now);
  });
  QUORVAN_TRY(service);
  page.service = std::move(service).value();
  return page;
}

}  // namespace quorvan::v1_client_service
