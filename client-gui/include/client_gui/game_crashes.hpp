#pragma once

// The crash history of the routed game, read from the Application event log ("Application
// Error", event 1000, the last 24 hours) on the thread "game-crash-diagnostics", never on the
// window thread. The view receives the rows once; an unreadable log gives one notice row.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "platform/gui_window.hpp"

namespace quorvan::client_gui {

struct GameCrashRow {
  std::string title;
  std::string detail;
  friend bool operator==(const GameCrashRow&, const GameCrashRow&) = default;
};

inline constexpr std::uint64_t kCrashHistoryAge = 86'400;  // seconds

// The crashes of the given executables (file names, any letter case), newest first.
base::Result<std::vector<GameCrashRow>> query_game_crashes(const std::vector<std::string>& executables);

using GameCrashQuery = std::function<base::Result<std::vector<GameCrashRow>>()>;

// The thread body: runs the query, sends its rows (or the notice row), asks for a repaint.
void run_game_crash_query(base::OneShot<std::vector<GameCrashRow>>::Sender sender,
                          platform::RepaintRequest repaint, const GameCrashQuery& query);

// Starts the thread; the caller joins it. None when it cannot be started.
std::optional<std::thread> start_game_crash_query(
    base::OneShot<std::vector<GameCrashRow>>::Sender sender, platform::RepaintRequest repaint,
    GameCrashQuery query);

}  // namespace quorvan::client_gui
