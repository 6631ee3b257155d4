/*
 * Describes the ticket clock in three records and gives each its JSON field table.
 * V1TicketTimeStatus is the outer one and holds at most one accepted and one refused check, so a
 * newer check replaces the older one, and only refusals have a running count. The two inner
 * records are read all or nothing, while the outer one lets a client do without most of its keys.
 */
#pragma once

// The ticket clock as the service status reports it: what its estimate rests on, and the last
// accepted and refused time checks. No key is ever left out. The readers (used to check written
// text) refuse unknown keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/record.hpp"

namespace quorvan::api_types {

struct V1TicketTimeAccepted {
  std::string stage;
  std::uint64_t remaining_secs = 0;
  std::string reference;  // "control_plane" or "local_clock"
  std::uint64_t at_local_unix = 0;
};

// Like the accepted record but with a category and a number of seconds. `seconds` is unsigned, so
// it gives a size and cannot show a direction.
struct V1TicketTimeRefusal {
  std::string stage;
  std::string category;
  std::uint64_t seconds = 0;
  std::string reference;
  std::uint64_t at_local_unix = 0;
};

// The three figures about the clock are separate optionals, so any of them can be none while the
// others are set.
struct V1TicketTimeStatus {
  std::string reference;
  // Signed, unlike the other figures, because the local clock can differ in either direction; keep
  // the sign when copying it.
  std::optional<std::int64_t> local_clock_offset_ms;
  std::optional<std::uint64_t> uncertainty_ms;
  std::optional<std::uint64_t> reference_age_ms;
  std::optional<V1TicketTimeRefusal> last_refusal;
  // Counted apart from `last_refusal`; the record does not force the two to agree, so code that
  // sets one must update the other.
  std::uint64_t refusals = 0;
  std::optional<V1TicketTimeAccepted> last_accepted;
};

// Each appends the record's JSON object to `out`.
void write_v1_ticket_time_status_json(const V1TicketTimeStatus& status, std::string& out);
void write_v1_ticket_time_accepted_json(const V1TicketTimeAccepted& accepted, std::string& out);
void write_v1_ticket_time_refusal_json(const V1TicketTimeRefusal& refusal, std::string& out);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

// No field has a client default, so an accepted check that is present must carry all four keys for
// either reader.
template <>
struct RecordTraits<api_types::V1TicketTimeAccepted> {
  using T = api_types::V1TicketTimeAccepted;
  static constexpr std::string_view name = "V1TicketTimeAccepted";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("stage", &T::stage),
      required("remaining_secs", &T::remaining_secs),
      required("reference", &T::reference),
      required("at_local_unix", &T::at_local_unix),
  };
};

template <>
struct RecordTraits<api_types::V1TicketTimeRefusal> {
  using T = api_types::V1TicketTimeRefusal;
  static constexpr std::string_view name = "V1TicketTimeRefusal";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("stage", &T::stage),
      required("category", &T::category),
      required("seconds", &T::seconds),
      required("reference", &T::reference),
      required("at_local_unix", &T::at_local_unix),
  };
};

// Only `reference` is needed by the client: {"reference":"local_clock"} reads as zero refusals
// with everything else none. The service's check refuses that text, as six keys are missing.
template <>
struct RecordTraits<api_types::V1TicketTimeStatus> {
  using T = api_types::V1TicketTimeStatus;
  static constexpr std::string_view name = "V1TicketTimeStatus";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("reference", &T::reference),
      optional("local_clock_offset_ms", &T::local_clock_offset_ms).for_client(Presence::defaulted),
      optional("uncertainty_ms", &T::uncertainty_ms).for_client(Presence::defaulted),
      optional("reference_age_ms", &T::reference_age_ms).for_client(Presence::defaulted),
      optional("last_refusal", &T::last_refusal).for_client(Presence::defaulted),
      required("refusals", &T::refusals).for_client(Presence::defaulted),
      optional("last_accepted", &T::last_accepted).for_client(Presence::defaulted),
  };
};

}  // namespace quorvan::base::json
