/*
 * Holds one page of diagnostics and the key tables that tie its members to JSON keys.
 * V1Gen2DiagnosticPage carries the native records itself and nests the service's events in
 * `service`, so the two journals keep separate cursors, bounds and flags. One RecordTraits
 * specialisation per struct pairs key texts with members, innermost record first. The page also
 * repeats values of the request that asked for it, and check_gen2_diagnostic_reply compares them
 * when it decides whether the page may be used.
 */
#pragma once

// The answer to a diagnostics request of the request pipe: one window of the driver's native
// records for an application's scope and one window of the service's own diagnostic events.
// Every key is always written; the readers (used to check written text) refuse unknown keys.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api_types/net_address.hpp"
#include "base/json/record.hpp"
#include "base/json/tree.hpp"

namespace quorvan::api_types {

// A default event holds 0 in its numbers and zero bytes in `physical_exit`, so those members
// cannot show that a value is missing. Only the three optional members at the end can, and code
// must test them before it reads them.
struct V1Gen2ServiceDiagnosticEvent {
  std::uint64_t sequence = 0;
  std::uint64_t elapsed_ms = 0;
  std::string kind;  // the scope controller's word
  std::uint64_t scope = 0;
  std::uint64_t policy_generation = 0;
  std::uint64_t endpoint = 0;
  std::uint64_t endpoint_sequence = 0;
  std::uint64_t flow = 0;
  std::uint64_t flow_sequence = 0;
  std::uint64_t capture_sequence = 0;
  std::array<std::uint8_t, 16> physical_exit{};
  std::uint64_t relay_flow = 0;
  std::uint16_t relay_group = 0;
  std::uint32_t result = 0;
  std::optional<SocketAddress> destination;
  std::optional<std::array<std::uint8_t, 32>> ticket_digest;
  std::optional<base::json::Tree> evidence;
};

// Six names here (`oldest`, `newest`, `overwritten`, `more`, `gap`, `saturated`) also occur in
// V1Gen2DiagnosticPage, where they speak of the native records. Take care which level is read:
// `page.more` says nothing about `page.service.more`.
struct V1Gen2ServiceDiagnosticPage {
  std::uint64_t after = 0;
  std::uint64_t next = 0;
  std::uint64_t oldest = 0;
  std::uint64_t newest = 0;
  std::uint64_t overwritten = 0;
  std::uint64_t expired = 0;
  bool more = false;
  bool gap = false;
  bool saturated = false;
  std::vector<V1Gen2ServiceDiagnosticEvent> events;
};

struct V1Gen2DiagnosticPage {
  std::uint32_t schema = 0;
  std::array<std::uint8_t, 32> application{};
  std::uint64_t scope = 0;
  std::uint64_t policy_generation = 0;
  // Present in every page, whereas the request's epoch is optional: a first request sends none,
  // and a continuation must carry one that is not all zero.
  std::array<std::uint8_t, 16> driver_epoch{};
  // Must equal the request's `native_after`, as `service.after` must equal its `service_after`.
  // For a request with native_after 40 and service_after 12, a usable page has 40 here and 12 in
  // `service.after`.
  std::uint64_t native_after = 0;
  std::uint64_t native_next = 0;
  std::uint64_t oldest = 0;
  std::uint64_t newest = 0;
  std::uint64_t overwritten = 0;
  bool more = false;
  bool gap = false;
  bool saturated = false;
  std::uint64_t native_sample_ms = 0;
  std::vector<base::json::Tree> records;  // native records as the driver record reader built them
  V1Gen2ServiceDiagnosticPage service;
};

// Each appends the record's JSON object to `out`.
void write_v1_gen2_diagnostic_page_json(const V1Gen2DiagnosticPage& page, std::string& out);
void write_v1_gen2_service_diagnostic_page_json(const V1Gen2ServiceDiagnosticPage& page,
                                                std::string& out);
void write_v1_gen2_service_diagnostic_event_json(const V1Gen2ServiceDiagnosticEvent& event,
                                                 std::string& out);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

// The specialisation must be declared before any code that would instantiate RecordTraits for this
// type, so it stays in the header beside the struct.
template <>
struct RecordTraits<api_types::V1Gen2ServiceDiagnosticEvent> {
  using T = api_types::V1Gen2ServiceDiagnosticEvent;
  static constexpr std::string_view name = "V1Gen2ServiceDiagnosticEvent";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // The client has a rule of its own because other parts of the same reply, such as the notice,
  // skip unknown keys on its side. This record refuses them for both readers.
  static constexpr UnknownKeys client_unknown_keys = UnknownKeys::refuse;
  // Key text and member pointer are separate, so renaming a member leaves the JSON unchanged,
  // while editing the text changes the format. `destination`, `ticket_digest` and `evidence` keep
  // their keys in written text even when they hold no value.
  static constexpr auto fields = std::tuple{
      required("sequence", &T::sequence),
      required("elapsed_ms", &T::elapsed_ms),
      required("kind", &T::kind),
      required("scope", &T::scope),
      required("policy_generation", &T::policy_generation),
      required("endpoint", &T::endpoint),
      required("endpoint_sequence", &T::endpoint_sequence),
      required("flow", &T::flow),
      required("flow_sequence", &T::flow_sequence),
      required("capture_sequence", &T::capture_sequence),
      required("physical_exit", &T::physical_exit),
      required("relay_flow", &T::relay_flow),
      required("relay_group", &T::relay_group),
      required("result", &T::result),
      optional("destination", &T::destination),
      optional("ticket_digest", &T::ticket_digest),
      optional("evidence", &T::evidence),
  };
};

template <>
struct RecordTraits<api_types::V1Gen2ServiceDiagnosticPage> {
  using T = api_types::V1Gen2ServiceDiagnosticPage;
  static constexpr std::string_view name = "V1Gen2ServiceDiagnosticPage";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr UnknownKeys client_unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("after", &T::after),
      required("next", &T::next),
      required("oldest", &T::oldest),
      required("newest", &T::newest),
      required("overwritten", &T::overwritten),
      required("expired", &T::expired),
      required("more", &T::more),
      required("gap", &T::gap),
      required("saturated", &T::saturated),
      required("events", &T::events),
  };
};

template <>
struct RecordTraits<api_types::V1Gen2DiagnosticPage> {
  using T = api_types::V1Gen2DiagnosticPage;
  static constexpr std::string_view name = "V1Gen2DiagnosticPage";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr UnknownKeys client_unknown_keys = UnknownKeys::refuse;
  // Keys outside this list are refused, so a key added to the written page makes a reader with the
  // older list reject the whole page. Both ends must change together. The entries of `records` are
  // free document trees and have no key list here.
  static constexpr auto fields = std::tuple{
      required("schema", &T::schema),
      required("application", &T::application),
      required("scope", &T::scope),
      required("policy_generation", &T::policy_generation),
      required("driver_epoch", &T::driver_epoch),
      required("native_after", &T::native_after),
      required("native_next", &T::native_next),
      required("oldest", &T::oldest),
      required("newest", &T::newest),
      required("overwritten", &T::overwritten),
      required("more", &T::more),
      required("gap", &T::gap),
      required("saturated", &T::saturated),
      required("native_sample_ms", &T::native_sample_ms),
      required("records", &T::records),
      required("service", &T::service),
  };
};

}  // namespace quorvan::base::json
