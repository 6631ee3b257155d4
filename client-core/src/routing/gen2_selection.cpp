/*
 * Rebuilds the controller's game selection from the settings, the catalogue and the known missing
 * paths, and publishes it again when it changed while routing is active. The saved selection keeps
 * a status for each game, and selection_issue later reads those statuses, so its answers are as
 * recent as the last reconcile.
 */
#include <algorithm>
#include <variant>

#include "api_types/backend/game_catalog.hpp"
#include "client_core/routing/gen2_controller.hpp"

namespace quorvan::client_core {

namespace {

// The selection builder's revision: the fingerprint, not the revision, tells a change.
constexpr std::uint64_t kSavedSelectionRevision = 1;

// Clearing comes first so that it cannot overwrite the broken flag and phase set after it.
void break_selection(Gen2Controller& c, Gen2Instant now) {
  clear_gen2_controller_state(c, now);
  c.selection_broken = true;
  c.phase = ControllerPhase::SelectionUnreadable;
}

}  // namespace

void reconcile_selection(Gen2Controller& c, const AutoRoutingSettings& settings,
                         const std::vector<api_types::GameCatalogEntry>& catalogue,
                         Gen2Instant now) {
  const auto usable = [&c](std::string_view path) {
    return !c.missing_locations.contains(std::string(path));
  };
  auto built = build_saved_game_selection(settings, catalogue, {}, kSavedSelectionRevision, usable);
  // A failed build drops the saved selection, so selection_issue then has nothing to report; the
  // size check below leaves the previous one in place.
  if (!built) {
    c.saved_selection.reset();
    c.selection.clear();
    break_selection(c, now);
    return;
  }
  // The launch watch narrows the followed game to the path its settled window runs from.
  auto& games = built->selection.games;
  // Runs before the comparison so a narrowed path counts as a change. The games reference points
  // into built and must not be used after the move below.
  watch_tolvar_window(c, games, now);

  std::string text = "[";
  write_auto_routing_settings(settings, text);
  text += ",";
  api_types::write_game_catalog_entries(catalogue, text);
  text += ",";
  write_string_set({c.missing_locations.begin(), c.missing_locations.end()}, text);
  text += "]";
  if (text.size() > kSelectionFingerprintLimit) {
    break_selection(c, now);
    return;
  }
  c.selection_broken = false;
  // The text covers only the inputs. A Tolvar window that settles changes the games while the text
  // stays equal, so the games are compared as well.
  const bool changed = text != c.last_selection_text || !c.saved_selection ||
                       built->selection.revision != c.saved_selection->selection.revision ||
                       !selected_games_equal(games, c.saved_selection->selection.games);
  c.last_selection_text = std::move(text);
  c.saved_selection = std::move(built.value());
  // Setup mode empties the active selection but keeps the saved one, so statuses stay available.
  if (c.setup_mode) {
    c.selection.clear();
  } else {
    c.selection = c.saved_selection->selection.games;
    c.selection_source_revision = c.saved_selection->selection.revision;
  }
  // While routing is inactive the new selection is only stored. The pending republish is dropped
  // because this publish replaces it.
  if (changed && c.routing_active && !c.setup_mode) {
    c.republish_at.reset();
    c.awaiting_fresh_outcome = false;
    publish_desired_state(c);
  }
}

// Empty means no saved selection or an unknown slug, which game_routing_state treats as no issue.
// A status without a branch here is reported as Included, so a new kind needs its own.
std::optional<SelectionIssue> selection_issue(const Gen2Controller& c, std::string_view slug) {
  namespace st = saved_game_status;
  if (!c.saved_selection) return std::nullopt;
  const auto found = c.saved_selection->statuses.find(std::string(slug));
  if (found == c.saved_selection->statuses.end()) return std::nullopt;
  const auto& value = found->second.value;
  if (std::holds_alternative<st::Off>(value)) return SelectionIssue::Disabled;
  if (std::holds_alternative<st::NoVerifiedLocation>(value)) return SelectionIssue::NoLocation;
  // The only location the controller's filter refuses is one whose file has gone.
  if (std::holds_alternative<st::LocationRefused>(value)) return SelectionIssue::LocationMissing;
  if (std::holds_alternative<st::CatalogueEntryUnusable>(value)) {
    return SelectionIssue::NotInCatalogue;
  }
  if (std::holds_alternative<st::NoPublisherMatcher>(value) ||
      std::holds_alternative<st::UnsupportedMatchers>(value)) {
    return SelectionIssue::MatchersRejected;
  }
  if (std::holds_alternative<st::SharedLocation>(value)) return SelectionIssue::SharedLocation;
  if (std::holds_alternative<st::InvalidRouteChoice>(value)) return SelectionIssue::InvalidRoute;
  return SelectionIssue::Included;
}

}  // namespace quorvan::client_core
