#pragma once

// Selection rules over destination targets, relay candidates and scored exits. Each query reads
// its inputs and returns a new list; nothing is changed.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_types/net_address.hpp"
#include "v1_client_service/account_route_plan.hpp"

namespace quorvan::v1_client_service {

// (exit relay id, target IP without its port) for each listed exit whose target has a relay
// binding, in the list's order. An exit that is not one of the plan's targets has no binding.
std::vector<std::pair<std::string, api_types::IpAddress>> relay_bound_exit_addresses(
    const AccountRoutePlan& plan, const std::vector<std::string>& exit_relay_ids);

// A target record of the configuration with its alternatives of the same kind, in their
// configured order. Its family comes from its address: 4 for IPv4, 6 for IPv6.
struct TargetRecord {
  api_types::SocketAddress address;
  std::vector<TargetRecord> alternatives;
};
unsigned target_record_family(const TargetRecord& record);
// Per record, in order: the record itself when it has `family`, else its first alternative
// that has it, else nothing. References into `records`.
std::vector<std::reference_wrapper<const TargetRecord>> select_targets_of_family(
    const std::vector<TargetRecord>& records, unsigned family);

struct RelayCandidate {
  struct Relay {
    std::string relay_id;
    bool has_qualifier = false;
    std::string qualifier;
  };
  std::string name;
  std::optional<Relay> relay;
};
// The relay ids of the candidates named `name` that have a relay part, carry `qualifier` when
// one is given, and, when `relay_path` is not empty, whose relay id is the path's last.
std::vector<std::string> find_matching_relay_ids(const std::vector<RelayCandidate>& candidates,
                                                 std::string_view name,
                                                 const std::optional<std::string>& qualifier,
                                                 const std::vector<std::string>& relay_path);

struct ScoredExit {
  std::string exit_relay_id;
  float score = 0;
};
// (score, candidate) for each candidate that has a score (its first), is a key of `table` and
// is allowed, in candidate order.
template <class TableValue>
std::vector<std::pair<float, std::reference_wrapper<const std::string>>> scored_candidate_exits(
    const std::vector<std::string>& candidates, const std::vector<ScoredExit>& scored,
    const std::map<std::string, TableValue>& table, const std::set<std::string>& allowed) {
  std::vector<std::pair<float, std::reference_wrapper<const std::string>>> found;
  for (const auto& candidate : candidates) {
    const ScoredExit* score = nullptr;
    for (const auto& exit : scored) {
      if (exit.exit_relay_id == candidate) {
        score = &exit;
        break;
      }
    }
    if (!score || !table.contains(candidate) || !allowed.contains(candidate)) continue;
    found.emplace_back(score->score, std::cref(candidate));
  }
  return found;
}

}  // namespace quorvan::v1_client_service
