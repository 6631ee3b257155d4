/*
 * Finds the latest battle-server ping in the game's log and, in one variant, pings that server as
 * well. A cursor of creation time and byte offset marks how far the log was read, so a read takes
 * in only new complete lines and hands back the cursor for the next. The polling function gives
 * the stored cursor to a worker thread, starts workers at least 10 seconds apart, and keeps the
 * cursor and ping that come back. A worker not collected within 30 seconds is set aside, and its
 * successor starts from a default cursor.
 */
#include "client_gui/tasks/game_ping.hpp"

#include <charconv>
#include <string>
#include <system_error>
#include <vector>

#include "client_core/service/system_probes.hpp"
#include "platform/utf16.hpp"
#include "client_gui/tasks/map_transfer.hpp"
#include "platform/files/foreign_file.hpp"
#include "platform/processes/named_thread.hpp"

namespace quorvan::client_gui {
namespace {

constexpr std::string_view kPingMarker = "[Network] ConnectUpdater.GetPing completed ";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::vector<std::string_view> tokens_of(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// Takes exactly four groups of 1 to 3 digits, each at most 255. The last group runs to the end of
// the text, so a fifth group or a port puts a non-digit into it and is refused.
std::optional<Ipv4> parse_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  Ipv4 address{};
  for (std::size_t part = 0; part < 4; ++part) {
    std::size_t end = part < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(0, end);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    address[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(part < 3 ? end + 1 : end);
  }
  return address;
}

// One leading plus is allowed but nothing may follow the digits, so 45ms is refused, as is a value
// over 65535.
std::optional<std::uint16_t> parse_ping(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint16_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Text before the marker is ignored, but the three fields after it must come in this order;
// further tokens do not matter. A ping above kGamePingLimit counts as no match, so the search
// moves on to an older line.
std::optional<GamePing> match_line(std::string_view line) {
  const auto marker = line.find(kPingMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const auto tokens = tokens_of(line.substr(marker + kPingMarker.size()));
  if (tokens.size() < 3 || tokens[0] != "id=battle") return std::nullopt;
  if (!tokens[1].starts_with("address=") || !tokens[2].starts_with("ping=")) return std::nullopt;
  auto server = parse_ipv4(tokens[1].substr(8));
  auto ping = parse_ping(tokens[2].substr(5));
  if (!server || !ping || *ping > kGamePingLimit) return std::nullopt;
  if (!client_core::is_public_game_address(*server)) return std::nullopt;
  return GamePing{*server, *ping};
}

}  // namespace

std::optional<GamePing> find_latest_game_ping(std::string_view text) {
  std::size_t end = text.size();
  while (true) {
    // With end at 0, end - 1 would wrap round and rfind would search the whole text again, so a
    // text that begins with a newline would never finish.
    const std::size_t begin = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = begin == std::string_view::npos ? 0 : begin + 1;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto found = match_line(line)) return found;
    if (begin == std::string_view::npos) return std::nullopt;
    end = begin;
  }
}

// The first sight of an existing log only records its end, so old pings are not reported, whereas
// a log that was missing before is read as new. When a read fails, the old cursor goes back to the
// caller and the next call tries the same range again.
GameLogRead read_game_log(const std::filesystem::path& path, GameLogCursor cursor) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  // Tested before the error, as a missing file can set an error code too.
  if (status.type() == std::filesystem::file_type::not_found) {
    return {{true, kMissingLogCreated, 0}, std::nullopt};
  }
  if (error) return {cursor, std::nullopt};
  if (status.type() == std::filesystem::file_type::directory ||
      status.type() == std::filesystem::file_type::symlink) {
    return {{}, std::nullopt};
  }
  auto file = platform::ForeignFile::open(path);
  if (!file) {
    // A link or a directory put in its place since: nothing is read.
    if (file.error() == platform::FileError::Untrusted) return {{}, std::nullopt};
    return {cursor, std::nullopt};
  }
  const std::uint64_t size = file->size();
  const std::uint64_t created = file->created();
  if (!cursor.known) return {{true, created, size}, std::nullopt};
  const std::uint64_t window_start = size > kGameLogWindow ? size - kGameLogWindow : 0;
  std::uint64_t start = cursor.offset;
  // Another creation time or a smaller size means the offset no longer fits this file; an offset
  // behind the window means too much was added since. Reading then resumes at the last
  // kGameLogWindow bytes, possibly in the middle of a line.
  if (created != cursor.created || size < cursor.offset || cursor.offset < window_start) {
    start = window_start;
  }
  if (start == size) return {{true, created, size}, std::nullopt};
  auto bytes = file->read_at(start, size - start);
  if (!bytes) return {cursor, std::nullopt};
  // Becomes the count of bytes up to and including the final newline. With start 100 and 50 bytes
  // whose last newline is at index 39, it is 40: 39 bytes are searched and the cursor moves to
  // 140, leaving 10 bytes for the next read.
  std::size_t last = bytes->size();
  while (last > 0 && (*bytes)[last - 1] != '\n') --last;
  if (last == 0) return {{true, created, start}, std::nullopt};  // an unfinished line waits
  const std::string text = platform::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), last - 1));
  return {{true, created, start + last}, find_latest_game_ping(text)};
}

GameServerRead read_game_server_sample(const std::filesystem::path& path, GameLogCursor cursor) {
  auto read = read_game_log(path, cursor);
  if (!read.ping) return {read.cursor, std::nullopt};
  return {read.cursor, GameServerSample{read.ping->server, read.ping->ping_ms,
                                        client_core::ping_game_server(read.ping->server)}};
}

std::pair<GameLogCursor, std::optional<std::uint16_t>> run_game_ping_worker(GameLogCursor cursor) {
  auto path = game_log_path();
  if (!path) return {GameLogCursor{}, std::nullopt};
  auto read = read_game_log(*path, cursor);
  if (!read.ping) return {read.cursor, std::nullopt};
  return {read.cursor, read.ping->ping_ms};
}

std::optional<GamePingResult> GamePingWorker::take() {
  if (thread_.joinable()) thread_.join();
  try {
    return result_.get();
  } catch (...) {
    return std::nullopt;  // the worker failed: the previous cursor stays
  }
}

// The start time outlives its worker: it spaces the starts and is cleared here only on
// abandonment, which lets a replacement start in the same call. A ping is reported for 30 seconds
// after it was collected, and a result without one leaves the earlier ping on show until then.
std::optional<std::uint16_t> poll_game_ping(GamePingState& state, GamePingClock::time_point now) {
  using std::chrono::seconds;
  state.abandoned.remove_if([](const GamePingWorker& worker) { return worker.finished(); });
  if (state.worker_started_at && now - *state.worker_started_at > seconds(30)) {
    // Abandoned: set aside until its thread has ended; its result is never read.
    if (state.worker) state.abandoned.push_back(std::move(*state.worker));
    state.worker.reset();
    state.cursor = GameLogCursor{};
    state.worker_started_at.reset();
    state.last_ping_at.reset();
  } else if (state.worker && state.worker->finished()) {
    auto result = state.worker->take();
    state.worker.reset();
    if (result) {
      state.cursor = result->first;
      if (result->second) {
        state.last_ping = *result->second;
        state.last_ping_at = now;
      }
    }
  }
  if (!state.worker && (!state.worker_started_at || now - *state.worker_started_at >= seconds(10))) {
    state.worker_started_at = now;
    std::packaged_task<GamePingResult()> task(
        [body = state.body, cursor = state.cursor] { return body(cursor); });
    auto result = task.get_future();
    // A packaged_task can only be moved, so it is held by a shared_ptr to keep the lambda
    // copyable.
    auto thread = platform::start_named_thread(
        "quorvan-game-ping",
        [task = std::make_shared<decltype(task)>(std::move(task))] { (*task)(); });
    if (thread) state.worker.emplace(std::move(result), std::move(thread).value());
  }
  if (state.last_ping_at && now - *state.last_ping_at <= seconds(30)) return state.last_ping;
  return std::nullopt;
}

}  // namespace quorvan::client_gui
