#pragma once

// The game's crash history, read from the Application event log ("Application Error", event
// 1000, the last 24 hours) on the short-lived thread "game-crash-diagnostics", never on the window
// thread: at most the three newest crashes of Tolvar, refreshed every 30 s while the page that
// shows them is drawn. An unreadable log gives its one notice record.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "client_gui/window/gui_window.hpp"

namespace quorvan::client_gui {

struct CrashRecord {
  std::string title;
  std::string detail;
  friend bool operator==(const CrashRecord&, const CrashRecord&) = default;
};
using CrashList = std::vector<CrashRecord>;

inline constexpr std::uint64_t kCrashHistoryAge = 86'400;  // seconds
inline constexpr std::size_t kCrashHistoryLength = 3;
inline constexpr std::size_t kCrashEventsRead = 64;
inline constexpr std::size_t kCrashRenderLimit = 65'536;  // bytes of one event's rendering
inline constexpr std::chrono::seconds kCrashHistoryRefresh{30};

// The list holding only the failure record.
CrashList crash_history_unavailable();

// "0x" and the hex digits in upper case, one leading "0x" or "0X" dropped; none unless 1 to 16
// hex digits remain.
std::optional<std::string> normalise_hex_code(std::string_view text);

// The fields of one event's XML rendering that a crash record reads.
struct CrashEventFields {
  std::string app_name;
  std::string app_path;
  std::string module_name;
  std::string exception_code;
  std::string faulting_offset;
  std::string system_time;
};
// Reads a rendering (UTF-16, ending with a NUL); none when it is not one to read to the end.
std::optional<CrashEventFields> read_crash_event_xml(std::u16string_view rendering);
// The record of a crash of Tolvar; none for another program's.
std::optional<CrashRecord> tolvar_crash_record(const CrashEventFields& fields);

// The three newest crashes of the last 24 hours, newest first; none when the log cannot be read.
std::optional<CrashList> query_game_crashes();

using GameCrashQuery = std::function<std::optional<CrashList>()>;
using CrashChannel = base::OneShot<CrashList>;

// The thread body: runs the query, sends its list (or the failure list), asks for a repaint.
void game_crash_worker(CrashChannel::Sender sender, const client_gui::RepaintRequest& repaint,
                       const GameCrashQuery& query);

// The page's crash state: the pending answer, the last query's start and the latest list. The
// worker thread of each query is joined once it has answered, or when the state goes.
struct CrashHistory {
  std::optional<CrashChannel::Receiver> pending;
  std::optional<std::chrono::steady_clock::time_point> last_start;
  std::optional<CrashList> current;
  std::optional<std::thread> worker;
  GameCrashQuery query = query_game_crashes;

  CrashHistory() = default;
  CrashHistory(CrashHistory&&) = default;
  CrashHistory& operator=(CrashHistory&&) = delete;
  ~CrashHistory();
};

// Once per frame of the page: takes an answer that has arrived, starts the next query 30 s after
// the last one began, asks for a repaint within 30 s and gives the latest list (none until the
// first answer).
// `wake` is the window's repaint request, which the worker calls once it has answered.
using RepaintAfter = std::function<void(std::chrono::milliseconds)>;
const std::optional<CrashList>& poll_crash_history(CrashHistory& history,
                                                   const client_gui::RepaintRequest& wake,
                                                   const RepaintAfter& repaint_after,
                                                   std::chrono::steady_clock::time_point now);

}  // namespace quorvan::client_gui
