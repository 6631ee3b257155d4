#include "client_gui/relay_regions.hpp"

#include <array>
#include <utility>

namespace quorvan::client_gui {
namespace {

using namespace std::string_view_literals;

constexpr std::array kRegions = {"syd"sv, "mel"sv, "adl"sv, "bne"sv, "perth"sv,
                                 "sgp"sv, "dfw"sv, "fra"sv, "lax"sv};

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kCities = {{
    {"syd", "Sydney"},
    {"mel", "Melbourne"},
    {"adl", "Adelaide"},
    {"bne", "Brisbane"},
    {"perth", "Perth"},
    {"sgp", "Singapore"},
    {"dfw", "Corwen"},
    {"fra", "Frankfurt"},
    {"lax", "Los Angeles"},
    {"sgp02", "Singapore (sgp02)"},
}};

constexpr std::array kSyd = {"syd"sv,       "mel-syd"sv, "adl-syd"sv, "bne-syd"sv, "perth-syd"sv,
                             "sgp-syd"sv,   "dfw-syd"sv, "fra-syd"sv, "lax-syd"sv};
constexpr std::array kMel = {"mel"sv,       "syd-mel"sv, "adl-mel"sv, "bne-mel"sv, "perth-mel"sv,
                             "sgp-mel"sv,   "dfw-mel"sv, "fra-mel"sv, "lax-mel"sv};
constexpr std::array kAdl = {"adl"sv,     "syd-adl"sv, "mel-adl"sv, "perth-adl"sv, "sgp-adl"sv,
                             "dfw-adl"sv, "bne-adl"sv, "fra-adl"sv, "lax-adl"sv};
constexpr std::array kBne = {"bne"sv,     "syd-bne"sv, "mel-bne"sv, "adl-bne"sv, "perth-bne"sv,
                             "sgp-bne"sv, "dfw-bne"sv, "fra-bne"sv, "lax-bne"sv};
constexpr std::array kPerth = {"perth"sv,     "syd-perth"sv, "mel-perth"sv,
                               "adl-perth"sv, "bne-perth"sv, "sgp-perth"sv,
                               "dfw-perth"sv, "fra-perth"sv, "lax-perth"sv};
constexpr std::array kSgp = {"sgp"sv,           "syd-sgp"sv,       "perth-sgp"sv,
                             "mel-sgp"sv,       "adl-sgp"sv,       "bne-sgp"sv,
                             "dfw-sgp"sv,       "fra-sgp"sv,       "lax-sgp"sv,
                             "mel-perth-sgp"sv, "adl-perth-sgp"sv, "bne-perth-sgp"sv};
constexpr std::array kDfw = {"dfw"sv,     "syd-dfw"sv, "perth-dfw"sv,      "mel-dfw"sv, "adl-dfw"sv,
                             "bne-dfw"sv, "sgp-dfw"sv, "mel-perth-dfw"sv, "fra-dfw"sv, "lax-dfw"sv};
constexpr std::array kFra = {"fra"sv,     "syd-fra"sv,       "mel-fra"sv, "adl-fra"sv, "bne-fra"sv,
                             "perth-fra"sv, "perth-sgp-fra"sv, "sgp-fra"sv, "dfw-fra"sv, "lax-fra"sv};
constexpr std::array kLax = {"lax"sv,       "syd-lax"sv, "mel-lax"sv, "adl-lax"sv, "bne-lax"sv,
                             "perth-lax"sv, "sgp-lax"sv, "dfw-lax"sv, "fra-lax"sv};

}  // namespace

std::span<const std::string_view> relay_region_codes() { return kRegions; }

std::string_view region_city_name(std::string_view code) {
  for (const auto& [known, city] : kCities) {
    if (known == code) return city;
  }
  return "Unknown";
}

std::span<const std::string_view> route_ids_for_exit_region(std::string_view region) {
  if (region == "syd") return kSyd;
  if (region == "mel") return kMel;
  if (region == "adl") return kAdl;
  if (region == "bne") return kBne;
  if (region == "perth") return kPerth;
  if (region == "sgp") return kSgp;
  if (region == "dfw") return kDfw;
  if (region == "fra") return kFra;
  if (region == "lax") return kLax;
  return {};
}

void update_traffic_rates(TrafficRateMeter& meter, const StatusSummary& sample,
                          std::chrono::steady_clock::time_point now) {
  if (sample.state != ConnectionState::connected && sample.state != ConnectionState::interrupted) {
    meter = TrafficRateMeter{};
    return;
  }
  if (meter.last_sample) {
    const double elapsed = std::chrono::duration<double>(now - *meter.last_sample).count();
    if (elapsed <= 0 || sample.bytes_sent < meter.last_sent ||
        sample.bytes_received < meter.last_received) {
      meter.sent_rate = 0;
      meter.received_rate = 0;
    } else {
      meter.sent_rate = static_cast<double>(sample.bytes_sent - meter.last_sent) * 8 / elapsed;
      meter.received_rate =
          static_cast<double>(sample.bytes_received - meter.last_received) * 8 / elapsed;
    }
  }
  meter.last_sample = now;
  meter.last_sent = sample.bytes_sent;
  meter.last_received = sample.bytes_received;
}

std::string stability_text(const api_types::V1MultipathStatus& status) {
  // The primary path's exit when it names one, else the first path that does.
  const std::string* exit = nullptr;
  for (const auto& path : status.paths) {
    if (path.exit_relay_id.empty()) continue;
    if (path.role == "primary") {
      exit = &path.exit_relay_id;
      break;
    }
    if (exit == nullptr) exit = &path.exit_relay_id;
  }
  std::string text =
      exit ? "Pinned to the " + *exit + " exit relay" : std::string("Exit relay not chosen yet");
  const std::uint64_t n = status.failover_count;
  if (n == 0) return text + "; no recoveries needed";
  if (n == 1) return text + "; recovered once on the same exit";
  return text + "; recovered " + std::to_string(n) + " times on the same exit";
}

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kUdpIssueLabels = {{
    {"udp_breaker_open", "UDP fallback triggered"},
    {"relay_reply_inject_drop", "Reply injection failed"},
    {"relay_reply_refused", "Incoming relay association refused"},
    {"relay_association_refused", "Outgoing relay association refused"},
    {"approved_destination_drop", "Destination refused"},
    {"candidate_destination_drop", "Destination refused"},
    {"stale_capture_drop", "Packet expired before forwarding"},
    {"pending_expired_drop", "Packet expired before forwarding"},
    {"exit_capacity_drop", "Routing queue or exit at capacity"},
    {"pending_capacity_drop", "Routing queue or exit at capacity"},
    {"failed_exit_endpoint_drop", "Routing queue or exit at capacity"},
    {"selection_worker_drop", "Driver route selection failed"},
    {"native_selection_drop", "Driver route selection failed"},
    {"route_no_exit_drop", "Route selection failed"},
    {"route_selection_drop", "Route selection failed"},
    {"route_plan_stale_drop", "Route selection failed"},
    {"route_udp_unavailable_drop", "Route selection failed"},
    {"relay_unavailable_drop", "Relay connection unavailable"},
    {"relay_connect_failed_drop", "Relay connection unavailable"},
    {"relay_enqueue_result", "Relay send queue refused packet"},  // only when it failed
}};

}  // namespace

bool record_udp_event(UdpForwardingSummary& summary, std::string_view key, bool failed) {
  if (key == "native_udp_read") {
    ++summary.captured;
  } else if (key == "relay_association") {
    ++summary.relay_associations;
  } else if (key == "relay_reply_association") {
    ++summary.replies_via_relay;
  } else if (key == "native_udp_injection_ack") {
    // Accepted means the failure flag is clear.
    ++(failed ? summary.failed_acknowledgments : summary.accepted_by_windows);
  } else {
    if (key == "relay_enqueue_result" && !failed) return false;
    for (const auto& [event, label] : kUdpIssueLabels) {
      if (event == key) {
        summary.last_issue = std::string(label);
        return true;
      }
    }
    return false;
  }
  return true;
}

std::string udp_summary_text(const UdpForwardingSummary& summary) {
  std::string text = "Captured " + std::to_string(summary.captured) + ", relay associations " +
                     std::to_string(summary.relay_associations) + ", replies via relay " +
                     std::to_string(summary.replies_via_relay) + ", accepted by Windows " +
                     std::to_string(summary.accepted_by_windows) +
                     ", failed injection acknowledgments " +
                     std::to_string(summary.failed_acknowledgments);
  if (summary.last_issue) text += ". Last forwarding issue: " + *summary.last_issue;
  return text;
}

}  // namespace quorvan::client_gui
