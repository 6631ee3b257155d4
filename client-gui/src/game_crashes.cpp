#include "client_gui/game_crashes.hpp"

#include <algorithm>
#include <chrono>

#include "platform/event_log.hpp"
#include "platform/machine_root.hpp"
#include "platform/named_thread.hpp"

namespace quorvan::client_gui {
namespace {

constexpr std::string_view kProvider = "Application Error";
constexpr std::uint32_t kApplicationCrash = 1000;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

std::string at(const std::vector<std::string>& strings, std::size_t i) {
  return i < strings.size() ? strings[i] : std::string();
}

}  // namespace

base::Result<std::vector<GameCrashRow>> query_game_crashes(const std::vector<std::string>& executables) {
  auto root = platform::machine_root();
  if (!root) return base::fail(root.error());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto records = platform::query_event_records(*root, kProvider, kApplicationCrash,
                                               kCrashHistoryAge,
                                               static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)));
  if (!records) return base::fail(records.error());
  std::vector<std::string> wanted;
  for (const auto& name : executables) wanted.push_back(lower(name));
  std::vector<GameCrashRow> rows;
  for (const auto& record : *records) {
    // The report's first texts: the faulting program, its version, the faulting module.
    const std::string program = at(record.strings, 0);
    if (std::find(wanted.begin(), wanted.end(), lower(program)) == wanted.end()) continue;
    std::string detail = "Faulting module: " + at(record.strings, 3);
    if (record.strings.size() > 6) detail += ", exception code " + at(record.strings, 6);
    rows.push_back({program + " " + at(record.strings, 1) + " crashed", detail});
  }
  return rows;
}

void run_game_crash_query(base::OneShot<std::vector<GameCrashRow>>::Sender sender,
                          platform::RepaintRequest repaint, const GameCrashQuery& query) {
  auto rows = query();
  if (!rows) rows = std::vector<GameCrashRow>{{"Game crash details", "Windows crash history unavailable"}};
  (void)sender.send(std::move(*rows));  // a view that has gone drops them
  repaint();
}

std::optional<std::thread> start_game_crash_query(
    base::OneShot<std::vector<GameCrashRow>>::Sender sender, platform::RepaintRequest repaint,
    GameCrashQuery query) {
  auto shared = std::make_shared<decltype(sender)>(std::move(sender));
  auto thread = platform::start_named_thread(
      "game-crash-diagnostics",
      [shared, repaint = std::move(repaint), query = std::move(query)] {
        run_game_crash_query(std::move(*shared), repaint, query);
      });
  if (!thread) return std::nullopt;
  return std::move(thread).value();
}

}  // namespace quorvan::client_gui
