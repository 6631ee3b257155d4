#pragma once

// The "[Tolvar map transfer]" part of the copied diagnostics: how far the game got in moving the
// player into a battle map, read from the tail of the game's own log, and whether the route
// service saw the map server's UDP traffic go through the relays. Reading the log and waiting for
// the route service block, so this runs on the clipboard worker's thread, never the window's.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api_types/pipe/gen2_pipe.hpp"
#include "api_types/net_address.hpp"
#include "base/blocking_spawner.hpp"
#include "base/result.hpp"
#include "client_gui/views/diagnostics_sections.hpp"
#include "client_gui/tasks/game_map_records.hpp"

namespace quorvan::client_gui {

inline constexpr std::string_view kMapTransferHeading = "[Tolvar map transfer]";
inline constexpr std::string_view kGameLogUnavailable = "Game log unavailable";
inline constexpr std::string_view kNoRecentGameLog = "No recently updated game log";
inline constexpr std::uint64_t kGameLogTailBytes = 2 * 1024 * 1024;

// A map transfer row is shown and copied as a diagnostics row.
using MapTransferRow = DiagnosticsRow;

// What the log says about the last map connection and the voice room.
struct GameLogSummary {
  std::optional<std::string_view> stage_step;
  std::string_view stage_state;
  std::string stage_log_time;  // may be empty
  std::optional<std::string_view> after_map_event;
  std::optional<std::string_view> voice_event;
  std::string voice_event_log_time;
  std::optional<api_types::SocketAddress> map_server;
  std::uint32_t voice_join_failures = 0;
  std::uint32_t voice_disconnects = 0;
};

// A summary, or "Game log unavailable" / "No recently updated game log".
using GameLogReading = std::variant<GameLogSummary, std::string_view>;

GameLogSummary parse_game_log(std::span<const std::uint8_t> tail);
// "Morvel/Tolvar/Player.log" under the LocalLow folder; none when that folder is unknown.
std::optional<std::filesystem::path> game_log_path();
// Reads at most the newest 2 MiB of a log modified within the last 30 minutes of `now`.
GameLogReading read_game_log(const std::optional<std::filesystem::path>& path,
                             std::chrono::system_clock::time_point now);

// UDP forwarding events of the route service, tallied.
struct UdpEvidenceTally {
  std::uint64_t captured = 0;
  std::uint64_t relay_associations = 0;
  std::uint64_t replies_via_relay = 0;
  std::uint64_t accepted_by_windows = 0;
  std::uint64_t failed_injection_acks = 0;
  std::optional<std::string_view> last_forwarding_issue;

  // False for a code this tally does not know.
  bool record(std::string_view code, std::uint32_t detail);
  // "Captured 1, relay associations 0, ..." and the last forwarding issue when one is set.
  std::string text() const;
};

struct RenewalFailure {
  std::string_view text;
  std::uint32_t detail = 0;
};

struct DestinationTally {
  api_types::SocketAddress peer;
  std::uint64_t sequence = 0;  // of the peer's most recent event
  UdpEvidenceTally tally;
};

struct MapTransferEvidence {
  UdpEvidenceTally all_destinations;
  UdpEvidenceTally same_map_server;
  std::optional<RenewalFailure> renewal_failure;
  std::vector<DestinationTally> per_destination;
  std::uint64_t next_sequence = 0;
};

// Folds one evidence record, in record order.
void record_evidence_event(MapTransferEvidence& evidence,
                           const std::optional<api_types::SocketAddress>& map_server,
                           const std::optional<api_types::SocketAddress>& peer,
                           std::string_view code, std::uint32_t detail);

struct MapTransferEvidenceResult {
  MapTransferEvidence evidence;
  std::uint64_t records = 0;
  bool complete = false;    // read up to the newest record there was
  bool older_lost = false;  // expired, overwritten, or a saturated journal
};

// The routing scope of the game's recent routing that a copy names, with the route service
// instance that routed it: its journal is read only while that instance still runs.
struct RecentTolvarScope {
  std::uint64_t selection_revision = 0;
  api_types::Bytes32 application{};
  std::uint64_t scope = 0;
  api_types::Bytes16 service_epoch{};
};

// Events asked for in one page of the journal.
inline constexpr std::uint32_t kMapTransferPageLimit = 16;

// Reads the scope's journal through `pages` and folds each event it counts into the evidence;
// `records` is the number of pages the read obtained.
boost::asio::awaitable<MapTransferEvidenceResult> read_map_transfer_evidence(
    RecentTolvarScope scope, std::optional<api_types::SocketAddress> map_server,
    Gen2DiagnosticPageSource pages, GameMapPacing pacing = {});

// The fetch runs with the blocking pool of the runtime it runs on.
using MapTransferEvidenceFetch =
    std::function<boost::asio::awaitable<base::Result<MapTransferEvidenceResult>>(
        RecentTolvarScope, std::optional<api_types::SocketAddress>, base::BlockingSpawner)>;

// Reads the scope's evidence from the route service through its request pipe.
boost::asio::awaitable<base::Result<MapTransferEvidenceResult>> fetch_map_transfer_evidence(
    RecentTolvarScope scope, std::optional<api_types::SocketAddress> map_server,
    base::BlockingSpawner blocking);

// The rows from a log reading and the evidence (none: no scope or no result), collected at `now`.
std::vector<MapTransferRow> map_transfer_rows(
    const GameLogReading& log, const std::optional<MapTransferEvidenceResult>& evidence,
    std::chrono::system_clock::time_point now);

// Reads the log and, with a scope, runs the evidence fetch to completion on a runtime of its own.
// Never fails: every failure becomes a row's text.
std::vector<MapTransferRow> collect_map_transfer_rows(
    const std::optional<RecentTolvarScope>& scope,
    const MapTransferEvidenceFetch& fetch = fetch_map_transfer_evidence);

// The heading line, then one "Label: value" line per row.
std::string map_transfer_section_text(const std::vector<MapTransferRow>& rows);

}  // namespace quorvan::client_gui
