#pragma once

// Read-only queries over a route set's exit groups, a path table's health records and a route
// set status snapshot. Each returns a new list and leaves its table as it was.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_types/status/route_set_status.hpp"
#include "v1_data_plane/route_sets/route_set.hpp"
#include "v1_data_plane/route_sets/route_set_path_health.hpp"

namespace quorvan::v1_data_plane {

// The exit sessions of the `Ready` groups, in region key order. Called under the route set's
// state lock; the copies stay valid once it is released.
std::vector<ExitSessionHandle> collect_ready_exit_sessions(
    const std::map<std::string, ExitGroup>& groups);
// The same, each with its region key.
std::vector<std::pair<std::string, ExitSessionHandle>> collect_keyed_route_status_records(
    const std::map<std::string, ExitGroup>& groups);

inline const PathHealth& path_health_record(const PathHealth& health) {
  return health;
}

// The ids of the paths whose health summary at `now` is not healthy, in the table's iteration
// order. A table's value is a `PathHealth` or a record that `path_health_record` finds one in.
template <class PathTable>
std::vector<std::uint64_t> unhealthy_path_ids(const PathTable& paths, RouteInstant now,
                                              const DataPlanePolicy& policy) {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, path] : paths) {
    if (!summarize_path_health(path_health_record(path), now, policy).healthy) ids.push_back(id);
  }
  return ids;
}

// A group's pending path request: its session group (absent stays absent) and the request's seq.
struct PathRequestKey {
  std::optional<std::string> session_group;
  std::uint64_t seq = 0;
  friend bool operator==(const PathRequestKey&, const PathRequestKey&) = default;
};
// The path requests of the snapshot's groups, in the snapshot's order.
std::vector<PathRequestKey> path_request_keys(const api_types::V1RouteSetStatus& status);

}  // namespace quorvan::v1_data_plane
