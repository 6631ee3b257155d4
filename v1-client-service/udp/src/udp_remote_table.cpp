#include "v1_client_service/udp_remote_table.hpp"

#include <algorithm>

#include "api_types/status/relay_metrics.hpp"
#include "platform/network/icmp_echo.hpp"
#include "v1_data_plane/destination_policy.hpp"

namespace quorvan::v1_client_service {

std::optional<UdpPathQuality> primary_path_quality(const api_types::V1PathStatus& path) {
  return api_types::primary_path_figures(path);
}

std::uint64_t udp_path_quality_word(const std::optional<UdpPathQuality>& quality) {
  if (!quality) return kNoUdpPathQuality;
  std::uint64_t word = static_cast<std::uint64_t>(quality->loss_permille) << 48 |
                       static_cast<std::uint64_t>(quality->ping_ms) << 32;
  if (quality->jitter_ms) word |= static_cast<std::uint64_t>(*quality->jitter_ms) << 16 | 1;
  return word;
}

std::optional<UdpPathQuality> udp_path_quality_of_word(std::uint64_t word) {
  if (word == kNoUdpPathQuality) return std::nullopt;
  UdpPathQuality quality;
  quality.loss_permille = static_cast<std::uint16_t>(word >> 48);
  if (quality.loss_permille > 1000) return std::nullopt;
  quality.ping_ms = static_cast<std::uint16_t>(word >> 32);
  if (word & 1) quality.jitter_ms = static_cast<std::uint16_t>(word >> 16);
  return quality;
}

UdpRemoteTable::UdpRemoteTable(base::BlockingSpawner spawn, UdpRemoteEcho echo)
    : spawn_(std::move(spawn)),
      echo_(echo ? std::move(echo) : UdpRemoteEcho(&platform::icmp_echo_once)) {}

void UdpRemoteTable::note(const api_types::SocketAddress& remote, UdpRemoteHops hops,
                          UdpInstant now, std::uint64_t path_quality) {
  // IPv6 remotes compare address, port and zone; IPv4 ones address and port (zone is 0).
  auto same = std::find_if(entries_.begin(), entries_.end(),
                           [&](const UdpRemote& entry) { return entry.remote == remote; });
  if (same != entries_.end()) {
    same->hops = std::move(hops);
    same->last_seen = now;
    same->path_quality = path_quality;
    return;
  }
  if (entries_.size() >= kUdpRemotesKept) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const UdpRemote& a, const UdpRemote& b) { return a.last_seen < b.last_seen; });
    // The last entry takes the evicted one's place.
    if (oldest != entries_.end() - 1) *oldest = std::move(entries_.back());
    entries_.pop_back();
  }
  const std::uint32_t n = counter_ % kUdpRemoteIdModulus;
  counter_ = n + 1;
  UdpRemote entry;
  entry.last_seen = now;
  entry.remote = remote;
  entry.hops = std::move(hops);
  entry.path_quality = path_quality;
  entry.id = 2 * n + (remote.ip.v6 ? 2 : 1);
  entries_.push_back(std::move(entry));
}

void UdpRemoteTable::poll_pings(UdpInstant now) {
  if (running_) {
    if (running_->rtt_ms.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    const auto rtt = running_->rtt_ms.get();
    const auto id = running_->id;
    running_.reset();
    // A result whose entry was evicted meanwhile is discarded.
    auto entry = std::find_if(entries_.begin(), entries_.end(),
                              [&](const UdpRemote& e) { return e.id == id; });
    if (entry != entries_.end() && rtt) {
      entry->ping_ms = static_cast<std::uint16_t>(std::min<std::uint32_t>(*rtt, 65535));
    }
  }
  if (last_ping_start_ && now - *last_ping_start_ < kUdpRemotePingSpacing) return;
  UdpRemote* chosen = nullptr;
  for (auto& entry : entries_) {
    if (entry.remote.ip.v6 || !v1_data_plane::check_public_ip_address(entry.remote.ip)) continue;
    if (now - entry.last_seen >= kUdpRemoteActive) continue;
    if (entry.last_ping && now - *entry.last_ping < kUdpRemoteRepingAfter) continue;
    if (!entry.last_ping) {
      chosen = &entry;
      break;
    }
    if (chosen == nullptr || *entry.last_ping < *chosen->last_ping) chosen = &entry;
  }
  if (chosen == nullptr) return;
  chosen->last_ping = now;
  chosen->ping_ms.reset();
  last_ping_start_ = now;
  auto run = std::make_shared<PingRun>();
  run->id = chosen->id;
  const auto address = chosen->remote.ip.ipv4_octets();
  auto job = [run, address, echo = echo_] {
    run->answer.set_value(echo(address, kUdpRemotePingLimit));
  };
  if (spawn_ && spawn_(std::move(job))) running_ = std::move(run);
}

std::vector<UdpRemoteSummary> UdpRemoteTable::summarize(UdpInstant now) {
  std::erase_if(entries_,
                [&](const UdpRemote& entry) { return now - entry.last_seen > kUdpRemoteActive; });
  std::vector<const UdpRemote*> order;
  order.reserve(entries_.size());
  for (const auto& entry : entries_) order.push_back(&entry);
  std::stable_sort(order.begin(), order.end(), [](const UdpRemote* a, const UdpRemote* b) {
    return a->last_seen > b->last_seen;
  });
  std::vector<UdpRemoteSummary> out;
  out.reserve(order.size());
  for (const auto* entry : order) {
    out.push_back({entry->hops ? *entry->hops : std::vector<std::string>{}, entry->path_quality,
                   entry->ping_ms, entry->id});
  }
  return out;
}

void record_scope_udp_quality(Gen2Scope& scope, std::optional<UdpPathQuality> quality,
                              std::chrono::system_clock::time_point now) {
  auto next = std::make_shared<ScopeUdpStatus>(read_scope_udp_status(scope));
  next->measured = quality ? std::optional(now) : std::nullopt;
  next->quality = quality;
  scope.udp_status.send(std::move(next));
}

void publish_scope_udp_remotes(Gen2Scope& scope, std::vector<UdpRemoteSummary> remotes,
                               ScopeInstant now) {
  auto next = std::make_shared<ScopeUdpStatus>(read_scope_udp_status(scope));
  next->remotes = std::move(remotes);
  next->remotes_at = now;
  scope.udp_status.send(std::move(next));
}

ScopeUdpStatus read_scope_udp_status(Gen2Scope& scope) {
  const auto published = scope.udp_status.borrow();
  return published ? *published : ScopeUdpStatus{};
}

}  // namespace quorvan::v1_client_service
