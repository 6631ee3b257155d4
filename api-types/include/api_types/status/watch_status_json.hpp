/*
 * Adds the JSON tables for the structs of watch_status.hpp, which itself includes only standard
 * headers and so can be used without the JSON code. V1WatchStatus is the outer record and holds
 * lists of the other two. Changing a struct there means changing its table here.
 */
#pragma once

// The JSON form of the games-watch status records: every key always written, in this order.
// The readers (used to check written text) refuse unknown keys.

#include <string>
#include <string_view>
#include <tuple>

#include "api_types/status/watch_status.hpp"
#include "base/json/record.hpp"

namespace quorvan::api_types {

// Each appends the record's JSON object to `out`.
void write_v1_watch_status_json(const V1WatchStatus& status, std::string& out);
void write_v1_observed_process_json(const V1ObservedProcess& process, std::string& out);
void write_v1_running_game_json(const V1RunningGame& game, std::string& out);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

// Both keys are needed by either reader, because a pid alone does not name a process for good: the
// system can give it out again after an exit, and the creation time tells the two apart.
template <>
struct RecordTraits<api_types::V1ObservedProcess> {
  using T = api_types::V1ObservedProcess;
  static constexpr std::string_view name = "V1ObservedProcess";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("pid", &T::pid),
      required("created", &T::created),
  };
};

// A client reads a missing `publisher_checked` as false, so a game without a publisher then shows
// as not checked, and not as checked with none found.
template <>
struct RecordTraits<api_types::V1RunningGame> {
  using T = api_types::V1RunningGame;
  static constexpr std::string_view name = "V1RunningGame";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  // Two fields share a source line, but the order still runs left to right: slug, pid, created,
  // path, publisher, publisher_checked.
  static constexpr auto fields = std::tuple{
      required("slug", &T::slug),           required("pid", &T::pid),
      required("created", &T::created),     required("path", &T::path),
      optional("publisher", &T::publisher).for_client(Presence::defaulted), required("publisher_checked", &T::publisher_checked).for_client(Presence::defaulted),
  };
};

// All seven fields are defaulted for the client, so an empty object reads as revision 0, processes
// not known and empty lists. That differs from a missing `watch` key in V1ServiceStatus, which
// leaves the whole optional at none.
template <>
struct RecordTraits<api_types::V1WatchStatus> {
  using T = api_types::V1WatchStatus;
  static constexpr std::string_view name = "V1WatchStatus";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("policy_revision", &T::policy_revision).for_client(Presence::defaulted),
      required("processes_known", &T::processes_known).for_client(Presence::defaulted),
      required("observed_slugs", &T::observed_slugs).for_client(Presence::defaulted),
      required("observed_processes", &T::observed_processes).for_client(Presence::defaulted),
      required("running", &T::running).for_client(Presence::defaulted),
      required("held", &T::held).for_client(Presence::defaulted),
      optional("hold_error", &T::hold_error).for_client(Presence::defaulted),
  };
};

}  // namespace quorvan::base::json
