#include "client_core/games/games_open_check.hpp"

#include <algorithm>

#include "platform/utf16.hpp"
#include "quorvan_update/running_processes.hpp"

namespace quorvan::client_core {
namespace {

// The games the client knows by name whatever the catalogue says.
constexpr std::string_view kFixedExecutables[] = {"Tolvar.exe", "RustClient.exe", "Rust.exe",
                                                  "Zilo.exe", "Varnholt.exe"};
constexpr std::string_view kKnownSlugs[] = {"zilo", "rust", "tolvar"};

std::optional<std::string> file_name_of(std::string_view path) {
  const auto cut = path.find_last_of("\\/");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.empty() || !platform::utf16_from_utf8(name)) return std::nullopt;
  return std::string(name);
}

}  // namespace

RunningProcessFinder system_running_process_finder() {
  return [](const std::vector<std::string>& names) {
    return quorvan_update::find_running_process(names);
  };
}

GameExecutableNames game_executable_names(const AutoRoutingSettings& settings,
                                          const std::vector<api_types::GameCatalogEntry>& catalogue) {
  GameExecutableNames out;
  for (auto name : kFixedExecutables) out.names.emplace_back(name);
  for (const auto& entry : catalogue) {
    for (const auto& executable : entry.executables) out.names.push_back(executable);
    for (const auto& matcher : entry.process_matchers) out.names.push_back(matcher.executable);
  }
  for (const auto& [slug, game] : settings.games) {
    bool known = std::ranges::find(kKnownSlugs, slug) != std::end(kKnownSlugs);
    for (const auto& entry : catalogue) {
      if (entry.slug == slug && (!entry.executables.empty() || !entry.process_matchers.empty())) {
        known = true;
      }
    }
    for (const auto& location : game.locations) {
      if (auto name = file_name_of(location.path)) {
        out.names.push_back(std::move(*name));
        known = true;
      }
    }
    if (game.enabled && !known) out.all_known = false;
  }
  return out;
}

void check_games_open(GamesOpenCheck& check, bool force, const AutoRoutingSettings& settings,
                      const std::vector<api_types::GameCatalogEntry>& catalogue,
                      const RunningProcessFinder& find, std::chrono::steady_clock::time_point now) {
  if (!force && check.checked_at && now - *check.checked_at < std::chrono::seconds(1)) return;
  const GameExecutableNames wanted = game_executable_names(settings, catalogue);
  auto found = find(wanted.names);
  check.executable.clear();
  if (!found) {
    check.result = GamesOpenResult::Unsure;
  } else if (*found) {
    check.result = GamesOpenResult::Open;
    check.executable = **found;
  } else {
    check.result = wanted.all_known ? GamesOpenResult::NoneOpen : GamesOpenResult::Unsure;
  }
  check.checked_at = now;
}

std::string update_wait_text(const GamesOpenCheck& check) {
  switch (check.result) {
    case GamesOpenResult::NoneOpen:
      return "Starting the update\u2026";
    case GamesOpenResult::Open:
      return "Close " + check.executable + " to update Quorvan.";
    case GamesOpenResult::Unsure:
      break;
  }
  return "Checking whether any games are open\u2026";
}

}  // namespace quorvan::client_core
