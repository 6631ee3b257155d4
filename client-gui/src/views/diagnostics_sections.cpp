/*
 * Turns a diagnostics context into titled sections of label and value rows, and those sections
 * into plain text for copying. The builder has two shapes: with a gen2 status it returns a single
 * section, and otherwise it adds sections for whatever data the context holds, in a fixed order.
 * The page's cards and the copied text come from the same builder, so a row added to a section
 * reaches both. The helpers that fill a section add raw values; redaction comes later, in the
 * builder and again over the whole copied text.
 */
#include "client_gui/views/diagnostics_sections.hpp"

#include <array>
#include <cstdio>
#include <span>
#include <utility>

#include "client_core/routing/destination_texts.hpp"
#include "client_core/redaction.hpp"
#include "client_core/routing/region_names.hpp"
#include "client_core/view_helpers.hpp"

namespace quorvan::client_gui {
namespace at = api_types;
namespace cc = client_core;

namespace {

using Counts = std::span<const std::pair<std::uint64_t, std::string_view>>;

std::string number(std::uint64_t value) { return std::to_string(value); }

// Only a missing value gives a dash; a measured zero reads "0 ms".
std::string ms_or_dash(const std::optional<std::uint64_t>& value) {
  return value ? number(*value) + " ms" : "-";
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (const auto& item : items) {
    // The test is on the text so far and not on the position, so empty items at the front leave no
    // separator: "", "a" gives "a".
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

std::string counted_list(Counts counts) { return joined(cc::list_nonzero_counts(counts), ", "); }

std::string underscores_as_spaces(std::string text) {
  for (char& c : text) {
    if (c == '_') c = ' ';
  }
  return text;
}

// Tenths of a second, rounded, from a count of milliseconds.
std::string seconds_one_decimal(std::uint64_t ms) {
  // 1260 ms gives "1.3". Even the largest 64-bit count has only 17 digits before the point once
  // divided, so the result fits the buffer.
  std::array<char, 32> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.1f", static_cast<double>(ms) / 1000.0);
  return buffer.data();
}

void add(DiagnosticsSection& section, std::string label, std::string value) {
  section.rows.push_back({std::move(label), std::move(value)});
}

// Without a service snapshot the card holds just the state and, if there is one, the last error.
DiagnosticsSection connection_section(const DiagnosticsContext& context, std::uint8_t row_status) {
  DiagnosticsSection card{"Connection", {}};
  add(card, "State", std::string(diagnostics_connection_text(row_status)));
  if (context.service_status) {
    const cc::ServiceStatusSnapshot& status = *context.service_status;
    const at::V1ServiceDiagnostics& d = status.diagnostics;
    add(card, "Service stage", status.stage.value_or("-"));
    // Needs both the name and the id; with one of them missing the row is left out.
    if (status.process_executable && status.process_id) {
      add(card, "Game process",
          *status.process_executable + " (" + number(*status.process_id) + ")");
    }
    add(card, "Transport ready", ms_or_dash(d.transport_ready_ms));
    add(card, "Standby ready", ms_or_dash(d.standby_ready_ms));
    add(card, "Game detected (first process)", ms_or_dash(d.game_detected_ms));
    add(card, "First routed traffic (first process)", ms_or_dash(d.first_traffic_ms));
    // The current process is the last one started, so its number is also the total: 2 restarts
    // read "process 3 of 3", and none reads "process 1 of 1".
    const std::string n = number(d.process_restarts + 1);
    auto of_process = [&](std::string_view name) {
      return std::string(name) + " (process " + n + " of " + n + ")";
    };
    // Before any restart the current process is the first one, and its detection already has a row
    // above.
    if (d.process_restarts > 0) {
      add(card, of_process("Game detected"), ms_or_dash(d.process_detected_ms));
    }
    add(card, of_process("Capture armed"), ms_or_dash(d.process_armed_ms));
    add(card, of_process("First routed traffic"), ms_or_dash(d.process_first_traffic_ms));
    add(card, "Startup routes prepared", ms_or_dash(d.routes_prepared_ms));
    add(card, "TCP connections",
        number(d.tcp_flows_opened) + " opened, " + number(d.tcp_flows_rejected) + " refused");
    add(card, "UDP datagrams",
        number(d.udp_datagrams_sent) + " sent, " + number(d.udp_datagrams_dropped) + " dropped");
    // The breakdown appears only when something was dropped. A dash means that drops were counted
    // but no reason came with them.
    if (d.udp_datagrams_dropped > 0) {
      const at::V1UdpDropReasons& r = d.udp_drop_reasons;
      const std::array<std::pair<std::uint64_t, std::string_view>, 10> reasons = {{
          {r.route_refused, "route refused"},
          {r.hold_expired, "route not ready in time"},
          {r.hold_overflow, "hold queue full"},
          {r.hold_cleared, "cleared at disconnect"},
          {r.session_unavailable, "exit session unavailable"},
          {r.session_queue_full, "exit queue full"},
          {r.too_many_sockets, "socket limit"},
          {r.too_many_remotes, "remote limit"},
          {r.spill_headroom, "spill headroom"},
          {r.malformed, "malformed"},
      }};
      std::string list = counted_list(reasons);
      add(card, "UDP drops by reason", list.empty() ? "-" : list);
    }
    add(card, "Process hand-offs", number(d.process_handoffs));
    if (d.last_driver_error) add(card, "Capture error", *d.last_driver_error);
    add(card, "Protection evidence",
        "Some captured traffic does not prove all flows are routed. Other flows are mixed or "
        "unknown.");
    // "unknown" means that no count was taken, which is different from a count of 0.
    add(card, "Pre-arm public TCP sockets (not packet proof)",
        d.pre_arm_tcp_connections ? number(*d.pre_arm_tcp_connections) : "unknown");
    add(card, "Pre-arm bound UDP sockets (not packet proof)",
        d.pre_arm_udp_sockets ? number(*d.pre_arm_udp_sockets) : "unknown");
    if (d.socket_snapshot_error) {
      add(card, "Socket observation unavailable", *d.socket_snapshot_error);
    }
    if (d.last_route_end) add(card, "Last route end", *d.last_route_end);
  }
  if (context.last_error) add(card, "Last error", *context.last_error);
  return card;
}

DiagnosticsSection last_connect_section(const LastConnectTimings& t) {
  DiagnosticsSection card{"Last connect", {}};
  add(card, "Access check", number(t.access_check_ms) + " ms");
  add(card, "Control plane", number(t.control_plane_ms) + " ms");
  // Reuse is reported only when both the flag and the age are there; otherwise the row shows the
  // measuring time. Whole seconds are cut and not rounded, so an age of 12900 ms reads "12 s old".
  if (t.startup_measurement_age_ms && t.reused_startup_measurement) {
    add(card, "Relay measurement",
        "reused startup measurement (" + number(*t.startup_measurement_age_ms / 1000) +
            " s old)");
  } else {
    add(card, "Relay measurement", number(t.relay_measurement_ms) + " ms");
  }
  add(card, "Route request", number(t.route_request_ms) + " ms");
  add(card, "Service start", number(t.service_start_ms) + " ms");
  add(card, "Total", number(t.total_ms) + " ms");
  add(card, "Relays answering this PC",
      number(t.relays_answering) + " of " + number(t.relays_offered) +
          " offered (client probes only, not exit readiness)");
  add(card, "Relay regions offered",
      t.relay_regions_offered.empty() ? "-" : joined(t.relay_regions_offered, ", "));
  return card;
}

// A current time of 0 stands for unknown. That case, and an event dated later than now, read "just
// now", which also keeps the unsigned subtraction from wrapping. An event at 100 seen at 130 reads
// "30 s ago".
std::string when_text(std::uint64_t at_local_unix, std::uint64_t now_unix) {
  if (now_unix != 0 && now_unix >= at_local_unix) {
    return number(now_unix - at_local_unix) + " s ago";
  }
  return "just now";
}

// Offset and uncertainty are needed together; if either is missing, the text says that this PC's
// clock is in use.
std::string clock_text(const at::V1TicketTimeStatus& clock) {
  if (!clock.local_clock_offset_ms || !clock.uncertainty_ms) {
    return "this PC's clock (no control-plane time yet; relay tolerance applies)";
  }
  const std::int64_t offset = *clock.local_clock_offset_ms;
  // The magnitude is formed in unsigned arithmetic because negating the lowest signed 64-bit value
  // would overflow.
  const std::uint64_t magnitude =
      offset < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(offset)
                 : static_cast<std::uint64_t>(offset);
  // A negative offset means that this PC's clock runs ahead: -1500 reads "1.5 s ahead", and 1500
  // reads "1.5 s behind". A zero offset reads "0.0 s behind", and a missing sample age counts as 0
  // s.
  return "control-plane time; this PC's clock is " + seconds_one_decimal(magnitude) + " s " +
         (offset < 0 ? "ahead" : "behind") + " (\u00B1" +
         seconds_one_decimal(*clock.uncertainty_ms) + " s, sample " +
         number(clock.reference_age_ms.value_or(0) / 1000) + " s old)";
}

// Two categories are matched by name and any other one reads as expired, so a new category needs
// its own branch here.
std::string refusal_category_text(const at::V1TicketTimeRefusal& refusal) {
  const std::string seconds = number(refusal.seconds);
  if (refusal.category == "uncertain") {
    return "validity not certain (" + seconds + " s short), so a new ticket was requested";
  }
  if (refusal.category == "not_yet_valid") return "not yet valid (" + seconds + " s early)";
  return "expired (" + seconds + " s late)";
}

// A null clock means that the source gave no ticket time, and a single row says so. The accepted
// and refused rows appear only when the clock has such an event.
void add_clock_rows(DiagnosticsSection& card, std::string_view source,
                    const at::V1TicketTimeStatus* clock, std::uint64_t now_unix) {
  // Two sources write the same labels into one card, and the suffix tells their rows apart.
  const std::string suffix = " (" + std::string(source) + ")";
  if (clock == nullptr) {
    add(card, "Ticket time" + suffix, "not answering");
    return;
  }
  add(card, "Ticket time" + suffix, clock_text(*clock));
  if (const auto& accepted = clock->last_accepted) {
    add(card, "Last ticket accepted" + suffix,
        accepted->stage + ": " + number(accepted->remaining_secs) + " s of validity left by " +
            underscores_as_spaces(accepted->reference) + ", " +
            when_text(accepted->at_local_unix, now_unix));
  }
  // The total of refusals is shown as part of this row, so it does not appear without a last
  // refusal.
  if (const auto& refusal = clock->last_refusal) {
    add(card, "Last ticket refused" + suffix,
        refusal->stage + ": " + refusal_category_text(*refusal) + " by " +
            underscores_as_spaces(refusal->reference) + ", " +
            when_text(refusal->at_local_unix, now_unix) +
            "; refused on this PC before any relay, so never used (" + number(clock->refusals) +
            " refusals)");
  }
}

// Counts the start region along with the others, on both sides. Two ready regions plus a ready
// start, out of three planned plus that start, read "3 / 4".
std::string preparation_totals(const std::optional<at::V1RoutePreparation>& preparation) {
  if (!preparation) return "Not requested";
  std::uint64_t ready = preparation->ready.size() + (preparation->start_ready ? 1 : 0);
  std::uint64_t planned = preparation->planned.size() + (preparation->start_region ? 1 : 0);
  return number(ready) + " / " + number(planned);
}

std::string region_list(const std::vector<std::string>& regions) {
  return regions.empty() ? "none" : joined(regions, ", ");
}

// The start region is put in front only when there is one. The three lists are always written,
// with "none" for an empty one, as in "ready none; pending none; failed none".
std::string prepared_regions(const std::optional<at::V1RoutePreparation>& preparation) {
  if (!preparation) return "-";
  std::string start;
  if (preparation->start_region) {
    start = "start " + *preparation->start_region + " " +
            (preparation->start_ready ? "ready" : "pending") + "; ";
  }
  return start + "ready " + region_list(preparation->ready) + "; pending " +
         region_list(preparation->pending) + "; failed " + region_list(preparation->failed);
}

// Gives "0" when nothing was refused, the count with its reasons when they are known, and
// otherwise a note: 5 refusals without any reason read "5 (reason not reported)".
std::string refused_routes(const at::V1RouteSetStatus& set) {
  const std::uint64_t n = set.refused_flows;
  if (n == 0) return "0";
  const at::V1RefusalReasons& r = set.refusals;
  const std::array<std::pair<std::uint64_t, std::string_view>, 6> reasons = {{
      {r.no_exit, "no exit available"},
      {r.pinned_unavailable, "pinned exit unavailable"},
      {r.exit_unavailable, "exit group failed"},
      {r.tracking_limit, "tracking limit"},
      {r.tcp_hold_expired, "TCP wait expired"},
      {r.udp_hold_expired, "UDP wait expired"},
  }};
  std::string list = counted_list(reasons);
  if (list.empty()) return number(n) + " (reason not reported)";
  return number(n) + ": " + list;
}

DiagnosticsSection routing_decisions_section(const at::V1RouteSetStatus& set) {
  DiagnosticsSection card{"Routing decisions", {}};
  // Any affinity other than "game_wide" reads as per server.
  add(card, "Mode", set.affinity == "game_wide" ? "One exit for the game" : "Per server");
  add(card, "Active destinations", number(set.active_destinations));
  add(card, "Network-evidence decisions (since Connect)", number(set.decisions_by_evidence));
  add(card, "Default/preference decisions (since Connect)", number(set.decisions_by_default));
  add(card, "Fallback decisions", number(set.decisions_by_fallback));
  add(card, "Observed connection/reply timings (since Connect)", number(set.passive_samples));
  add(card, "Direct probes sent", number(set.direct_probes_sent));
  add(card, "Location-estimate decisions (since Connect)", number(set.decisions_by_location));
  add(card, "Location within measured network bounds (since Connect)",
      number(set.decisions_by_bounded_location));
  add(card, "Unknown-destination decisions (since Connect)", number(set.decisions_unmeasured));
  add(card, "Retired destinations (since Connect)", number(set.retired_destinations));
  add(card, "Shared an exit at the group limit (since Connect)",
      number(set.decisions_cap_limited));
  add(card, "Idle exit groups reclaimed (since Connect)", number(set.groups_reclaimed));
  add(card, "Destination location data", set.location_status);
  add(card, "Regional transports accepted end-to-end", preparation_totals(set.preparation));
  add(card, "Prepared regions", prepared_regions(set.preparation));
  // The three numbers follow the order given in the label, so the label and the value have to
  // change together.
  add(card, "Ingress TLS opened / used / expired (not exit readiness)",
      number(set.ingress_links_opened) + " / " + number(set.ingress_links_used) + " / " +
          number(set.ingress_links_expired));
  add(card, "Held while deciding",
      number(set.held_flows) + " TCP connections, " + number(set.held_datagrams) +
          " UDP datagrams");
  add(card, "Routes refused (never sent direct)", refused_routes(set));
  add(card, "Faster-route checks (all exit groups)", cc::faster_route_checks_row(set));
  return card;
}

DiagnosticsSection exit_section(const cc::ExitGroupView& view) {
  // A start group counts as warm only while it has no destination and no flow. The first of either
  // turns the title into a plain "Exit".
  const bool warm = view.start_group && view.destinations == 0 &&
                    view.tcp_flows + view.udp_flows == 0;
  DiagnosticsSection card{
      std::string(warm ? "Exit (warm start group)" : "Exit") + " \u00B7 " + view.location_label,
      {}};
  static constexpr std::array<std::string_view, 4> kStates = {
      "Active", "Connecting", "Reconnecting on the same exit", "Unavailable"};
  static constexpr std::array<std::string_view, 4> kStandby = {"Ready on the same exit",
                                                               "Connecting", "Off", "None"};
  // The code is capped at the last index, so one above the range, such as 7, reads "Unavailable"
  // and does not index past the array. The standby code is capped in the same way and then reads
  // "None".
  add(card, "State", std::string(kStates[std::min<std::size_t>(view.group_state_code, 3)]));
  add(card, "Relay path", view.hop_chain.empty() ? "-" : view.hop_chain);
  add(card, "Stability", exit_group_stability_text(view));
  add(card, "Standby", std::string(kStandby[std::min<std::size_t>(view.standby_code, 3)]));
  add(card, "Destinations",
      number(view.destinations) + " (" + number(view.tcp_flows) + " TCP, " +
          number(view.udp_flows) + " UDP)");
  // The flag decides whether the time is real; without it the number is not shown, whatever it
  // holds.
  add(card, "Relay path time",
      view.has_rtt ? number(view.rtt_ms) + " ms (not in-game ping)" : std::string("-"));
  if (view.error) add(card, "Error", *view.error);
  return card;
}

// The first `count` Unicode scalar values of UTF-8 text.
std::string first_scalars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
    // Steps over the leading byte, then over the continuation bytes, whose top two bits are 10. A
    // two-byte letter therefore counts as one and is not cut in half. A count beyond the end
    // returns the whole text.
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(text.substr(0, at));
}

std::string optional_number(const std::optional<std::uint64_t>& value) {
  return value ? number(*value) : "-";
}

// Used for current and recent destinations alike, so the rows have to make sense for both. Missing
// numbers show as a dash.
DiagnosticsSection destination_section(const at::V1DestinationStatus& d) {
  DiagnosticsSection card{
      "Destination " + number(d.ordinal) + " \u00B7 process session " + number(d.process_epoch),
      {}};
  add(card, "Connections", number(d.tcp_flows) + " TCP, " + number(d.udp_flows) + " UDP");
  add(card, "Process identity",
      "pid " + optional_number(d.process_id) + ", created " +
          optional_number(d.process_created_at));
  // Only the first 17 characters are shown, and a shorter fingerprint is shown whole.
  add(card, "Destination reference", first_scalars(d.destination_fingerprint, 17));
  add(card, "Exit", cc::region_display_name(d.exit_region_id));
  add(card, "Physical exit relay", d.exit_relay_id.value_or(""));
  // Each relay on the path becomes a location label, in path order, and the labels are joined with
  // the shared hop separator.
  std::vector<std::string> hops;
  for (const auto& relay : d.physical_path) {
    hops.push_back(cc::relay_location_label(relay, cc::region_name_callback));
  }
  add(card, "Physical path", joined(hops, cc::kHopSeparator));
  add(card, "Selection reason", d.reason);
  // Reads as basis, confidence and a range such as "20..35 ms". A bound that is missing shows as a
  // dash on its side of the range.
  add(card, "Evidence at selection",
      d.selection_basis + " / " + d.selection_confidence + " confidence / " +
          optional_number(d.selection_low_ms) + ".." + optional_number(d.selection_high_ms) +
          " ms");
  add(card, "Current estimate", cc::estimate_basis_text(d));
  add(card, "Observed exit-leg timing",
      d.sampled_exit_leg_ms
          ? number(*d.sampled_exit_leg_ms) + " ms; includes connect/application delay"
          : std::string("none"));
  return card;
}

}  // namespace

// The texts are indexed by status, so their order matters. A status of 8 or more reads "Needs
// attention", the last entry, which therefore has to stay last.
std::string_view diagnostics_connection_text(std::uint8_t row_status) {
  static constexpr std::array<std::string_view, 8> kTexts = {
      "Ready",           "Connecting...",    "Preparing connection...", "Waiting for game",
      "Traffic reported", "Coverage unknown", "Reconnecting...",         "Needs attention"};
  return kTexts[std::min<std::size_t>(row_status, kTexts.size() - 1)];
}

// The two parts are independent: recoveries are reported even when no exit relay label is known.
std::string exit_group_stability_text(const cc::ExitGroupView& view) {
  std::string first = view.exit_relay_label
                          ? "Pinned to the " + *view.exit_relay_label + " exit relay"
                          : std::string("Exit relay not chosen yet");
  if (view.failover_count == 0) return first + "; no recoveries needed";
  if (view.failover_count == 1) return first + "; recovered once on the same exit";
  return first + "; recovered " + number(view.failover_count) + " times on the same exit";
}

// Collects ticket times and renewal state in one card. The values are returned as they are, and
// the redaction follows in build_diagnostics_sections.
DiagnosticsSection access_and_tickets_section(const AccessDiagnostics& access,
                                              std::uint64_t now_unix) {
  DiagnosticsSection card{"Access and tickets", {}};
  // The service's clock may be absent and is then passed as null, while the app's own clock is
  // always there. The pointer refers into `access` and is used only during this call.
  add_clock_rows(card, "route service",
                 access.service_ticket_time ? &*access.service_ticket_time : nullptr, now_unix);
  add_clock_rows(card, "this app", &access.app_ticket_time, now_unix);
  if (const auto& renewal = access.renewal) {
    // Stays in place until a renewal has an outcome. The HTTP status is added to an outcome and is
    // not shown without one.
    std::string outcome = "not renewed yet";
    if (renewal->last_outcome) {
      outcome = underscores_as_spaces(*renewal->last_outcome);
      if (renewal->last_http_status) {
        outcome += " (HTTP " + number(*renewal->last_http_status) + ")";
      }
    }
    add(card, "Routing access", outcome);
    add(card, "Access renewals",
        number(renewal->attempts) + " attempts, " + number(renewal->failures_in_row) +
            " failed in a row");
    // A retry time is given only while backing off; without one, the next attempt is made when
    // access is needed.
    add(card, "Next renewal attempt",
        renewal->retry_in_secs ? "in " + number(*renewal->retry_in_secs) + " s (backing off)"
                               : std::string("when needed"));
    // The scope has to be known and still held. One that is known but no longer held reads "none
    // held", so no stale time is shown.
    add(card, "Routing access scope",
        renewal->scope && renewal->scope_held
            ? *renewal->scope + ", " + number(renewal->scope_secs_left) + " s left"
            : std::string("none held"));
    add(card, "Access requests saved",
        number(renewal->connect_reuses) + " Connect reuses, " +
            number(renewal->deferred_during_backoff) + " deferred during backoff, " +
            number(renewal->refused_tokens_replaced) + " refused tokens replaced");
  }
  add(card, "Automatic Connect recoveries",
      number(access.recoveries_with_fresh_ticket) + " with a fresh ticket, " +
          number(access.recoveries_with_renewed_access) + " with renewed access");
  return card;
}

// The order in which sections are added here is their order on the page and in the copied text.
// Data missing from the context leaves its section out.
std::vector<DiagnosticsSection> build_diagnostics_sections(const DiagnosticsContext& context,
                                                           std::uint8_t row_status) {
  std::vector<DiagnosticsSection> sections;
  // A gen2 status replaces the usual sections altogether: the card holds the state and the gen2
  // rows, and the function returns before looking at the service status.
  if (context.gen2_status) {
    DiagnosticsSection card{"Connection", {{"State", *context.gen2_status}}};
    for (const auto& row : context.gen2_diagnostic_rows) {
      card.rows.push_back({row.label, cc::redact_private_text(row.value)});
    }
    sections.push_back(std::move(card));
    return sections;
  }
  sections.push_back(connection_section(context, row_status));
  if (context.last_connect) sections.push_back(last_connect_section(*context.last_connect));
  if (context.access_diagnostics) {
    sections.push_back(access_and_tickets_section(*context.access_diagnostics, context.now_unix));
  }
  if (context.service_status) {
    const auto& route_set = context.service_status->route_set;
    if (route_set) sections.push_back(routing_decisions_section(*route_set));
    // There may be no route view to build, and then the exit sections are left out while the
    // routing and destination sections still appear.
    if (auto view = cc::build_route_view(*context.service_status, std::nullopt, true,
                                         cc::region_name_callback)) {
      for (const auto& group : view->groups) sections.push_back(exit_section(group));
    }
    if (route_set) {
      // Current destinations come before recent ones.
      for (const auto& d : route_set->destinations) sections.push_back(destination_section(d));
      for (const auto& d : route_set->recent_destinations) {
        sections.push_back(destination_section(d));
      }
    }
  }
  // Runs after the last section is added, so a new section belongs above this loop. It covers
  // values only, so private text should go into a value and not into a label or a title.
  for (auto& section : sections) {
    for (auto& row : section.rows) row.value = cc::redact_private_text(row.value);
  }
  return sections;
}

// Writes the program name and version, then for each section a blank line, its title in brackets
// and one "label: value" line per row.
std::string diagnostics_text(const DiagnosticsContext& context, std::uint8_t row_status) {
  std::string version = "v" + context.version;
  // The build label is optional; without it the separating dot is left out too.
  if (!context.build_label.empty()) version += " \u00B7 " + context.build_label;
  std::string text = "Quorvan " + version + "\n";
  for (const auto& section : build_diagnostics_sections(context, row_status)) {
    text += "\n[" + section.title + "]\n";
    for (const auto& row : section.rows) text += row.label + ": " + row.value + "\n";
  }
  // This pass covers the whole text, so titles, labels and the version line go through redaction
  // as well as the values.
  return cc::redact_private_text(text);
}

}  // namespace quorvan::client_gui
