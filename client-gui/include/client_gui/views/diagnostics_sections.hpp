#pragma once

// The Diagnostics page as cards of label and value rows, and the same cards as the text that
// "Copy diagnostics" puts on the clipboard. Built afresh every frame from what the window knows;
// nothing here draws, and every value shown or copied passes the privacy filter first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/status/ticket_time_status.hpp"
#include "client_core/routing/route_view.hpp"
#include "client_core/service/service_status_snapshot.hpp"

namespace quorvan::client_gui {

struct DiagnosticsRow {
  std::string label;
  std::string value;
  friend bool operator==(const DiagnosticsRow&, const DiagnosticsRow&) = default;
};

struct DiagnosticsSection {
  std::string title;
  std::vector<DiagnosticsRow> rows;
  friend bool operator==(const DiagnosticsSection&, const DiagnosticsSection&) = default;
};

// How long each phase of the last Connect took, in milliseconds.
struct LastConnectTimings {
  std::optional<std::uint64_t> startup_measurement_age_ms;
  bool reused_startup_measurement = false;
  std::vector<std::string> relay_regions_offered;
  std::uint64_t access_check_ms = 0;
  std::uint64_t control_plane_ms = 0;
  std::uint64_t relay_measurement_ms = 0;
  std::uint64_t route_request_ms = 0;
  std::uint64_t service_start_ms = 0;
  std::uint64_t total_ms = 0;
  std::uint64_t relays_offered = 0;
  std::uint64_t relays_answering = 0;
};

// Where the renewal of routing access stands.
struct AccessRenewal {
  std::optional<std::uint64_t> retry_in_secs;  // while backing off
  std::uint64_t attempts = 0;
  std::uint32_t failures_in_row = 0;
  std::optional<std::string> last_outcome;  // words joined by "_"
  std::optional<std::uint16_t> last_http_status;
  std::optional<std::string> scope;
  bool scope_held = false;
  std::uint64_t scope_secs_left = 0;
  std::uint64_t connect_reuses = 0;
  std::uint64_t deferred_during_backoff = 0;
  std::uint64_t refused_tokens_replaced = 0;
};

// Both ticket clocks, access renewal and Connect's automatic recoveries.
struct AccessDiagnostics {
  api_types::V1TicketTimeStatus app_ticket_time;
  std::optional<api_types::V1TicketTimeStatus> service_ticket_time;
  std::optional<AccessRenewal> renewal;
  std::uint32_t recoveries_with_fresh_ticket = 0;
  std::uint32_t recoveries_with_renewed_access = 0;
};

// What the page and its copy read of the frame's view context.
struct DiagnosticsContext {
  std::string version;
  std::string build_label;  // may be empty
  std::optional<std::string> gen2_status;
  std::vector<DiagnosticsRow> gen2_diagnostic_rows;
  std::optional<client_core::ServiceStatusSnapshot> service_status;
  std::optional<LastConnectTimings> last_connect;
  std::optional<AccessDiagnostics> access_diagnostics;
  std::optional<std::string> last_error;
  std::uint64_t now_unix = 0;  // 0 when the clock reads before 1970
  bool request_in_flight = false;
};

// The connection status byte (0 Ready to 7 Needs attention) in the Diagnostics page's words.
std::string_view diagnostics_connection_text(std::uint8_t row_status);

// "Pinned to the Sydney exit relay; recovered once on the same exit" and its kin.
std::string exit_group_stability_text(const client_core::ExitGroupView& view);

// The cards in page order; in Gen2 form one "Connection" card.
std::vector<DiagnosticsSection> build_diagnostics_sections(const DiagnosticsContext& context,
                                                           std::uint8_t row_status);
// The card "Access and tickets" (before the final privacy filter).
DiagnosticsSection access_and_tickets_section(const AccessDiagnostics& access,
                                              std::uint64_t now_unix);

// "Quorvan v1.0.11", then each card as "[Title]" and "Label: value" lines.
std::string diagnostics_text(const DiagnosticsContext& context, std::uint8_t row_status);

}  // namespace quorvan::client_gui
