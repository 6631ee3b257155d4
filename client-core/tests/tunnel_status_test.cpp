/*
 * Checks how a route service status becomes the tunnel record shown by the client: a phase with
 * its error text, an optional detail line and the route id. Each case converts one status and
 * compares the whole record.
 */
#include "client_core/routing/tunnel_status.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvan::client_core {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// A fixed time passed in as the present, so the results do not depend on the clock.
const system_clock::time_point kNow{seconds(1'700'000'100)};

// A status of the route service with every member the tunnel record does not take filled too.
api_types::V1ServiceStatus status_of(std::string state) {
  api_types::V1ServiceStatus s;
  s.state = std::move(state);
  s.logical_route = "lr-7";
  s.physical_path = {"r1", "r2"};
  s.transport_session_id = "t-1";
  s.process_id = 4120;
  s.route_generation = 3;
  s.game_display_name = "Alpha";
  s.revision = 9;
  return s;
}

TEST(TunnelStatus, TheStatusGivesOnlyTheStateItsTextAndTheRoute) {
  struct Case {
    api_types::V1ServiceStatus status;
    ConnectionState state;
    std::optional<std::string> detail;
  };
  auto error = status_of("error");
  error.error = "driver refused";
  auto recovering = status_of("active");
  recovering.multipath = api_types::V1MultipathStatus{};
  recovering.multipath->recovery_state = "recovering";
  auto preparing = status_of("waiting_for_process");
  preparing.stage = "preparing_routes";
  // The state word alone does not decide. "active" turns back to Connecting while multipath is
  // recovering, and the preparing_routes stage selects its own detail text. An error without text
  // gets "V1 route failed". An unknown word such as "sideways" counts as Connecting but without a
  // detail line.
  const std::vector<Case> cases = {
      {status_of("idle"), {ConnectionPhase::Disconnected, ""}, std::nullopt},
      {error, {ConnectionPhase::Error, "driver refused"}, std::nullopt},
      {status_of("error"), {ConnectionPhase::Error, "V1 route failed"}, std::nullopt},
      {status_of("active"), {ConnectionPhase::Connected, ""}, std::nullopt},
      {recovering, {ConnectionPhase::Connecting, ""}, "Reconnecting..."},
      {preparing, {ConnectionPhase::Connecting, ""}, "Preparing connection..."},
      {status_of("connecting_transport"), {ConnectionPhase::Connecting, ""}, "Connecting..."},
      {status_of("sideways"), {ConnectionPhase::Connecting, ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    const TunnelStatus tunnel = tunnel_status_from_service_status(c.status, kNow);
    // Starts from an empty record, so a member that the conversion fills unexpectedly breaks the
    // comparison. The route id is expected in every case, idle and error included.
    TunnelStatus expected;
    expected.state = c.state;
    expected.detail = c.detail;
    expected.route_id = "lr-7";
    // Every other member stays empty: no relay, handshake, counters, traffic kinds, game,
    // route table or backup flags.
    EXPECT_EQ(tunnel, expected) << c.status.state;
  }
}

}  // namespace
}  // namespace quorvan::client_core
