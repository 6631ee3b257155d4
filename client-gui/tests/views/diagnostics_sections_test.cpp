/*
 * Fills a DiagnosticsContext by hand, builds the diagnostics text or its cards from it, and
 * compares titles, labels and values with the exact wording on the page. A built card is a copy
 * that does not follow later edits, so the tests change the context and build again. The number
 * passed beside the context picks the State text when no Gen2 status is given, while
 * access_and_tickets_section takes the current time in seconds instead.
 */
#include "client_gui/views/diagnostics_sections.hpp"

#include <gtest/gtest.h>

namespace quorvan::client_gui {
namespace {

namespace at = api_types;

// Returns the first row with this exact label, as a pointer into the given section, or nullptr,
// which the tests use to show that a row is left out. When the section is a temporary, the pointer
// lasts only to the end of that expression, so read the value there.
const DiagnosticsRow* find_row(const DiagnosticsSection& section, std::string_view label) {
  for (const auto& row : section.rows) {
    if (row.label == label) return &row;
  }
  return nullptr;
}

// Finds the first section with the title. The pointer refers into the vector, which must stay
// alive and unchanged while it is used. Cards that share a title need a loop instead, as the
// destination cards below do.
const DiagnosticsSection* find_section(const std::vector<DiagnosticsSection>& sections,
                                       std::string_view title) {
  for (const auto& section : sections) {
    if (section.title == title) return &section;
  }
  return nullptr;
}

TEST(DiagnosticsText, VersionLineSectionsAndPrivacy) {
  DiagnosticsContext context;
  context.version = "1.0.11";
  context.last_error = "x";
  // The whole text is compared, so the blank line after the version, the bracketed title and the
  // final newline all count. With just a version and an error set, Connection is the sole section.
  EXPECT_EQ(diagnostics_text(context, 0),
            "Quorvan v1.0.11\n\n[Connection]\nState: Ready\nLast error: x\n");
  context.build_label = "beta";
  std::string text = diagnostics_text(context, 0);
  EXPECT_EQ(text.substr(0, text.find('\n')), "Quorvan v1.0.11 \u00B7 beta");

  // The error carries an email and an IP address. Both must be gone from the text, yet the words
  // before them must stay so that a reader still learns which step failed.
  context.last_error = "sign-in failed for player@example.com from 203.0.113.7";
  text = diagnostics_text(context, 7);
  EXPECT_EQ(text.find("player@example.com"), std::string::npos) << text;
  EXPECT_EQ(text.find("203.0.113.7"), std::string::npos) << text;
  EXPECT_NE(text.find("Last error: sign-in failed for "), std::string::npos) << text;
  // The number 7 causes this state, not the error: the first text also had an error and still said
  // Ready.
  EXPECT_NE(text.find("State: Needs attention"), std::string::npos);
}

TEST(DiagnosticsSections, Gen2FormIsOneConnectionCard) {
  DiagnosticsContext context;
  context.gen2_status = "Routing 1 game";
  context.gen2_diagnostic_rows = {{"Pipe", "ready"}, {"Account", "a@example.com"}};
  // With the Gen2 fields set, State comes from gen2_status rather than from the number 3, and this
  // error gets no row. The three rows are State plus the two given ones.
  context.last_error = "ignored in this form";
  auto sections = build_diagnostics_sections(context, 3);
  ASSERT_EQ(sections.size(), 1U);
  EXPECT_EQ(sections[0].title, "Connection");
  ASSERT_EQ(sections[0].rows.size(), 3U);
  EXPECT_EQ(sections[0].rows[0], (DiagnosticsRow{"State", "Routing 1 game"}));
  // The account row keeps its place and loses only the email, so masking also covers the cards and
  // not just the joined text.
  EXPECT_EQ(sections[0].rows[2].value.find("a@example.com"), std::string::npos);
}

TEST(DiagnosticsSections, ConnectionRowsFollowTheStatus) {
  DiagnosticsContext context;
  context.service_status.emplace();
  // Refers into the optional's value, so edits through d reach the next build. The reset() further
  // down ends that object, and d must not be used after it.
  at::V1ServiceDiagnostics& d = context.service_status->diagnostics;
  d.udp_datagrams_dropped = 5;
  d.udp_drop_reasons.route_refused = 3;
  d.udp_drop_reasons.malformed = 2;
  d.transport_ready_ms = 120;
  // Copies the card out of the temporary vector, which is gone after this line.
  auto card = build_diagnostics_sections(context, 0)[0];
  EXPECT_EQ(find_row(card, "Service stage")->value, "-");
  EXPECT_EQ(find_row(card, "Transport ready")->value, "120 ms");
  EXPECT_EQ(find_row(card, "Standby ready")->value, "-");
  EXPECT_EQ(find_row(card, "UDP drops by reason")->value, "3 route refused, 2 malformed");
  // The label counts restarts plus one: none gives "process 1 of 1", and the two restarts set
  // below give "process 3 of 3". In a first process, a game not yet detected gets no row of its
  // own, although the capture row is present.
  EXPECT_EQ(find_row(card, "Game detected (process 1 of 1)"), nullptr);
  EXPECT_NE(find_row(card, "Capture armed (process 1 of 1)"), nullptr);
  EXPECT_EQ(find_row(card, "Pre-arm bound UDP sockets (not packet proof)")->value, "unknown");
  EXPECT_EQ(find_row(card, "Game process"), nullptr);

  // The total decides whether the row exists and the reasons decide its value. With 5 drops and no
  // reasons it shows "-"; once the total is 0 the row disappears.
  d.udp_drop_reasons = {};
  EXPECT_EQ(find_row(build_diagnostics_sections(context, 0)[0], "UDP drops by reason")->value,
            "-");
  d.udp_datagrams_dropped = 0;
  d.process_restarts = 2;
  card = build_diagnostics_sections(context, 0)[0];
  EXPECT_EQ(find_row(card, "UDP drops by reason"), nullptr);
  EXPECT_NE(find_row(card, "Game detected (process 3 of 3)"), nullptr);
  EXPECT_NE(find_row(card, "First routed traffic (process 3 of 3)"), nullptr);

  // Without a service status the card shrinks to State and the error, and the number 2 supplies
  // the State text.
  context.service_status.reset();
  context.last_error = "x";
  card = build_diagnostics_sections(context, 2)[0];
  EXPECT_EQ(card.rows, (std::vector<DiagnosticsRow>{{"State", "Preparing connection..."},
                                                    {"Last error", "x"}}));
}

TEST(DiagnosticsSections, LastConnectCard) {
  DiagnosticsContext context;
  LastConnectTimings t;
  // Ages are cut to whole seconds, not rounded: 12999 ms shows as 12 s.
  t.startup_measurement_age_ms = 12999;
  // The flag chooses the text even though a measurement of 77 ms is also present. Clearing it
  // later brings "77 ms" back.
  t.reused_startup_measurement = true;
  t.relay_measurement_ms = 77;
  t.relays_answering = 3;
  t.relays_offered = 7;
  context.last_connect = t;
  auto card = build_diagnostics_sections(context, 0)[1];
  EXPECT_EQ(card.title, "Last connect");
  EXPECT_EQ(card.rows.size(), 8U);
  EXPECT_EQ(find_row(card, "Relay measurement")->value, "reused startup measurement (12 s old)");
  EXPECT_EQ(find_row(card, "Relays answering this PC")->value,
            "3 of 7 offered (client probes only, not exit readiness)");
  EXPECT_EQ(find_row(card, "Relay regions offered")->value, "-");
  context.last_connect->reused_startup_measurement = false;
  EXPECT_EQ(find_row(build_diagnostics_sections(context, 0)[1], "Relay measurement")->value,
            "77 ms");
}

TEST(DiagnosticsSections, AccessAndTickets) {
  AccessDiagnostics access;
  // A negative offset means this PC is ahead: -1500 ms reads as 1.5 s ahead. The uncertainty of
  // 300 ms becomes 0.3 s, and the age of 4999 ms is cut to 4 s.
  access.app_ticket_time.local_clock_offset_ms = -1500;
  access.app_ticket_time.uncertainty_ms = 300;
  access.app_ticket_time.reference_age_ms = 4999;
  access.app_ticket_time.refusals = 3;
  // Refused at 960 and viewed at 1000, hence "40 s ago". The reason and the clock source lose
  // their underscores, while the ticket kind relay_hello is shown as it stands.
  access.app_ticket_time.last_refusal =
      at::V1TicketTimeRefusal{"relay_hello", "not_yet_valid", 12, "control_plane", 960};
  // Its time, 2000, lies after the current time of 1000. The age must then read "just now" rather
  // than a negative or wrapped number.
  access.app_ticket_time.last_accepted =
      at::V1TicketTimeAccepted{"route_plan", 240, "local_clock", 2000};
  auto card = access_and_tickets_section(access, 1000);
  EXPECT_EQ(card.rows[0], (DiagnosticsRow{"Ticket time (route service)", "not answering"}));
  EXPECT_EQ(find_row(card, "Ticket time (this app)")->value,
            "control-plane time; this PC's clock is 1.5 s ahead (\u00B10.3 s, sample 4 s old)");
  EXPECT_EQ(find_row(card, "Last ticket refused (this app)")->value,
            "relay_hello: not yet valid (12 s early) by control plane, 40 s ago; refused on this "
            "PC before any relay, so never used (3 refusals)");
  EXPECT_EQ(find_row(card, "Last ticket accepted (this app)")->value,
            "route_plan: 240 s of validity left by local clock, just now");
  EXPECT_EQ(card.rows.back().label, "Automatic Connect recoveries");
  // Two clock rows, the refusal, the acceptance and the recoveries make five. No renewal is set
  // yet, so the routing access rows are absent.
  EXPECT_EQ(card.rows.size(), 5U);

  // Zero is a real sample, not a missing one, and it is worded as "behind".
  access.app_ticket_time.local_clock_offset_ms = 0;
  access.service_ticket_time = at::V1TicketTimeStatus{};
  // An offset alone, with no uncertainty or sample age, does not count as control-plane time, so
  // the row falls back to this PC's clock.
  access.service_ticket_time->local_clock_offset_ms = 10;
  AccessRenewal renewal;
  renewal.last_outcome = "scope_refused";
  renewal.last_http_status = 403;
  renewal.scope = "tolvar";
  // The scope has a name but is not held, so the row must say "none held" and not show the name.
  renewal.scope_held = false;
  access.renewal = renewal;
  card = access_and_tickets_section(access, 0);
  EXPECT_EQ(find_row(card, "Ticket time (route service)")->value,
            "this PC's clock (no control-plane time yet; relay tolerance applies)");
  EXPECT_NE(find_row(card, "Ticket time (this app)")->value.find("0.0 s behind"),
            std::string::npos);
  EXPECT_EQ(find_row(card, "Routing access")->value, "scope refused (HTTP 403)");
  EXPECT_EQ(find_row(card, "Next renewal attempt")->value, "when needed");
  EXPECT_EQ(find_row(card, "Routing access scope")->value, "none held");
}

// Makes a ready Sydney group. Relay id and multipath stay unset, so a test can compare a group
// without them to one it fills in.
at::V1ExitGroupStatus group(std::string exit_id, bool start, std::uint64_t udp) {
  at::V1ExitGroupStatus g;
  g.exit_region_id = "syd";
  g.exit_id = std::move(exit_id);
  g.state = "ready";
  g.start_group = start;
  g.udp_flows = udp;
  return g;
}

TEST(DiagnosticsSections, RoutingDecisionsExitsAndDestinations) {
  DiagnosticsContext context;
  context.service_status.emplace();
  at::V1RouteSetStatus set;
  set.affinity = "Game_wide";
  set.refused_flows = 4;
  // The reasons add up to 3 of the 4 refusals. The row prints the total and the reasons it has,
  // without a word on the remaining one.
  set.refusals.no_exit = 1;
  set.refusals.tcp_hold_expired = 2;
  at::V1RoutePreparation preparation;
  // Ready over planned gives "1 / 2". Mel is planned but not ready, and still the row says
  // "pending none", so pending is not worked out from the other two lists.
  preparation.planned = {"mel", "syd"};
  preparation.ready = {"syd"};
  set.preparation = preparation;
  set.groups = {group("syd01", true, 0), group("syd02", false, 1)};
  at::V1MultipathStatus m;
  // Running is started minus finished, 5 - 4 = 1. Of the 4 finished, 2 found no better path, which
  // leaves 2 with an outcome not reported.
  m.optimize_checks_started = 5;
  m.optimize_checks_finished = 4;
  m.optimize_checks_no_better = 2;
  m.failover_count = 1;
  set.groups[1].multipath = m;
  set.groups[1].exit_relay_id = "syd02-x";
  at::V1DestinationStatus d;
  d.ordinal = 1;
  d.process_epoch = 3;
  d.destination_fingerprint = std::string(20, 'a');
  // Relay names carry a number that shows from 2 upward: syd01-a reads "Sydney" and sgp02-b reads
  // "Singapore 2".
  d.physical_path = {"syd01-a", "sgp02-b"};
  d.exit_region_id = "sgp";
  set.destinations = {d};
  // The same destination in both lists must give two cards with one title, which is why they are
  // counted in a loop below.
  set.recent_destinations = {d};
  // Copies the set, so it has to be complete by this point.
  context.service_status->route_set = set;

  auto sections = build_diagnostics_sections(context, 0);
  const DiagnosticsSection* decisions = find_section(sections, "Routing decisions");
  ASSERT_NE(decisions, nullptr);
  EXPECT_EQ(decisions->rows.size(), 20U);
  EXPECT_EQ(find_row(*decisions, "Mode")->value, "Per server");
  EXPECT_EQ(find_row(*decisions, "Routes refused (never sent direct)")->value,
            "4: 1 no exit available, 2 TCP wait expired");
  EXPECT_EQ(find_row(*decisions, "Regional transports accepted end-to-end")->value, "1 / 2");
  EXPECT_EQ(find_row(*decisions, "Prepared regions")->value,
            "ready syd; pending none; failed none");
  EXPECT_EQ(find_row(*decisions, "Faster-route checks (all exit groups)")->value,
            "5 started, 1 running; ended: 2 no better path, 2 outcome not reported");

  const DiagnosticsSection* warm = find_section(sections, "Exit (warm start group) \u00B7 Sydney");
  ASSERT_NE(warm, nullptr);
  EXPECT_EQ(find_row(*warm, "Stability")->value,
            "Exit relay not chosen yet; no recoveries needed");
  EXPECT_EQ(find_row(*warm, "Relay path")->value, "-");
  const DiagnosticsSection* active = find_section(sections, "Exit \u00B7 Sydney 2");
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(find_row(*active, "Stability")->value,
            "Pinned to the Sydney 2 exit relay; recovered once on the same exit");
  EXPECT_EQ(find_row(*active, "Standby")->value, "None");
  EXPECT_EQ(find_row(*active, "Destinations")->value, "0 (0 TCP, 1 UDP)");

  int destination_cards = 0;
  for (const auto& section : sections) {
    if (section.title != "Destination 1 \u00B7 process session 3") continue;
    ++destination_cards;
    EXPECT_EQ(section.rows.size(), 10U);
    EXPECT_EQ(find_row(section, "Physical exit relay")->value, "");
    EXPECT_EQ(find_row(section, "Physical path")->value, "Sydney \u203A Singapore 2");
    EXPECT_EQ(find_row(section, "Exit")->value, "Singapore");
    EXPECT_EQ(find_row(section, "Evidence at selection")->value, " /  confidence / -..- ms");
    EXPECT_EQ(find_row(section, "Current estimate")->value, "No estimate yet");
    EXPECT_EQ(find_row(section, "Observed exit-leg timing")->value, "none");
    EXPECT_EQ(find_row(section, "Process identity")->value, "pid -, created -");
  }
  EXPECT_EQ(destination_cards, 2);  // active, then recent
}

TEST(DiagnosticsSections, FingerprintIsCutByScalarValues) {
  DiagnosticsContext context;
  context.service_status.emplace();
  at::V1RouteSetStatus set;
  at::V1DestinationStatus d;
  std::string accented;
  // Each character takes two bytes in UTF-8. The cut must keep 17 characters, or 34 bytes; a cut
  // at 17 bytes would split the ninth character and leave invalid text.
  for (int i = 0; i < 20; ++i) accented += "\u00E9";
  d.destination_fingerprint = accented;
  set.destinations = {d};
  context.service_status->route_set = set;
  auto sections = build_diagnostics_sections(context, 0);
  std::string expected;
  for (int i = 0; i < 17; ++i) expected += "\u00E9";
  EXPECT_EQ(find_row(sections.back(), "Destination reference")->value, expected);
}

}  // namespace
}  // namespace quorvan::client_gui
