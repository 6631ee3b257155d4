#include "api_types/pipe/gen2_diagnostics.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>
#include <variant>

#include "base/json/tree.hpp"
#include "base/try.hpp"

namespace quorvan::api_types {
namespace {

constexpr std::uint64_t kNoCursor = std::numeric_limits<std::uint64_t>::max();

template <class Bytes>
bool all_zero(const Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool is_valid_gen2_diagnostic_request(const V1Gen2DiagnosticRequest& request) {
  if (request.selection_revision == 0 || request.scope == 0) return false;
  if (all_zero(request.application)) return false;
  if (request.limit < 1 || request.limit > 16) return false;
  if (request.native_after == kNoCursor || request.service_after == kNoCursor) return false;
  if (!request.driver_epoch) return request.native_after == 0 && request.service_after == 0;
  return !all_zero(*request.driver_epoch);
}

namespace {

// The value of a non-negative integer member, or none for any other value or a missing member.
std::optional<std::uint64_t> unsigned_member(const base::json::TreeObject& object,
                                             std::string_view key) {
  const base::json::Tree* value = object.find(key);
  if (value == nullptr) return std::nullopt;
  if (const auto* n = std::get_if<std::uint64_t>(&value->storage())) return *n;
  return std::nullopt;
}

bool is_event_kind(std::string_view kind) {
  return kind.size() <= 64 && std::all_of(kind.begin(), kind.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || c == '_';
         });
}

base::Status check_page_window(const V1Gen2DiagnosticPage& page,
                               const V1Gen2DiagnosticRequest& request) {
  const V1Gen2ServiceDiagnosticPage& service = page.service;
  const bool header = page.schema == 2 && page.application == request.application &&
                      page.scope == request.scope && page.policy_generation != 0 &&
                      !all_zero(page.driver_epoch) &&
                      (!request.driver_epoch || page.driver_epoch == *request.driver_epoch);
  const bool native = page.native_after == request.native_after &&
                      page.native_after <= page.native_next && page.native_next <= page.newest &&
                      page.records.size() <= request.limit;
  const bool own = service.after == request.service_after && service.after <= service.next &&
                   service.next <= service.newest && service.events.size() <= request.limit;
  if (!header || !native || !own) return base::fail("diagnostic scope/epoch/cursor bounds");
  // The service journal may be empty after its oldest event: oldest is then newest + 1.
  if (page.newest == kNoCursor || page.oldest > page.newest || service.newest == kNoCursor ||
      service.oldest > service.newest + 1) {
    return base::fail("diagnostic retention bounds");
  }
  return {};
}

base::Status check_native_records(const V1Gen2DiagnosticPage& page) {
  std::uint64_t cursor = page.native_after;
  for (const base::json::Tree& record : page.records) {
    const base::json::TreeObject* object = record.as_object();
    if (object == nullptr) return base::fail("native diagnostic object");
    auto sequence = unsigned_member(*object, "sequence");
    if (!sequence) return base::fail("native sequence");
    auto scope = unsigned_member(*object, "scope");
    if (*sequence <= cursor || *sequence > page.native_next || !scope || *scope != page.scope) {
      return base::fail("native diagnostic ordering/scope");
    }
    cursor = *sequence;
  }
  return {};
}

base::Status check_service_events(const V1Gen2DiagnosticPage& page) {
  std::uint64_t cursor = page.service.after;
  for (const V1Gen2ServiceDiagnosticEvent& event : page.service.events) {
    if (event.sequence <= cursor || event.sequence > page.service.next ||
        event.scope != page.scope || event.policy_generation == 0 || !is_event_kind(event.kind)) {
      return base::fail("service diagnostic ordering/scope");
    }
    cursor = event.sequence;
  }
  return {};
}

}  // namespace

base::Status check_gen2_diagnostic_reply(const V1Gen2Acknowledgement& ack,
                                         const std::optional<V1Gen2DiagnosticRequest>& request) {
  if (!request) {
    if (ack.diagnostics) return base::fail("unsolicited diagnostic data");
    return {};
  }
  if (!is_valid_gen2_diagnostic_request(*request)) return base::fail("diagnostic request bounds");
  if (ack.state == V1Gen2AcknowledgementState::refused) {
    if (ack.diagnostics) return base::fail("refused diagnostic data");
    return {};
  }
  if (!ack.diagnostics) return base::fail("diagnostic data missing");
  QUORVAN_TRY(check_page_window(*ack.diagnostics, *request));
  QUORVAN_TRY(check_native_records(*ack.diagnostics));
  return check_service_events(*ack.diagnostics);
}

}  // namespace quorvan::api_types
