#include "v1_client_service/destination_target_queries.hpp"

namespace quorvan::v1_client_service {

std::vector<std::pair<std::string, api_types::IpAddress>> relay_bound_exit_addresses(
    const AccountRoutePlan& plan, const std::vector<std::string>& exit_relay_ids) {
  std::vector<std::pair<std::string, api_types::IpAddress>> addresses;
  for (const auto& exit : exit_relay_ids) {
    const auto target = plan.targets.find(exit);
    if (target == plan.targets.end() || !target->second.relay_binding) continue;
    addresses.emplace_back(exit, target->second.address.ip);
  }
  return addresses;
}

unsigned target_record_family(const TargetRecord& record) {
  return record.address.ip.v6 ? 6 : 4;
}

std::vector<std::reference_wrapper<const TargetRecord>> select_targets_of_family(
    const std::vector<TargetRecord>& records, unsigned family) {
  std::vector<std::reference_wrapper<const TargetRecord>> selected;
  for (const auto& record : records) {
    if (target_record_family(record) == family) {
      selected.emplace_back(record);
      continue;
    }
    for (const auto& alternative : record.alternatives) {
      if (target_record_family(alternative) == family) {
        selected.emplace_back(alternative);
        break;
      }
    }
  }
  return selected;
}

std::vector<std::string> find_matching_relay_ids(const std::vector<RelayCandidate>& candidates,
                                                 std::string_view name,
                                                 const std::optional<std::string>& qualifier,
                                                 const std::vector<std::string>& relay_path) {
  std::vector<std::string> ids;
  for (const auto& candidate : candidates) {
    if (candidate.name != name || !candidate.relay) continue;
    const auto& relay = *candidate.relay;
    if (qualifier && (!relay.has_qualifier || relay.qualifier != *qualifier)) continue;
    if (!relay_path.empty() && relay.relay_id != relay_path.back()) continue;
    ids.push_back(relay.relay_id);
  }
  return ids;
}

}  // namespace quorvan::v1_client_service
