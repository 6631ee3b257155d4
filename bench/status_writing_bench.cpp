// Writing the two largest replies of the route service: a request pipe acknowledgement just
// under the pipe's 131072-byte limit (a full diagnostic page of 16 native records and 16 events,
// then applications up to the limit), and a development-mode service status with every member
// present and a busy route set.
#include <benchmark/benchmark.h>

#include <string>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "api_types/status/service_status.hpp"

namespace {

using namespace quorvan::api_types;
using quorvan::base::json::Tree;

// Builds one acknowledgement and one service status from fixed values, then times turning each
// into its reply text. Both are built before the timed loop and stay const, so every pass writes
// the same content and building it is not measured. The size from the last pass is therefore valid
// for all passes, and it feeds both the "bytes" counter and the throughput.
V1Gen2Acknowledgement largest_acknowledgement() {
  V1Gen2Acknowledgement ack;
  // The largest 64-bit value, which takes 20 decimal digits, the most such a number can need.
  ack.request_id = 18446744073709551615u;
  ack.selection_revision = 1234567;
  ack.service_epoch.fill(200);
  ack.status_budget_ms = 1500;
  // The reference points into the optional itself, so the page is filled in place and the optional
  // must not be emplaced again while it is in use.
  V1Gen2DiagnosticPage& page = ack.diagnostics.emplace();
  page.schema = 1;
  page.application.fill(171);
  page.driver_epoch.fill(17);
  for (int i = 0; i < 16; ++i) {
    Tree record = Tree::object();
    for (const char* key : {"sequence", "native_ms", "scope", "candidate", "endpoint", "flow",
                            "filter", "generation"}) {
      // The product is a 32-bit unsigned one and wraps from the fifth record on: 5,000,000,035
      // becomes 705,032,739. Within a record all eight members hold the same number.
      record.insert(key, Tree::of_unsigned(1000000007u * static_cast<unsigned>(i + 1)));
    }
    page.records.push_back(std::move(record));
    V1Gen2ServiceDiagnosticEvent event;
    event.sequence = static_cast<std::uint64_t>(i);
    event.kind = "udp_flow_forwarded";
    event.physical_exit.fill(99);
    event.destination =
        SocketAddress::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 27015);
    // The optional needs a value before fill can be reached through it.
    event.ticket_digest = std::array<std::uint8_t, 32>{};
    event.ticket_digest->fill(250);
    Tree evidence = Tree::object();
    evidence.insert("rtt_ms", Tree::of_float(23.75));
    evidence.insert("relay", Tree::of_string("relay-fra-01"));
    event.evidence = std::move(evidence);
    page.service.events.push_back(std::move(event));
  }
  V1Gen2Notice& notice = ack.notice.emplace();
  notice.routing_paused = true;
  notice.udp_routes["game-a"] = {7, 12, {"relay-fra-01", "relay-ams-02"}, V1Gen2RelayMetrics{}};
  V1Gen2ApplicationStatus app;
  app.application = std::array<std::uint8_t, 32>{};
  app.application->fill(255);
  app.status.value = V1Gen2TcpReadyRestartRequired{18446744073709551615u, 18446744073709551615u,
                                                   18446744073709551615u, 4294967295u,
                                                   V1Gen2UdpGuard::guard_present_bounded};
  // The loop has no condition of its own and ends only at the size limit. Each pass writes the
  // whole acknowledgement again to measure it, which is slow but happens before timing starts.
  for (int i = 0;; ++i) {
    app.slug = "game-" + std::to_string(i);
    ack.applications.push_back(app);
    // The entry that goes over the limit is taken off again, so the result is the longest list
    // that fits. A text of exactly the limit is kept.
    if (quorvan::base::json::write_json(ack).size() > kGen2AcknowledgementLimit) {
      ack.applications.pop_back();
      break;
    }
  }
  return ack;
}

V1ServiceStatus busy_status() {
  V1ServiceStatus s;
  s.state = "running";
  s.selected_executable = "C:\\Games\\Game\\game.exe";
  s.logical_route = "eu-central";
  s.physical_path = {"relay-fra-01", "relay-ams-02"};
  s.transport_session_id = "session-0123456789abcdef";
  s.process_id = 4242;
  s.process_created = 133000000000000000u;
  s.route_lease = V1StartLease{1, 2};
  s.route_generation = 3;
  s.diagnostics.emplace().service_version = "1.0.0";
  s.diagnostics->driver.emplace();
  // Lists in this status are filled with copies of one entry, so their length is what adds to the
  // text, not variety in their values.
  s.diagnostics->candidates.assign(
      8, V1ProcessCandidate{"game.exe", 4242, "launcher.exe", true, true});
  V1MultipathStatus mp;
  mp.primary_session_id = "session-0123456789abcdef";
  mp.standby_state = "ready";
  mp.recovery_state = "protected";
  mp.paths.assign(4, V1PathStatus{"path-1",
                                  "primary",
                                  "if-1",
                                  "Ethernet",
                                  {"relay-fra-01", "relay-ams-02"},
                                  "relay-ams-02",
                                  9,
                                  23.5,
                                  1.25,
                                  0.5,
                                  true});
  // Copied rather than moved, because the exit group below needs it too. With eight groups, the
  // status holds nine copies and so 36 paths.
  s.multipath = mp;
  V1RouteSetStatus& rs = s.route_set.emplace();
  rs.affinity = "game";
  rs.location_status = "ready";
  V1ExitGroupStatus group;
  group.exit_region_id = "eu";
  group.exit_id = "eu-1";
  group.state = "ready";
  group.multipath = mp;
  // The group must be complete here, since assign copies it and later changes to it would not
  // reach the list.
  rs.groups.assign(8, group);
  V1DestinationStatus dest;
  dest.masked = "203.0.113.x";
  dest.exit_region_id = "eu";
  dest.reason = "evidence";
  dest.basis = "measured";
  dest.confidence = "high";
  dest.selection_basis = "measured";
  dest.selection_confidence = "high";
  dest.physical_path = {"relay-fra-01", "relay-ams-02"};
  dest.destination_fingerprint = "0123456789abcdef";
  dest.first_contact = V1FirstContact{"ready", 1, 2, 3, 4, 5};
  // The same entry fills both lists, giving 128 destinations to write.
  rs.destinations.assign(64, dest);
  rs.recent_destinations.assign(64, dest);
  rs.preparation = V1RoutePreparation{"eu", true, {"eu", "us"}, {"eu"}, {"us"}, {}, 1, 2};
  s.revision = 99;
  s.ticket_time = V1TicketTimeStatus{"control_plane", -12, 5, 6, {}, 0, {}};
  s.watch.emplace().observed_slugs = {"game-a", "game-b"};
  return s;
}

void BM_AcknowledgementAtPipeLimit(benchmark::State& state) {
  const V1Gen2Acknowledgement ack = largest_acknowledgement();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reply = encode_v1_gen2_acknowledgement_reply(ack);
    // A failed encoding counts as 0 bytes, so it shows up as a zero in the "bytes" counter and not
    // as an error.
    bytes = reply.ok() ? reply->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // Multiplying works because each iteration wrote the same number of bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_AcknowledgementAtPipeLimit);

void BM_ServiceStatusBusyRoute(benchmark::State& state) {
  const V1ServiceStatus status = busy_status();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = write_v1_service_status_json(status);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ServiceStatusBusyRoute);

}  // namespace

BENCHMARK_MAIN();
