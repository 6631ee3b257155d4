#include "client_gui/tasks/map_transfer.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/run_coroutine.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

namespace fs = std::filesystem;
namespace at = api_types;
using std::chrono::minutes;
using std::chrono::seconds;

GameLogSummary parse(std::string_view text) {
  return parse_game_log(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string row_value(const std::vector<MapTransferRow>& rows, std::string_view label) {
  for (const auto& row : rows) {
    if (row.label == label) return row.value;
  }
  return "<absent>";
}

TEST(GameLog, StagesAddressAndLogTime) {
  GameLogSummary s = parse(
      "[2024-05-01 12:00:00] realm\n"
      "[Network] ConnectUpdater.Connect started id=battle.\n"
      "[Network] ConnectUpdater.PeerConnect completed id=battle. address=203.0.113.9:7777\r\n"
      "[Network] ConnectUpdater.Connect starting id=battle.\n"
      "[Network] ConnectUpdater.GetPing failed id=battle2\n");
  EXPECT_EQ(s.stage_step, "Peer handshake");
  EXPECT_EQ(s.stage_state, "completed");
  EXPECT_EQ(s.stage_log_time, "2024-05-01 12:00:00");
  ASSERT_TRUE(s.map_server);
  EXPECT_EQ(*s.map_server, at::SocketAddress::ipv4({203, 0, 113, 9}, 7777));

  // A log-time line only sets the time, whatever follows on it.
  s = parse("[2024-05-01 12:00:00][Network] ConnectUpdater.Connect started id=battle\n");
  EXPECT_FALSE(s.stage_step);

  // A new map connection forgets the server; a started handshake without an address too.
  s = parse(
      "[Network] ConnectUpdater.PeerConnect completed id=battle address=[2001:db8::1]:9000\n"
      "[Network] RoomConnection.DisconnectedNetworkPeerPacket battle 3\n");
  EXPECT_TRUE(s.map_server);
  EXPECT_EQ(s.after_map_event, "Battle peer disconnected");
  EXPECT_EQ(s.stage_log_time, "");
  s = parse(
      "[Network] ConnectUpdater.PeerConnect completed id=battle address=203.0.113.9:1\n"
      "[Network] ConnectUpdater.PeerConnect started id=battle address=nonsense\n");
  EXPECT_FALSE(s.map_server);
  s = parse(
      "[Network] ConnectUpdater.PeerConnect completed id=battle address=203.0.113.9:1\n"
      "[Network] NetworkStep - Changed on \"InRealmNotInBattle\"\n"
      "[Network] ConnectUpdater.Connect started id=battle\n");
  EXPECT_FALSE(s.map_server);
  EXPECT_FALSE(s.after_map_event);
  EXPECT_EQ(s.stage_step, "Map connection");
}

TEST(GameLog, VoiceEventsAndEventsBeforeAnyStage) {
  GameLogSummary s = parse(
      "[Network] RoomConnection.DisconnectedNetworkPeerPacket battle\n"
      "[2024-05-01 12:00:05]\n"
      "[EOS] battle-1 - Can't join voice room. NoConnection. retrying later\n"
      "[EOS] battle-1 - NotifyDisconnected NoConnection.\n"
      "[EOS] battle-2 - Successfully joined room. \n");
  EXPECT_FALSE(s.after_map_event);  // before any stage
  EXPECT_EQ(s.voice_event, "Joined");
  EXPECT_EQ(s.voice_event_log_time, "2024-05-01 12:00:05");
  EXPECT_EQ(s.voice_join_failures, 1U);
  EXPECT_EQ(s.voice_disconnects, 1U);
}

TEST(MapTransferEvidence, TalliesAndRenewalFailures) {
  const auto map = at::SocketAddress::ipv4({203, 0, 113, 9}, 7777);
  const auto other = at::SocketAddress::ipv4({203, 0, 113, 9}, 7778);
  MapTransferEvidence e;
  record_evidence_event(e, map, map, "native_udp_read", 0);
  record_evidence_event(e, map, other, "native_udp_injection_ack", 1);
  record_evidence_event(e, map, map, "native_udp_injection_ack", 0);
  record_evidence_event(e, map, map, "relay_enqueue_result", 0);  // not recognised
  record_evidence_event(e, map, std::nullopt, "relay_reply_refused", 0);
  record_evidence_event(e, map, map, "tcp_renew_permit_timeout", 503);
  EXPECT_EQ(e.all_destinations.text(),
            "Captured 1, relay associations 0, replies via relay 0, accepted by Windows 1, failed "
            "injection acknowledgments 1. Last forwarding issue: Incoming relay association "
            "refused");
  EXPECT_EQ(e.same_map_server.text(),
            "Captured 1, relay associations 0, replies via relay 0, accepted by Windows 0, failed "
            "injection acknowledgments 1");
  EXPECT_EQ(e.per_destination.size(), 2U);
  EXPECT_EQ(e.next_sequence, 3U);

  MapTransferEvidenceResult result{e, 6, true, false};
  auto rows = map_transfer_rows(GameLogSummary{}, result, std::chrono::system_clock::time_point{});
  EXPECT_EQ(row_value(rows, "Last observed Tolvar TCP renewal failure"),
            "Permit request timed out (HTTP 503)");
  EXPECT_EQ(row_value(rows, "Map relay reply"), "Unknown (map server and port unavailable)");
  EXPECT_EQ(row_value(rows, "Relay evidence").substr(0, 26), "Read all retained records.");
  EXPECT_EQ(row_value(rows, "Collected at (Unix seconds, UTC)"), "0");
  result.evidence.renewal_failure->detail = 0;
  result.complete = false;
  rows = map_transfer_rows(GameLogSummary{}, result, std::chrono::system_clock::time_point{});
  EXPECT_EQ(row_value(rows, "Last observed Tolvar TCP renewal failure"),
            "Permit request timed out");
  EXPECT_EQ(row_value(rows, "Relay evidence").substr(0, 13), "Partial read.");
}

TEST(MapTransferRows, OnlyTheFourMostRecentDestinations) {
  MapTransferEvidence e;
  for (std::uint8_t i = 1; i <= 6; ++i) {
    auto peer = at::SocketAddress::ipv4({198, 51, 100, i}, 5000);
    for (std::uint8_t n = 0; n < i; ++n) record_evidence_event(e, std::nullopt, peer, "relay_association", 0);
  }
  auto rows = map_transfer_rows(GameLogSummary{}, MapTransferEvidenceResult{e, 21, true, true},
                                std::chrono::system_clock::time_point{});
  EXPECT_EQ(row_value(rows, "Recent UDP destination 1 (map unknown)").substr(0, 33),
            "Captured 0, relay associations 6,");
  EXPECT_EQ(row_value(rows, "Recent UDP destination 4 (map unknown)").substr(0, 33),
            "Captured 0, relay associations 3,");
  EXPECT_EQ(row_value(rows, "Recent UDP destination 5 (map unknown)"), "<absent>");
  EXPECT_EQ(row_value(rows, "Relay evidence").substr(0, 58),
            "Older records expired or overwritten, or journal saturated");
  rows = map_transfer_rows(GameLogSummary{}, MapTransferEvidenceResult{}, {});
  EXPECT_EQ(row_value(rows, "Relay reply"), "Unavailable (RouteService did not return records)");
}

class GameLogFile : public ::testing::Test {
 protected:
  void write(std::string_view text, std::chrono::system_clock::time_point modified) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
    fs::last_write_time(path_, fs::file_time_type::clock::from_sys(modified));
  }
  test::TemporaryMachine machine_;
  fs::path path_ = *game_log_path();
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

TEST_F(GameLogFile, LivesUnderLocalLowAndIsReadOnlyWhenRecent) {
  EXPECT_EQ(path_, machine_.root() / "Users" / std::to_string(::geteuid()) /
                       "AppData/LocalLow/Morvel/Tolvar/Player.log");
  EXPECT_EQ(std::get<std::string_view>(read_game_log(path_, now_)), kGameLogUnavailable);
  const std::string line = "[Network] ConnectUpdater.Connect started id=battle\n";
  write(line, now_ - minutes(31));
  EXPECT_EQ(std::get<std::string_view>(read_game_log(path_, now_)), kNoRecentGameLog);
  write(line, now_ + minutes(1));
  EXPECT_EQ(std::get<std::string_view>(read_game_log(path_, now_)), kNoRecentGameLog);
  write(line, now_ - seconds(1800));
  ASSERT_TRUE(std::holds_alternative<GameLogSummary>(read_game_log(path_, now_)));

  auto rows = collect_map_transfer_rows(std::nullopt);
  EXPECT_EQ(rows[0], (MapTransferRow{"Last map connection stage", "Map connection started"}));
  EXPECT_EQ(row_value(rows, "Relay reply"), "Unavailable (no recent Tolvar routing scope)");
  std::string text = map_transfer_section_text(rows);
  EXPECT_TRUE(text.starts_with(
      "[Tolvar map transfer]\nLast map connection stage: Map connection started\n"))
      << text;
}

TEST_F(GameLogFile, ALinkOrAFolderInItsPlaceIsUnavailable) {
  write("x\n", now_);
  fs::path real = path_.parent_path() / "real.log";
  fs::rename(path_, real);
  fs::create_symlink(real, path_);
  EXPECT_EQ(std::get<std::string_view>(read_game_log(path_, now_)), kGameLogUnavailable);
  fs::remove(path_);
  fs::create_directory(path_);
  EXPECT_EQ(std::get<std::string_view>(read_game_log(path_, now_)), kGameLogUnavailable);
}

TEST_F(GameLogFile, OnlyTheNewestTwoMebibytesAreScanned) {
  // The voice line sits in the first MiB, outside the newest 2 MiB.
  std::string text = "[EOS] battle-1 - Successfully joined room.\n";
  text += std::string(1024 * 1024, 'a');
  text += "\n[Network] ConnectUpdater.GetPing started id=battle\n";
  text += std::string(2 * 1024 * 1024 - 60, 'b');
  text += "\n[Network] ConnectUpdater.StartHost completed id=battle\n";
  write(text, now_);
  auto reading = read_game_log(path_, now_);
  ASSERT_TRUE(std::holds_alternative<GameLogSummary>(reading));
  EXPECT_EQ(std::get<GameLogSummary>(reading).stage_step, "Network host");
  EXPECT_FALSE(std::get<GameLogSummary>(reading).voice_event);

  // Cut inside a stage line: that partial line must not count as a stage.
  std::string partial = std::string(1024, 'c') +
                        "\n[Network] ConnectUpdater.GetPing started id=battle\n" +
                        std::string(kGameLogTailBytes - 30, 'd') + "\n";
  write(partial, now_);
  reading = read_game_log(path_, now_);
  ASSERT_TRUE(std::holds_alternative<GameLogSummary>(reading));
  EXPECT_FALSE(std::get<GameLogSummary>(reading).stage_step);
}

TEST_F(GameLogFile, EvidenceFetchRunsOnItsOwnRuntimeWithTheMapServer) {
  write("[Network] ConnectUpdater.PeerConnect completed id=battle address=203.0.113.9:7777\n",
        now_);
  std::optional<at::SocketAddress> asked;
  MapTransferEvidenceFetch fetch =
      [&](RecentTolvarScope scope, std::optional<at::SocketAddress> server,
          base::BlockingSpawner blocking)
      -> boost::asio::awaitable<base::Result<MapTransferEvidenceResult>> {
    asked = server;
    EXPECT_TRUE(blocking);
    MapTransferEvidenceResult result;
    result.records = scope.scope;
    result.complete = true;
    record_evidence_event(result.evidence, server, server, "relay_reply_association", 0);
    co_return result;
  };
  const RecentTolvarScope scope{1, {7}, 9, {3}};
  auto rows = collect_map_transfer_rows(scope, fetch);
  EXPECT_EQ(asked, at::SocketAddress::ipv4({203, 0, 113, 9}, 7777));
  EXPECT_EQ(row_value(rows, "Recent UDP for the same map server and port"),
            "Captured 0, relay associations 0, replies via relay 1, accepted by Windows 0, failed "
            "injection acknowledgments 0");
  // Through the request pipe with no route service on this machine: the read gets no page.
  rows = collect_map_transfer_rows(scope);
  EXPECT_EQ(row_value(rows, "Relay reply"), "Unavailable (RouteService did not return records)");
}

TEST(MapTransferEvidenceRead, PagesTheScopesJournalAndFoldsEachEventUpToTheFirstNewest) {
  const auto map = at::SocketAddress::ipv4({203, 0, 113, 9}, 7777);
  const RecentTolvarScope scope{5, {0xAB}, 12, {4}};
  std::vector<at::V1Gen2DiagnosticRequest> seen;
  auto event = [&](std::uint64_t sequence, std::string kind) {
    at::V1Gen2ServiceDiagnosticEvent e;
    e.sequence = sequence;
    e.kind = std::move(kind);
    e.destination = map;
    return e;
  };
  Gen2DiagnosticPageSource pages =
      [&](at::Bytes16 epoch, at::V1Gen2DiagnosticRequest request)
      -> boost::asio::awaitable<base::Result<at::V1Gen2DiagnosticPage>> {
    EXPECT_EQ(epoch, scope.service_epoch);
    seen.push_back(request);
    at::V1Gen2DiagnosticPage page;
    page.driver_epoch[0] = 1;
    if (seen.size() == 1) {
      page.service.next = 1;
      page.service.newest = 2;
      page.service.expired = 1;
      page.service.events = {event(1, "native_udp_read")};
    } else {
      // Sequence 3 came after the first page: it is not counted.
      page.service.next = 3;
      page.service.newest = 3;
      page.service.events = {event(2, "relay_reply_association"), event(3, "native_udp_read")};
    }
    co_return page;
  };
  auto result = testing::run_coroutine(read_map_transfer_evidence(
      scope, map, pages, {std::chrono::milliseconds(3000), std::chrono::milliseconds(1)}));
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[0].selection_revision, 5U);
  EXPECT_EQ(seen[0].application, scope.application);
  EXPECT_EQ(seen[0].scope, 12U);
  EXPECT_EQ(seen[0].limit, kMapTransferPageLimit);
  EXPECT_FALSE(seen[0].driver_epoch);
  EXPECT_EQ(seen[1].service_after, 1U);
  EXPECT_EQ(result.records, 2U);
  EXPECT_TRUE(result.complete);
  EXPECT_TRUE(result.older_lost);
  EXPECT_EQ(result.evidence.same_map_server.text(),
            "Captured 1, relay associations 0, replies via relay 1, accepted by Windows 0, failed "
            "injection acknowledgments 0");
}

}  // namespace
}  // namespace quorvan::client_gui
