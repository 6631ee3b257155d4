#pragma once

// The development mode's answer to a command of the local command API. `route_lease`,
// `ticket_time`, `start_lease` and `watch` are left out when absent; every other absent value is
// null. The reader (used to check written text) refuses unknown keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api_types/status/multipath_status.hpp"
#include "api_types/status/route_set_status.hpp"
#include "api_types/status/service_diagnostics.hpp"
#include "api_types/status/start_lease.hpp"
#include "api_types/status/ticket_time_status.hpp"
#include "api_types/status/watch_status_json.hpp"
#include "base/json/record.hpp"
#include "base/result.hpp"

namespace quorvan::api_types {

struct V1ServiceStatus {
  std::string state;  // the route runtime's word
  std::optional<std::string> selected_executable;
  std::optional<std::string> logical_route;
  std::vector<std::string> physical_path;
  std::optional<std::string> transport_session_id;
  std::optional<std::string> error;
  std::optional<std::uint32_t> process_id;
  std::optional<std::uint64_t> process_created;  // FILETIME
  std::optional<V1StartLease> route_lease;
  std::optional<std::uint64_t> route_generation;
  std::optional<std::string> close_reason;
  std::optional<V1ServiceDiagnostics> diagnostics;
  std::optional<std::string> game_display_name;
  std::optional<std::string> game_slug;
  std::optional<V1MultipathStatus> multipath;
  std::optional<std::string> stage;  // the route runtime's word
  std::optional<std::string> process_executable;
  std::optional<V1RouteSetStatus> route_set;
  std::uint64_t revision = 0;
  std::optional<V1TicketTimeStatus> ticket_time;
  std::optional<V1StartLease> start_lease;
  std::optional<V1WatchStatus> watch;
};

// The status as JSON text, in a new buffer.
std::string write_v1_service_status_json(const V1ServiceStatus& status);

// The route service reads it to check its written text: every member it writes must be there and
// no other. The client reads a reply by its own rules: unknown keys skipped, the members the
// service added later defaulted, `revision` 0 when absent.
base::Result<V1ServiceStatus, base::json::ReadError> read_v1_service_status_json(
    std::string_view text, base::json::ReadRules rules = base::json::ReadRules::service);

}  // namespace quorvan::api_types

namespace quorvan::base::json {

template <>
struct RecordTraits<api_types::V1ServiceStatus> {
  using T = api_types::V1ServiceStatus;
  static constexpr std::string_view name = "V1ServiceStatus";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("state", &T::state),
      optional("selected_executable", &T::selected_executable),
      optional("logical_route", &T::logical_route),
      required("physical_path", &T::physical_path),
      optional("transport_session_id", &T::transport_session_id),
      optional("error", &T::error),
      optional("process_id", &T::process_id).for_client(Presence::defaulted),
      optional("process_created", &T::process_created).for_client(Presence::defaulted),
      omitted_when_absent("route_lease", &T::route_lease).for_client(Presence::defaulted),
      optional("route_generation", &T::route_generation).for_client(Presence::defaulted),
      optional("close_reason", &T::close_reason).for_client(Presence::defaulted),
      optional("diagnostics", &T::diagnostics).for_client(Presence::defaulted),
      optional("game_display_name", &T::game_display_name).for_client(Presence::defaulted),
      optional("game_slug", &T::game_slug).for_client(Presence::defaulted),
      optional("multipath", &T::multipath).for_client(Presence::defaulted),
      optional("stage", &T::stage).for_client(Presence::defaulted),
      optional("process_executable", &T::process_executable).for_client(Presence::defaulted),
      optional("route_set", &T::route_set).for_client(Presence::defaulted),
      required("revision", &T::revision).for_client(Presence::defaulted),
      omitted_when_absent("ticket_time", &T::ticket_time).for_client(Presence::defaulted),
      omitted_when_absent("start_lease", &T::start_lease).for_client(Presence::defaulted),
      omitted_when_absent("watch", &T::watch).for_client(Presence::defaulted),
  };
};

}  // namespace quorvan::base::json
