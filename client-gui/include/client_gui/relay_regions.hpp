#pragma once

// The client's fixed vocabulary of relay regions: their city names and the routes that end in
// each exit region, the first of them the region alone (the direct route); the live traffic
// rates of the relay connection, the Stability line of the multipath diagnostics, and the
// summary of captured UDP forwarding events. Pure: no network, files or threads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api_types/status/multipath_status.hpp"
#include "client_gui/status_summary.hpp"

namespace quorvan::client_gui {

inline constexpr std::string_view kDefaultRegion = "sgp";

// The nine regions, in table order.
std::span<const std::string_view> relay_region_codes();
// "Unknown" for a code not in the table; matched exactly, letter case included.
std::string_view region_city_name(std::string_view code);
// Empty for a code that is no exit region.
std::span<const std::string_view> route_ids_for_exit_region(std::string_view region);

// The rates of the relay connection's two counters (sent, received), in bits per second.
struct TrafficRateMeter {
  std::optional<std::chrono::steady_clock::time_point> last_sample;
  std::uint64_t last_sent = 0;
  std::uint64_t last_received = 0;
  double sent_rate = 0;
  double received_rate = 0;
};
// Takes a new connection record: outside a connected state the meter forgets its sample; a
// restarted counter or no time passed gives rates of 0.
void update_traffic_rates(TrafficRateMeter& meter, const StatusSummary& sample,
                          std::chrono::steady_clock::time_point now =
                              std::chrono::steady_clock::now());

// "Pinned to the {} exit relay" (or "Exit relay not chosen yet") and how often it recovered.
std::string stability_text(const api_types::V1MultipathStatus& status);

struct UdpForwardingSummary {
  std::uint64_t captured = 0;
  std::uint64_t relay_associations = 0;
  std::uint64_t replies_via_relay = 0;
  std::uint64_t accepted_by_windows = 0;
  std::uint64_t failed_acknowledgments = 0;
  std::optional<std::string> last_issue;
};
// True when the event key is counted or labelled; every other key changes nothing.
bool record_udp_event(UdpForwardingSummary& summary, std::string_view key, bool failed);
std::string udp_summary_text(const UdpForwardingSummary& summary);

}  // namespace quorvan::client_gui
