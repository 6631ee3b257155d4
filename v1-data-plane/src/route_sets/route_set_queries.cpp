/*
 * Walks a map of exit groups, or a status record already taken, and copies out the sessions and
 * keys found there, changing nothing. The results keep the order of what was read, which for the
 * map is ascending key order.
 */
#include "v1_data_plane/route_sets/route_set_queries.hpp"

namespace quorvan::v1_data_plane {

std::vector<ExitSessionHandle> collect_ready_exit_sessions(
    const std::map<std::string, ExitGroup>& groups) {
  std::vector<ExitSessionHandle> sessions;
  for (const auto& [key, group] : groups) {
    if (const auto* ready = std::get_if<GroupReady>(&group.state))
      sessions.push_back(ready->session);
  }
  return sessions;
}

std::vector<std::pair<std::string, ExitSessionHandle>> collect_keyed_route_status_records(
    const std::map<std::string, ExitGroup>& groups) {
  std::vector<std::pair<std::string, ExitSessionHandle>> records;
  for (const auto& [key, group] : groups) {
    if (const auto* ready = std::get_if<GroupReady>(&group.state)) {
      records.emplace_back(key, ready->session);
    }
  }
  return records;
}

std::vector<PathRequestKey> path_request_keys(const api_types::V1RouteSetStatus& status) {
  std::vector<PathRequestKey> keys;
  for (const auto& group : status.groups) {
    // Both the multipath status and its path request are optional, so a group lacking either adds
    // no key.
    if (!group.multipath || !group.multipath->path_request) continue;
    keys.push_back({group.session_group, group.multipath->path_request->seq});
  }
  return keys;
}

}  // namespace quorvan::v1_data_plane
