#include "udp_exit_book.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "v1_client_service/udp_exit_selection.hpp"
#include "v1_client_service/udp_flow_events.hpp"

namespace quorvan::v1_client_service {

void UdpExitBook::mark_failed(const std::string& name, UdpInstant now) {
  if (marks_ != nullptr && !name.empty()) marks_->mark_exit_endpoint_failed(name, now);
}

void UdpExitBook::clear_failed(const std::string& name) {
  if (marks_ != nullptr && !name.empty()) marks_->clear_exit_endpoint_failed(name);
}

std::string_view UdpExitBook::unless_failed(std::string_view label,
                                            const std::string& name) const {
  if (marks_ != nullptr && !name.empty() &&
      marks_->exit_endpoint_failed(name, std::chrono::steady_clock::now())) {
    return "failed_exit_endpoint_drop";
  }
  return label;
}

void UdpExitBook::back_off(const UdpExitTag& exit, UdpInstant now) {
  auto record = exits_.find(exit);
  if (record == exits_.end()) return;
  mark_failed(record->second.name, now);
  record->second.in_use = false;
  record->second.retry_at = now + udp_exit_backoff(record->second.failures);
  if (record->second.failures < 255) ++record->second.failures;
}

ExitRecord* UdpExitBook::find(const UdpExitTag& exit) {
  auto record = exits_.find(exit);
  return record == exits_.end() ? nullptr : &record->second;
}

const ExitRecord* UdpExitBook::find(const UdpExitTag& exit) const {
  auto record = exits_.find(exit);
  return record == exits_.end() ? nullptr : &record->second;
}

ExitRecord* UdpExitBook::admit(const UdpExitTag& exit, const std::string& name, UdpInstant now,
                               Gen2Scope& scope,
                               const std::function<bool(const UdpExitTag&)>& busy) {
  if (auto* known = find(exit)) return known;
  if (exits_.size() >= kRelayExitsPerScope) {
    auto idle = std::find_if(exits_.begin(), exits_.end(), [&](const auto& entry) {
      return !entry.second.in_use && !busy(entry.first);
    });
    if (idle == exits_.end()) return nullptr;
    post_scope_relay_event(scope, "relay_exit_evicted", false, idle->first,
                           number(idle->first).value_or(0), std::nullopt);
    exits_.erase(idle);
  }
  return &exits_.emplace(exit, ExitRecord{now, false, 0, name}).first->second;
}

std::string UdpExitBook::log_name(const UdpExitTag& exit) const {
  const auto* record = find(exit);
  return record != nullptr && !record->name.empty() ? record->name : base::hex_encode(exit);
}

std::optional<std::uint16_t> UdpExitBook::number(const UdpExitTag& exit) const {
  auto found = numbers_.find(exit);
  if (found == numbers_.end()) return std::nullopt;
  return found->second;
}

}  // namespace quorvan::v1_client_service
