#pragma once

// The routed game writes a line to its own "Player.log" each time it has measured its battle
// server: the server's address and the game's own ping. The reader here takes only what was
// appended since its last pass (at most the newest 128 KiB), never lines older than its first
// look, and finds the newest valid ping line. The game view gets the ping from a short-lived
// worker thread "quorvan-game-ping", started at most every 10 s; the route performance task
// reads the log with a cursor of its own.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvan::client_gui {

// Where the reader stands in one log file.
struct GameLogCursor {
  bool known = false;
  std::uint64_t created = 0;  // the file's creation time, a Windows file time
  std::uint64_t offset = 0;   // consumed up to here, just after a line feed
  friend bool operator==(const GameLogCursor&, const GameLogCursor&) = default;
};

inline constexpr std::uint64_t kMissingLogCreated = 116444736000000000ULL;  // 1970-01-01
inline constexpr std::uint64_t kGameLogWindow = 131'072;
inline constexpr std::uint16_t kGamePingLimit = 10'000;

using Ipv4 = std::array<std::uint8_t, 4>;

struct GamePing {
  Ipv4 server{};
  std::uint16_t ping_ms = 0;
  friend bool operator==(const GamePing&, const GamePing&) = default;
};

struct GameLogRead {
  GameLogCursor cursor;
  std::optional<GamePing> ping;
};

struct GameServerSample {
  Ipv4 server{};
  std::uint16_t game_ping_ms = 0;
  std::optional<std::uint16_t> os_default_icmp_ms;
};

struct GameServerRead {
  GameLogCursor cursor;
  std::optional<GameServerSample> sample;
};

// The newest line, of complete lines, that names a public battle server with a ping up to 10,000.
std::optional<GamePing> find_latest_game_ping(std::string_view text);
// Blocking; never fails: a failure keeps the caller's cursor and gives no ping.
GameLogRead read_game_log(const std::filesystem::path& path, GameLogCursor cursor);
// The same, with an ICMP round trip to the server found.
GameServerRead read_game_server_sample(const std::filesystem::path& path, GameLogCursor cursor);
// The worker's body: the log under the LocalLow folder, without the server's address.
std::pair<GameLogCursor, std::optional<std::uint16_t>> run_game_ping_worker(GameLogCursor cursor);


using GamePingClock = std::chrono::steady_clock;
using GamePingResult = std::pair<GameLogCursor, std::optional<std::uint16_t>>;

// One worker thread and its result. Its end is awaited when it is let go of: a worker that hangs
// is set aside as abandoned (see `GamePingState`) rather than waited for on the window thread.
class GamePingWorker {
 public:
  GamePingWorker(std::future<GamePingResult> result, std::thread thread)
      : result_(std::move(result)), thread_(std::move(thread)) {}
  GamePingWorker(GamePingWorker&&) noexcept = default;
  GamePingWorker& operator=(GamePingWorker&&) = delete;
  ~GamePingWorker() {
    if (thread_.joinable()) thread_.join();
  }
  bool finished() const {
    return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Only once finished: joins (the thread is at its end) and gives its result or its failure.
  std::optional<GamePingResult> take();

 private:
  std::future<GamePingResult> result_;
  std::thread thread_;
};

// The game view's share of the application state: the worker in flight and the last ping.
struct GamePingState {
  GameLogCursor cursor;
  std::optional<GamePingClock::time_point> worker_started_at;
  std::uint16_t last_ping = 0;
  std::optional<GamePingClock::time_point> last_ping_at;
  std::optional<GamePingWorker> worker;
  // Workers given up on after 30 s: their results are never read, and each is joined once it
  // has finished (or when the state goes), so no thread outlives its owner.
  std::list<GamePingWorker> abandoned;
  // What a worker runs; tests give their own.
  std::function<GamePingResult(GameLogCursor)> body = run_game_ping_worker;
};

// Once per frame on the window thread while the Tolvar game view is drawn; the ping to show.
std::optional<std::uint16_t> poll_game_ping(GamePingState& state,
                                            GamePingClock::time_point now = GamePingClock::now());

}  // namespace quorvan::client_gui
