/*
 * Turns the recent game log and the routing service's diagnostic events into label/value rows
 * about the last map connection. The log tail is parsed line by line into a summary, whose map
 * server address then goes to the evidence fetch, so the log has to be read first. Each diagnostic
 * event is folded into tallies for all destinations, for its own peer and, when the address
 * matches, for the map server. The row builder merges both halves and puts an explanatory row
 * where one is absent, and the section text is redacted as a whole at the end.
 */
#include "client_gui/tasks/map_transfer.hpp"

#include "base/block_on.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include "base/runtime.hpp"
#include "client_core/redaction.hpp"
#include "client_gui/tasks/gen2_pipe_client.hpp"
#include "platform/files/foreign_file.hpp"

namespace quorvan::client_gui {
namespace asio = boost::asio;
namespace at = api_types;

namespace {

using namespace std::string_view_literals;

// Compares plain ASCII ranges, so the answer doesn't depend on the locale and a negative char is
// harmless, unlike with std::isdigit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// "[YYYY-MM-DD hh:mm:ss" at the start of a line of at least 20 bytes.
bool is_log_time_line(std::string_view line) {
  // A 'd' stands for any digit and every other character must match itself. The shape is exactly
  // 20 characters long, so the size check below keeps line[i] in range. Values aren't checked:
  // month 99 passes.
  static constexpr std::string_view kShape = "[dddd-dd-dd dd:dd:dd";
  if (line.size() < 20) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd' ? !is_digit(line[i]) : line[i] != kShape[i]) return false;
  }
  return true;
}

// The result is a view into the caller's buffer and lives no longer than that buffer does.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Splits on runs of whitespace, so " a  b " gives "a" and "b", and blank text gives an empty
// vector. The words are views into the given text.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !is_space(text[end])) ++end;
    // Trailing whitespace leaves end equal to at; without this test it would add an empty word.
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// Both views point at string literals in the tables below, so a text found by look_up may be
// stored in a summary that outlives the log buffer.
struct Named {
  std::string_view word;
  std::string_view text;
};

// scan_connection_step compares the display texts "Map connection" and "Peer handshake" as well as
// showing them, so rewording either one here means changing it there too.
constexpr std::array<Named, 6> kSteps = {{
    {"Connect"sv, "Map connection"sv},
    {"GetPing"sv, "Server ping"sv},
    {"StartHost"sv, "Network host"sv},
    {"GetAddress"sv, "Server address lookup"sv},
    {"PeerConnect"sv, "Peer handshake"sv},
    {"PeerAuthorize"sv, "Peer authorization"sv},
}};
// Two spellings of completion share one text. "started" is also compared by scan_connection_step
// and has to stay in step with it.
constexpr std::array<Named, 5> kStates = {{
    {"started"sv, "started"sv},
    {"restart"sv, "restarting"sv},
    {"complete"sv, "completed"sv},
    {"completed"sv, "completed"sv},
    {"failed"sv, "failed"sv},
}};
// These codes are tested before the tallies, so an event listed here changes no packet counter.
constexpr std::array<Named, 4> kRenewalFailures = {{
    {"tcp_renew_permit_failed"sv, "Permit request failed"sv},
    {"tcp_renew_commit_failed"sv, "Could not commit the renewed permit"sv},
    {"tcp_renew_prepare_failed"sv, "Driver could not prepare renewal"sv},
    {"tcp_renew_permit_timeout"sv, "Permit request timed out"sv},
}};
// Several codes deliberately share one text. The array size must equal the number of entries: a
// larger one would leave blank entries whose empty word matches an empty code.
constexpr std::array<Named, 19> kForwardingIssues = {{
    {"udp_breaker_open"sv, "UDP fallback triggered"sv},
    {"relay_reply_inject_drop"sv, "Reply injection failed"sv},
    {"relay_reply_refused"sv, "Incoming relay association refused"sv},
    {"relay_association_refused"sv, "Outgoing relay association refused"sv},
    {"approved_destination_drop"sv, "Destination refused"sv},
    {"candidate_destination_drop"sv, "Destination refused"sv},
    {"stale_capture_drop"sv, "Packet expired before forwarding"sv},
    {"pending_expired_drop"sv, "Packet expired before forwarding"sv},
    {"exit_capacity_drop"sv, "Routing queue or exit at capacity"sv},
    {"pending_capacity_drop"sv, "Routing queue or exit at capacity"sv},
    {"failed_exit_endpoint_drop"sv, "Routing queue or exit at capacity"sv},
    {"selection_worker_drop"sv, "Driver route selection failed"sv},
    {"native_selection_drop"sv, "Driver route selection failed"sv},
    {"route_no_exit_drop"sv, "Route selection failed"sv},
    {"route_plan_stale_drop"sv, "Route selection failed"sv},
    {"route_selection_drop"sv, "Route selection failed"sv},
    {"route_udp_unavailable_drop"sv, "Route selection failed"sv},
    {"relay_unavailable_drop"sv, "Relay connection unavailable"sv},
    {"relay_connect_failed_drop"sv, "Relay connection unavailable"sv},
}};

// Linear search in which the first match wins; an unknown word gives nullopt, which callers take
// as "ignore this".
template <std::size_t N>
std::optional<std::string_view> look_up(const std::array<Named, N>& table, std::string_view word) {
  for (const auto& entry : table) {
    if (entry.word == word) return entry.text;
  }
  return std::nullopt;
}

// Sets matched to true on a hit and otherwise leaves it alone, so the caller must start it at
// false. The failed join is matched by prefix because more text may follow; the other messages
// must match whole.
void scan_voice_line(GameLogSummary& summary, std::string_view message,
                     const std::string& log_time, bool& matched) {
  std::optional<std::string_view> event;
  if (message == "NotifyDisconnected NoConnection.") {
    event = "Disconnected (NoConnection)";
    // The two counters add up over the whole tail, while voice_event keeps just the latest event.
    // A kick changes the event but counts as neither failure.
    ++summary.voice_disconnects;
  } else if (message == "NotifyDisconnected UserKicked.") {
    event = "Removed from room (UserKicked)";
  } else if (message == "Successfully joined room.") {
    event = "Joined";
  } else if (message.starts_with("Can't join voice room. NoConnection.")) {
    event = "Join failed (NoConnection)";
    ++summary.voice_join_failures;
  }
  if (!event) return;
  summary.voice_event = event;
  summary.voice_event_log_time = log_time;
  matched = true;
}

// Expects a step, a state and an id, in that order. For "GetPing complete id=battle." the tables
// give "Server ping" and "completed", and the trailing dot is stripped before the id is compared.
// Anything unrecognised leaves the summary as it was.
void scan_connection_step(GameLogSummary& summary, std::string_view rest,
                          const std::string& log_time) {
  std::vector<std::string_view> words = words_of(rest);
  if (words.size() < 3) return;
  std::string_view id = words[2];
  while (!id.empty() && id.back() == '.') id.remove_suffix(1);
  if (id != "id=battle") return;
  auto step = look_up(kSteps, words[0]);
  auto state = look_up(kStates, words[1]);
  if (!step || !state) return;
  // A new map connection forgets the previous server and what followed it; otherwise old traffic
  // would be attributed to the new map.
  if (*step == "Map connection" && *state == "started") {
    summary.after_map_event.reset();
    summary.map_server.reset();
  }
  if (*step == "Peer handshake") {
    std::optional<at::SocketAddress> address;
    for (std::size_t i = 3; i < words.size(); ++i) {
      if (!words[i].starts_with("address=")) continue;
      // Skips the 8 characters of "address=".
      address = at::parse_socket_address(words[i].substr(8));
      break;  // the first address word decides, valid or not
    }
    // A handshake that starts without a valid address clears the server, since the old one may no
    // longer apply. In any other state a missing address keeps the server already known, so a
    // plain completion line doesn't lose it.
    if (address) {
      summary.map_server = address;
    } else if (*state == "started") {
      summary.map_server.reset();
    }
  }
  // Step, state and time are replaced together, so they describe the same line. Once stage_step is
  // set, parse_game_log also starts to accept the lines that report the end of a battle
  // connection.
  summary.stage_step = step;
  summary.stage_state = *state;
  summary.stage_log_time = log_time;
}

std::string tally_line(std::string_view label, std::uint64_t count) {
  return std::string(label) + std::to_string(count);
}

}  // namespace

// Makes a single pass from oldest to newest, so later lines overwrite earlier ones. The summary
// holds literals and copies, never views into tail, so the buffer may be freed afterwards.
GameLogSummary parse_game_log(std::span<const std::uint8_t> tail) {
  GameLogSummary summary;
  std::string_view text(reinterpret_cast<const char*>(tail.data()), tail.size());
  // An event gets the time of the nearest time line above it, or an empty string if the tail has
  // none before it.
  std::string log_time;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The carriage return is dropped just for lines that ended in a newline; an unterminated last
    // line keeps its own.
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    if (line.empty()) continue;
    if (is_log_time_line(line)) {
      // Skips the opening bracket and takes the 19 characters of date and time. The rest of a time
      // line isn't searched for events.
      log_time.assign(line.substr(1, 19));
      continue;
    }
    if (line.size() >= 13 && line.starts_with("[EOS] battle-")) {
      // 13 is the length of "[EOS] battle-". What stands between it and the first " - " is
      // ignored, and the message begins three characters after that separator.
      std::string_view rest = line.substr(13);
      if (auto dash = rest.find(" - "); dash != std::string_view::npos) {
        bool matched = false;
        scan_voice_line(summary, trimmed(rest.substr(dash + 3)), log_time, matched);
        if (matched) continue;
      }
    }
    // Without a recorded stage these lines would refer to a connection that began before the tail,
    // so they are skipped.
    if (summary.stage_step) {
      if (line.starts_with("[Network] RoomConnection.DisconnectedNetworkPeerPacket battle")) {
        summary.after_map_event = "Battle peer disconnected";
        continue;
      }
      if (line.starts_with("[Network] NetworkStep - Changed on \"InRealmNotInBattle\"")) {
        summary.after_map_event = "Returned to realm outside battle";
        continue;
      }
    }
    constexpr std::string_view kStep = "[Network] ConnectUpdater.";
    if (line.starts_with(kStep)) scan_connection_step(summary, line.substr(kStep.size()), log_time);
  }
  return summary;
}

std::optional<std::filesystem::path> game_log_path() {
  auto folder = platform::local_app_data_low_dir();
  if (!folder) return std::nullopt;
  return *folder / "Morvel/Tolvar/Player.log";
}

// Returns either a parsed summary or one of two fixed reasons. A file that can't be opened or read
// is reported as unavailable, an old one as not recent.
GameLogReading read_game_log(const std::optional<std::filesystem::path>& path,
                             std::chrono::system_clock::time_point now) {
  if (!path) return kGameLogUnavailable;
  auto file = platform::ForeignFile::open(*path);
  if (!file) return kGameLogUnavailable;
  // A modification time in the future is also treated as not recent, which keeps the subtraction
  // from going negative. The cast drops fractions, so an age of 1800.9 seconds still passes and
  // 1801 doesn't.
  if (file->modified() > now ||
      std::chrono::duration_cast<std::chrono::seconds>(now - file->modified()) >
          std::chrono::seconds(1800)) {
    return kNoRecentGameLog;
  }
  // A file of exactly the limit is read whole from offset 0 and keeps its first line.
  const bool cut = file->size() > kGameLogTailBytes;
  auto bytes = file->read_at(cut ? file->size() - kGameLogTailBytes : 0, kGameLogTailBytes);
  if (!bytes) return kGameLogUnavailable;
  std::span<const std::uint8_t> tail(*bytes);
  if (cut) {
    // The first line read is a partial one.
    auto newline = std::find(tail.begin(), tail.end(), std::uint8_t{'\n'});
    // Without any newline the tail becomes empty, which parses to an empty summary rather than an
    // error.
    tail = newline == tail.end() ? tail.last(0) : tail.subspan(newline - tail.begin() + 1);
  }
  return parse_game_log(tail);
}

// Returns true if the event changed the tally. record_evidence_event uses this to keep unknown
// codes from creating destination entries.
bool UdpEvidenceTally::record(std::string_view code, std::uint32_t detail) {
  if (code == "native_udp_read") {
    ++captured;
  } else if (code == "relay_association") {
    ++relay_associations;
  } else if (code == "relay_reply_association") {
    ++replies_via_relay;
  } else if (code == "native_udp_injection_ack") {
    // A nonzero detail means the injection was accepted, zero that it failed.
    ++(detail != 0 ? accepted_by_windows : failed_injection_acks);
  } else if (code == "relay_enqueue_result") {
    // Zero isn't a refusal, so it leaves the tally untouched and is reported as not counted.
    if (detail == 0) return false;
    last_forwarding_issue = "Relay send queue refused packet";
  } else if (auto issue = look_up(kForwardingIssues, code)) {
    last_forwarding_issue = issue;
  } else {
    return false;
  }
  return true;
}

// All five counts are printed even at zero; the issue is added if one was seen, and it stays the
// last one even after later successes.
std::string UdpEvidenceTally::text() const {
  std::string text = tally_line("Captured ", captured) +
                     tally_line(", relay associations ", relay_associations) +
                     tally_line(", replies via relay ", replies_via_relay) +
                     tally_line(", accepted by Windows ", accepted_by_windows) +
                     tally_line(", failed injection acknowledgments ", failed_injection_acks);
  if (last_forwarding_issue) {
    text += ". Last forwarding issue: ";
    text += *last_forwarding_issue;
  }
  return text;
}

// Folds one event into the evidence. Events must arrive oldest first for "last" and the sequence
// numbers to mean what the rows say.
void record_evidence_event(MapTransferEvidence& evidence,
                           const std::optional<at::SocketAddress>& map_server,
                           const std::optional<at::SocketAddress>& peer, std::string_view code,
                           std::uint32_t detail) {
  if (auto failure = look_up(kRenewalFailures, code)) {
    evidence.renewal_failure = RenewalFailure{*failure, detail};
    return;
  }
  // The overall tally runs before the peer test, so an event without a destination still counts in
  // the total but goes no further.
  if (!evidence.all_destinations.record(code, detail) || !peer) return;
  ++evidence.next_sequence;
  auto entry = std::find_if(evidence.per_destination.begin(), evidence.per_destination.end(),
                            [&](const DestinationTally& d) { return d.peer == *peer; });
  if (entry == evidence.per_destination.end()) {
    evidence.per_destination.push_back(DestinationTally{*peer, 0, {}});
    // push_back may reallocate and invalidate the iterator, so it is taken again.
    entry = std::prev(evidence.per_destination.end());
  }
  // The numbers rise with every counted event that has a peer, so the highest marks the
  // destination seen last. map_transfer_rows sorts by it.
  entry->sequence = evidence.next_sequence;
  entry->tally.record(code, detail);
  if (map_server && *map_server == *peer) evidence.same_map_server.record(code, detail);
}

asio::awaitable<MapTransferEvidenceResult> read_map_transfer_evidence(
    RecentTolvarScope scope, std::optional<at::SocketAddress> map_server,
    Gen2DiagnosticPageSource pages, GameMapPacing pacing) {
  at::V1Gen2DiagnosticRequest first;
  first.selection_revision = scope.selection_revision;
  first.application = scope.application;
  first.scope = scope.scope;
  first.limit = kMapTransferPageLimit;
  MapTransferEvidenceResult result;
  // Captures result and map_server by reference. Both live in the coroutine frame, so they remain
  // valid while the paging below is awaited.
  auto fold = [&](const at::V1Gen2ServiceDiagnosticEvent& event) {
    record_evidence_event(result.evidence, map_server, event.destination, event.kind,
                          event.result);
  };
  auto reading = collect_game_map_records(scope.service_epoch, std::move(first), std::move(pages),
                                          fold, pacing);
  GameMapPaging paging = co_await std::move(reading);
  // This is a number of pages, not of events. map_transfer_rows reads zero as no answer from the
  // service.
  result.records = paging.pages_read;
  result.complete = paging.complete;
  result.older_lost = paging.loss;
  co_return result;
}

// Supplies the pipe as page source and hands the blocking pool to it. The value returned is the
// success form; a partial read shows in the result's own fields.
asio::awaitable<base::Result<MapTransferEvidenceResult>> fetch_map_transfer_evidence(
    RecentTolvarScope scope, std::optional<at::SocketAddress> map_server,
    base::BlockingSpawner blocking) {
  Gen2PipeTarget target;
  target.blocking_pool = std::move(blocking);
  auto reading = read_map_transfer_evidence(scope, map_server, gen2_pipe_diagnostic_pages(target));
  MapTransferEvidenceResult result = co_await std::move(reading);
  co_return result;
}

// Depends on its arguments alone, the clock included, so equal input gives equal rows.
std::vector<MapTransferRow> map_transfer_rows(
    const GameLogReading& log, const std::optional<MapTransferEvidenceResult>& evidence,
    std::chrono::system_clock::time_point now) {
  std::vector<MapTransferRow> rows;
  auto add = [&](std::string label, std::string value) {
    rows.push_back({std::move(label), std::move(value)});
  };
  const GameLogSummary* summary = std::get_if<GameLogSummary>(&log);
  if (summary == nullptr) {
    add("Last map connection stage", std::string(std::get<std::string_view>(log)));
  } else {
    std::string stage = "No battle connection stage in recent game log";
    if (summary->stage_step) {
      stage = std::string(*summary->stage_step) + " " + std::string(summary->stage_state);
      if (!summary->stage_log_time.empty()) {
        stage += " (" + summary->stage_log_time + ", game log time)";
      }
    }
    add("Last map connection stage", stage);
    if (summary->after_map_event) {
      add("After map connection", std::string(*summary->after_map_event));
    }
    // The counters rise only together with a voice event, so when these rows are left out both
    // counts are zero.
    if (summary->voice_event) {
      std::string voice(*summary->voice_event);
      if (!summary->voice_event_log_time.empty()) {
        voice += " (" + summary->voice_event_log_time + ", game log time)";
      }
      add("Last Epic voice event", voice);
      add("Failed voice joins (NoConnection) in retained log",
          std::to_string(summary->voice_join_failures));
      add("Voice disconnects (NoConnection) in retained log",
          std::to_string(summary->voice_disconnects));
    }
  }
  if (!evidence) {
    add("Relay reply", "Unavailable (no recent Tolvar routing scope)");
  } else if (evidence->records == 0) {
    add("Relay reply", "Unavailable (RouteService did not return records)");
  } else {
    const MapTransferEvidence& e = evidence->evidence;
    // same_map_server was filled during the fetch by comparing with the address from the log, so
    // the log passed here must be the one that supplied that address.
    if (summary != nullptr && summary->map_server) {
      add("Recent UDP for the same map server and port", e.same_map_server.text());
    } else {
      add("Map relay reply", "Unknown (map server and port unavailable)");
      // Sorts pointers, which avoids copying the tallies and leaves the const evidence in its
      // order. Up to four of the most recent are shown, numbered from 1 and without their
      // addresses.
      std::vector<const DestinationTally*> recent;
      for (const auto& d : e.per_destination) recent.push_back(&d);
      std::sort(recent.begin(), recent.end(), [](const DestinationTally* a, const DestinationTally* b) {
        return a->sequence > b->sequence;
      });
      for (std::size_t i = 0; i < recent.size() && i < 4; ++i) {
        add("Recent UDP destination " + std::to_string(i + 1) + " (map unknown)",
            recent[i]->tally.text());
      }
    }
    add("Recent UDP for all Tolvar destinations", e.all_destinations.text());
    if (e.renewal_failure) {
      std::string failure(e.renewal_failure->text);
      // The detail is shown as an HTTP status when it lies in that range: 503 adds " (HTTP 503)",
      // while 0 adds nothing.
      if (e.renewal_failure->detail >= 100 && e.renewal_failure->detail <= 599) {
        failure += " (HTTP " + std::to_string(e.renewal_failure->detail) + ")";
      }
      add("Last observed Tolvar TCP renewal failure", failure);
    }
    // An incomplete read takes precedence over lost records, so when both hold the row says
    // "Partial read".
    std::string_view state = !evidence->complete    ? "Partial read"
                             : evidence->older_lost ? "Older records expired or overwritten, or journal saturated"
                                                    : "Read all retained records";
    add("Relay evidence", std::string(state) +
                              ". Up to 120 seconds, including retries to the same server. Zero "
                              "means no observation in this sample.");
  }
  auto since_epoch = now.time_since_epoch();
  // A clock set before 1970 gives a negative count, and the row is left out.
  if (since_epoch.count() >= 0) {
    add("Collected at (Unix seconds, UTC)",
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()));
  }
  return rows;
}

// Blocks the calling thread until the fetch ends. Without a scope or a fetch function the evidence
// stays empty and the log rows are still produced.
std::vector<MapTransferRow> collect_map_transfer_rows(const std::optional<RecentTolvarScope>& scope,
                                                      const MapTransferEvidenceFetch& fetch) {
  GameLogReading log = read_game_log(game_log_path(), std::chrono::system_clock::now());
  std::optional<MapTransferEvidenceResult> evidence;
  if (scope && fetch) {
    std::optional<at::SocketAddress> map_server;
    if (const auto* summary = std::get_if<GameLogSummary>(&log)) map_server = summary->map_server;
    try {
      // A runtime of this call's own, run by this thread to the fetch's end and dropped with it.
      auto runtime = base::Runtime::current_thread();
      auto got = base::block_on(*runtime, fetch(*scope, map_server, runtime->blocking()));
      // The outer test covers block_on's own result, the inner one the fetch's. If either fails,
      // the evidence stays empty.
      if (got && *got) evidence = std::move(**got);
    } catch (const std::exception&) {
      evidence.reset();  // no runtime, no evidence
    }
  }
  // Reads the clock again, so the collection time is taken after the fetch, not before it.
  return map_transfer_rows(log, evidence, std::chrono::system_clock::now());
}

// Redaction runs last over the joined text, so labels and values both pass through it. New content
// has to be added before that call.
std::string map_transfer_section_text(const std::vector<MapTransferRow>& rows) {
  std::string text(kMapTransferHeading);
  text += "\n";
  for (const auto& row : rows) text += row.label + ": " + row.value + "\n";
  return client_core::redact_private_text(text);
}

}  // namespace quorvan::client_gui
