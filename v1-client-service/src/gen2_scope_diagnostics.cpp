/*
 * Reads pages of the driver's diagnostic log and turns them into the page a client sees for one
 * scope. A native page is fetched with a fresh session nonce and believed only after its ids,
 * cursor, counters and sequence numbers agree. The collecting step then keeps the records of the
 * requested scope and adds the scope's own service events. Native and service records have
 * separate cursors, and the native one is tied to a driver epoch.
 */
#include "v1_client_service/gen2_scope_diagnostics.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include "driver/native_codes.hpp"
#include "v1_client_service/backend_session.hpp"
#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/native_observation_permit.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_gen2_control/native_requests.hpp"

namespace quorvan::v1_client_service {

namespace vc = v1_gen2_control;

namespace {

// The log keeps the newest 256 records; the oldest one still readable follows from this and the
// newest sequence number.
constexpr std::uint64_t kKeptRecords = 256;
constexpr std::uint64_t kSaturatedNewest = std::numeric_limits<std::uint64_t>::max() - 1;
constexpr std::uint32_t kMore = 1;
constexpr std::uint32_t kGap = 2;
constexpr std::uint32_t kSaturated = 4;

bool zero(const driver::Id16& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// The page rules of the driver's log: the counters agree with each other and the records are
// exactly the ones after the cursor that fit the limit.
bool page_holds(const driver::Eqr2& reply, std::uint64_t after, std::uint32_t limit) {
  // Worked example: after 10, limit 16, newest 300. The oldest kept is 300 - 255 = 45, so 44 were
  // overwritten, and reading starts at 45. The page must hold 45 to 60, with kMore since 60 < 300
  // and kGap since 11 < 45. An empty log has newest 0, oldest 0 and no records.
  const std::uint64_t newest = reply.last;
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
    if (reply.entries[i].sequence() != start + i) return false;
  }
  std::uint32_t flags = 0;
  if (count > 0 && start + count - 1 < newest) flags |= kMore;
  if (after + 1 < oldest) flags |= kGap;
  // Unknown flag bits are refused, and kMore and kGap must be exactly what the counters imply.
  if ((reply.flags & ~(kMore | kGap | kSaturated)) != 0 ||
      (reply.flags & (kMore | kGap)) != flags) {
    return false;
  }
  // Saturation cannot be derived from the other fields in general, so the flag is accepted only
  // together with the one newest value it belongs to.
  return (reply.flags & kSaturated) == 0 || newest == kSaturatedNewest;
}

}  // namespace

base::Result<NativeDiagnosticPage, vc::IoError> read_native_diagnostic_page(
    vc::NativeDevice& device, std::uint64_t after, std::uint32_t limit,
    const vc::NativeClock& clock) {
  // The limit is checked before anything is sent because it also sizes the reply buffer below.
  if (limit < 1 || limit > 16 || !device.registration ||
      vc::read_native_dispatcher_stopped(*device.dispatcher())) {
    return base::fail(vc::native_redemption_error());
  }
  // A copy, so the reply is compared with the registration that held when the request was made.
  const auto binding = *device.registration;
  auto session = vc::native_nonce();
  if (!session) return base::fail(std::move(session).error());
  driver::Eqt2 query;
  query.session = *session;
  query.after = after;
  query.limit = limit;
  auto request = vc::build_native_request(device, query);
  if (!request) return base::fail(std::move(request).error());
  // Read back from the encoded request, so the reply is matched against the id that was really
  // sent.
  const auto request_id = driver::decode_eqt2(*request)->request_id;
  const std::uint64_t reply_bytes =
      driver::kEqr2HeaderBytes + std::uint64_t{limit} * driver::kDiagnosticEntryBytes;
  auto reply = vc::dispatch_fresh(device, driver::function::kDiagnostics, *request, reply_bytes,
                                  kDiagnosticNativeReadLimit, clock);
  if (!reply) return base::fail(std::move(reply).error());
  auto page = vc::check_native_reply<driver::Eqr2>(*reply, request_id, *session);
  if (!page) return base::fail(std::move(page).error());
  // The zero tests are not covered by the comparisons: an unset binding would otherwise match an
  // unset reply.
  if (zero(page->driver) || zero(page->service) || page->driver != binding.binding_a ||
      page->service != binding.binding_b || page->after != after ||
      !page_holds(*page, after, limit)) {
    return base::fail(vc::native_redemption_error());
  }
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
  // The local lives until the function returns, so the permit covers the whole device read.
  const NativeObservationPermit held = std::move(permit);
  auto page = read_native_diagnostic_page(device, after, limit);
  if (!page) return base::fail(page.error().text);
  return std::move(page).value();
}

NativeDiagnosticRecord decode_driver_diagnostic_record(const driver::DiagnosticEntry& entry) {
  return entry.event();
}

// Both lookups are limited to the given owner's session, so a scope number from another session
// yields null. Registered scopes are searched before waiting ones.
std::shared_ptr<Gen2Scope> find_owned_diagnostic_scope(
    Gen2Controller& controller, const std::array<std::uint8_t, 32>& application,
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

// A scope without a stop instant is still running and passes. Once stopped it is readable strictly
// before the grace ends, and in either case only while its account is live.
bool scope_within_stop_grace(Gen2Scope& scope, std::chrono::steady_clock::time_point now) {
  if (!scope_account_live(scope)) return false;
  std::lock_guard lock(scope.stop_mutex);
  return !scope.stop_instant || now < *scope.stop_instant + kDiagnosticStopGrace;
}

base::Result<api_types::V1Gen2DiagnosticPage> collect_gen2_diagnostic_page(
    const api_types::V1Gen2DiagnosticRequest& request, Gen2Scope& scope,
    const NativeDiagnosticPage& native, std::chrono::steady_clock::time_point now) {
  // Sequence numbers mean something only within one driver epoch, so a cursor from an earlier
  // epoch is refused. A request without an epoch takes the current one.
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
  // The cursor follows the unfiltered page. With records 41 to 44 of which only 42 belongs to this
  // scope, the client gets one record and continues after 44; stopping at 42 would make it read
  // the others again. An empty page leaves the cursor where it was.
  page.native_next =
      native.records.empty() ? request.native_after : native.records.back().sequence();
  page.oldest = native.oldest;
  page.newest = native.newest;
  page.overwritten = native.overwritten;
  // These describe the whole driver log, so more can be set on a page whose records were all
  // filtered out.
  page.more = native.more;
  page.gap = native.gap;
  page.saturated = native.saturated;
  page.native_sample_ms = native.native_sample_ms;
  for (const auto& entry : native.records) {
    if (entry.scope() != scope.number) continue;
    page.records.push_back(native_diagnostic_page_record(decode_driver_diagnostic_record(entry)));
  }
  // Held until the return, so no event is added while the service page is read. The request's
  // limit bounds that part here; the native part was bounded when its page was read.
  std::lock_guard lock(scope.service_events_mutex);
  auto service =
      read_service_diagnostic_page(scope.service_events, request.service_after, request.limit, now);
  if (!service) return base::fail(service.error());
  page.service = std::move(service).value();
  return page;
}

}  // namespace quorvan::v1_client_service
