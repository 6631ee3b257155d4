#include "client_core/view_helpers.hpp"

#include <algorithm>
#include <array>

namespace quorvan::client_core {

namespace at = api_types;

bool retain_running_tolvar_paths(at::V1Gen2SelectedGame& game,
                                 const std::optional<std::string>& tracked_game_path) {
  if (game.slug != kTolvarSlug) return true;
  if (!tracked_game_path) {
    game.verified_paths.clear();
    return false;
  }
  std::erase_if(game.verified_paths,
                [&](const std::string& path) { return path != *tracked_game_path; });
  return !game.verified_paths.empty();
}

bool route_choice_differs(const at::V1Gen2SelectedGame& game, const AppliedRouteChoices& applied) {
  auto found = applied.find(game.slug);
  if (found == applied.end()) return game.route_city.has_value() || !game.relay_path.empty();
  return found->second.route_city != game.route_city ||
         found->second.relay_path != game.relay_path;
}

std::set<std::string> collect_changed_route_slugs(const std::vector<at::V1Gen2SelectedGame>& games,
                                                  const ControllerRouteState& state) {
  std::set<std::string> slugs;
  if (!state.routing_started || !state.update_failed) return slugs;
  for (const auto& game : games) {
    if (route_choice_differs(game, state.applied)) slugs.insert(game.slug);
  }
  return slugs;
}

std::vector<std::string> list_nonzero_counts(
    std::span<const std::pair<std::uint64_t, std::string_view>> counts) {
  std::vector<std::string> texts;
  for (const auto& [count, label] : counts) {
    if (count == 0) continue;
    texts.push_back(std::to_string(count) + " " + std::string(label));
  }
  return texts;
}

std::string faster_route_checks_row(const at::V1RouteSetStatus& route_set) {
  std::uint64_t started = 0;
  std::uint64_t ended = 0;
  std::array<std::pair<std::uint64_t, std::string_view>, 6> outcomes = {{
      {0, "no better path"},
      {0, "faster (measured)"},
      {0, "routing preferences"},
      {0, "failed"},
      {0, "timed out"},
      {0, "interrupted"},
  }};
  for (const auto& group : route_set.groups) {
    if (!group.multipath) continue;
    const at::V1MultipathStatus& m = *group.multipath;
    started += m.optimize_checks_started;
    ended += m.optimize_checks_finished;
    outcomes[0].first += m.optimize_checks_no_better;
    outcomes[1].first += m.optimize_measured_promotions;
    outcomes[2].first += m.optimize_policy_promotions;
    outcomes[3].first += m.optimize_checks_failed;
    outcomes[4].first += m.optimize_checks_timed_out;
    outcomes[5].first += m.optimize_checks_interrupted;
  }
  std::vector<std::string> texts = list_nonzero_counts(outcomes);
  std::uint64_t reported = 0;
  for (const auto& outcome : outcomes) reported += outcome.first;
  if (ended > reported) texts.push_back(std::to_string(ended - reported) + " outcome not reported");
  std::string joined;
  for (const auto& text : texts) {
    if (!joined.empty()) joined += ", ";
    joined += text;
  }
  if (joined.empty()) joined = "none";
  const std::uint64_t running = ended < started ? started - ended : 0;
  return std::to_string(started) + " started, " + std::to_string(running) +
         " running; ended: " + joined;
}

std::string game_display_name(std::string_view slug,
                              const std::vector<at::GameCatalogEntry>& catalog) {
  for (const auto& entry : catalog) {
    if (entry.slug == slug) return entry.display_name;
  }
  return std::string(kFallbackGameName);
}

namespace {

template <class Keep>
std::vector<std::string> names_of(const std::vector<std::string>& slugs,
                                  const std::vector<at::GameCatalogEntry>& catalog, Keep&& keep) {
  std::vector<std::string> names;
  for (const auto& slug : slugs) {
    if (keep(slug)) names.push_back(game_display_name(slug, catalog));
  }
  return names;
}

}  // namespace

std::vector<std::string> retried_game_names(const std::vector<std::string>& slugs,
                                            const std::vector<at::GameCatalogEntry>& catalog,
                                            const std::function<bool(std::string_view)>& retried) {
  return names_of(slugs, catalog, [&](const std::string& slug) { return retried(slug); });
}

std::vector<std::string> unapplied_game_names(const std::vector<std::string>& slugs,
                                              const std::vector<at::GameCatalogEntry>& catalog,
                                              const AppliedRouteChoices& applied) {
  return names_of(slugs, catalog,
                  [&](const std::string& slug) { return !applied.contains(slug); });
}

std::string game_list_phrase(const std::vector<std::string>& names) {
  if (names.size() == 1) return names[0];
  if (names.size() == 2) return names[0] + " and " + names[1];
  return std::to_string(names.size()) + " games";
}

std::string routing_setup_failed_message(const std::vector<std::string>& failed_slugs,
                                         std::optional<std::string_view> code,
                                         const std::vector<at::GameCatalogEntry>& catalog,
                                         const std::function<bool(std::string_view)>& retried) {
  std::string message = "Quorvan couldn't set up routing for " +
                        game_list_phrase(names_of(failed_slugs, catalog, [](const auto&) {
                          return true;
                        }));
  if (failed_slugs.size() == 1 && code) message += " (code " + std::string(*code) + ")";
  message += ".";
  const std::vector<std::string> retrying = retried_game_names(failed_slugs, catalog, retried);
  if (!retrying.empty() && retrying.size() == failed_slugs.size()) {
    message += " Retrying\u2026";
  } else if (!retrying.empty()) {
    message += " Retrying routing for " + game_list_phrase(retrying) + "\u2026";
  }
  return message;
}

std::string routing_update_failed_message(const std::vector<std::string>& selection_slugs,
                                          const std::vector<at::GameCatalogEntry>& catalog,
                                          const AppliedRouteChoices& applied) {
  if (applied.empty()) return "Quorvan couldn't start routing your games. Retrying\u2026";
  const std::vector<std::string> unapplied = unapplied_game_names(selection_slugs, catalog, applied);
  if (!unapplied.empty()) {
    return "Quorvan couldn't add " + game_list_phrase(unapplied) +
           ". Your other games are unchanged. Retrying\u2026";
  }
  return "Quorvan couldn't update your games. Your other games are unchanged. Retrying\u2026";
}

}  // namespace quorvan::client_core
