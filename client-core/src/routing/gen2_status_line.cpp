/*
 * Builds the single line of text that tells the user what routing is doing. Checks run in order of
 * precedence and the first that applies returns, so moving one changes which message hides which.
 * Closing, sign-in, stopping, setup and pause come first, then the controller's phase. With an
 * acknowledged phase and active routing, the selected games are sorted into groups, each group
 * becomes an optional sentence, and the sentences present are joined. The functions only read the
 * controller and settings, and the caller passes in the time.
 */
#include "client_core/routing/gen2_status_line.hpp"

#include <algorithm>

#include "client_core/routing/gen2_routing_states.hpp"

namespace quorvan::client_core {

using namespace std::chrono_literals;
using Phase = ControllerPhase;
using Catalogue = std::vector<api_types::GameCatalogEntry>;
using Slugs = std::vector<std::string>;

namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kClockWrong =
    "Your PC's clock is wrong. Turn on 'Set time automatically' in Windows Settings.";

bool contains(const Slugs& list, std::string_view slug) {
  return std::find(list.begin(), list.end(), slug) != list.end();
}

std::string phrase(const Slugs& slugs, const Catalogue& catalogue) {
  Slugs names;
  for (const auto& slug : slugs) names.push_back(game_display_name(slug, catalogue));
  return game_list_phrase(names);
}

// An empty list gives nullopt rather than an empty string, which lets the joiner skip the sentence
// together with its separator.
std::optional<std::string> sentence(const Slugs& slugs, const Catalogue& catalogue,
                                    std::string_view before, std::string_view after) {
  if (slugs.empty()) return std::nullopt;
  return std::string(before) + phrase(slugs, catalogue) + std::string(after);
}

std::optional<std::string> setup_failed_sentence(const Gen2Controller& c, const Slugs& failed,
                                                 const Catalogue& catalogue) {
  if (failed.empty()) return std::nullopt;
  std::optional<std::string_view> code;
  // The caller must pass only slugs that have an entry in setup_failures, since at() throws
  // otherwise. All failed games are named, but the code comes from the first one alone.
  if (const auto& state = c.setup_failures.at(failed.front()); state.code) code = *state.code;
  return routing_setup_failed_message(
      failed, code, catalogue,
      [&c](std::string_view slug) { return setup_failure_still_retrying(c, slug); });
}

std::string acknowledged_status(const Gen2Controller& c, const AutoRoutingSettings& settings,
                                const Catalogue& catalogue, const Slugs& selected,
                                Gen2Instant now) {
  if (!c.acknowledgement) return "Starting\u2026";
  if (!is_gen2_acknowledgement_current(c)) return "Reconnecting\u2026";
  const auto unavailable = [&](const std::string& s) { return gen2_game_unavailable(c, s); };
  const auto waiting_restart = [&](const std::string& s) {
    return gen2_restart_window_left(c, s, now).has_value();
  };
  Slugs failed;
  for (const auto& slug : selected) {
    if (!unavailable(slug) && c.setup_failures.contains(slug)) failed.push_back(slug);
  }
  const auto s1 = setup_failed_sentence(c, failed, catalogue);
  const auto* notice = current_gen2_notice(c);
  // A pause notice replaces the whole line, including any setup failure sentence already built.
  if (notice && notice->routing_paused) return "Routing paused \u2014 reconnecting";
  // Static, so that `n` can refer to it for the rest of the function. Its empty lists let the
  // loops below run without testing for a missing notice.
  static const api_types::V1Gen2Notice kEmpty;
  const auto& n = notice ? *notice : kEmpty;
  Slugs direct, waiting, changing, missing;
  for (const auto& slug : selected) {
    // Unavailable games get their own sentence later, and games inside a restart window are
    // reported as relayed or ready.
    if (unavailable(slug) || waiting_restart(slug)) continue;
    const bool in_failed = contains(failed, slug);
    // Playing direct is independent of the chain below, so one game can appear in both sentences.
    // Within the chain the first match wins: waiting, then changing, then missing. A game whose
    // setup failed is kept out of the chain but may still be listed as direct.
    if (contains(n.playing_direct, slug)) direct.push_back(slug);
    if (!in_failed && contains(n.close_game_to_resume, slug)) {
      waiting.push_back(slug);
    } else if (!in_failed && contains(n.game_files_changing, slug)) {
      changing.push_back(slug);
    } else if (!in_failed && contains(n.game_files_missing, slug)) {
      missing.push_back(slug);
    }
  }
  const auto s3 = direct.size() == 1 ? sentence(direct, catalogue, "", " is playing direct")
                                     : sentence(direct, catalogue, "", " are playing direct");
  const auto s4 = sentence(waiting, catalogue, "Waiting for previous routing to finish for ", "");
  std::optional<std::string> s5;
  // Said only when no waiting sentence is present, as that one already reports earlier routing
  // that has not finished.
  if (n.stopping_in_background && waiting.empty()) s5 = "Previous game routing is still closing";
  std::optional<std::string> s6;
  if (n.direct_pending) s6 = "Your game connects directly once its earlier routing has closed";
  const auto s7 =
      sentence(changing, catalogue, "", " game files changing \u2014 routing paused, will resume");
  std::optional<std::string> s8;
  if (!missing.empty()) {
    const char* it = missing.size() == 1 ? "it" : "them";
    s8 = phrase(missing, catalogue) + " not found \u2014 removed or moved. To route " + it +
         " again, remove " + it + " from My games and add " + it + " back";
  }
  Slugs unlisted, rest;
  // Collects the selected games that no sentence so far has named. Those in `rest` still need an
  // explanation further down.
  for (const auto& slug : selected) {
    if (contains(failed, slug) || contains(direct, slug) || contains(waiting, slug) ||
        contains(changing, slug) || contains(missing, slug)) {
      continue;
    }
    (unavailable(slug) ? unlisted : rest).push_back(slug);
  }
  const auto s2 = unlisted.size() == 1 ? sentence(unlisted, catalogue, "", " isn't available yet")
                                       : sentence(unlisted, catalogue, "", " aren't available yet");
  // A status older than two seconds is not shown, so the sentences built above are dropped.
  if (gen2_status_age(c, now) > 2s) return "Reconnecting\u2026";
  Slugs relayed, ready;
  // Walks the games in the settings, not the saved selection, so a game with an open restart
  // window counts even if it is not in `selected`.
  for (const auto& [slug, game] : settings.games) {
    if (unavailable(slug) || !waiting_restart(slug)) continue;
    (notice_routes_via_relay(n, slug) ? relayed : ready).push_back(slug);
  }
  // Puts the main sentence second, straight after any setup failure. The captures are references,
  // so this has to stay below the definitions of s1 to s8.
  const auto tail = [&](std::optional<std::string> x) {
    return join_status_sentences({s1, std::move(x), s2, s3, s4, s5, s6, s7, s8});
  };
  if (!relayed.empty() || !ready.empty()) {
    return tail(join_status_sentences({sentence(relayed, catalogue, "Relay connected for ", ""),
                                       sentence(ready, catalogue, "Ready to route ", "")}));
  }
  // Nothing above could describe such a game although it has an application, so the line reports
  // reconnecting instead of calling it merely selected.
  if (std::any_of(rest.begin(), rest.end(),
                  [&](const auto& s) { return gen2_game_has_application(c, s); })) {
    return "Reconnecting\u2026";
  }
  if (!rest.empty()) return tail(sentence(rest, catalogue, "Selected for routing: ", ""));
  if (!s1 && !s2 && !s3 && !s4 && !s5 && !s6 && !s7 && !s8) {
    return gen2_idle_guidance(c, settings, catalogue);
  }
  return tail(std::nullopt);
}

}  // namespace

// Gives "A. B" for two plain texts and "A… B" when the first ends in an ellipsis; no full stop is
// added at the end. Pass nullopt for a missing sentence, because an empty string still counts as
// one and draws a separator.
std::string join_status_sentences(const std::vector<std::optional<std::string>>& texts) {
  std::string out;
  bool first = true;
  for (const auto& text : texts) {
    if (!text) continue;
    if (!first) out += out.ends_with(kEllipsis) ? " " : ". ";
    out += *text;
    first = false;
  }
  return out;
}

// Suggests a next step when no routing activity is there to report. A game that has to be launched
// once comes before the window hints, and those before the first game in the settings that the
// catalogue knows. The last sentence is reached only when the settings hold games but the
// catalogue lists none of them.
std::string gen2_idle_guidance(const Gen2Controller& c, const AutoRoutingSettings& settings,
                               const Catalogue& catalogue) {
  if (c.saved_selection) {
    for (const auto& [slug, status] : c.saved_selection->statuses) {
      const auto issue = selection_issue(c, slug);
      if (issue == SelectionIssue::NoLocation || issue == SelectionIssue::LocationMissing) {
        return "Launch " + game_display_name(slug, catalogue) + " once so Quorvan can find it";
      }
    }
  }
  if (c.tolvar_window_missing) return c.tolvar_window ? "Tolvar is starting" : "Open Tolvar to play";
  for (const auto& [slug, game] : settings.games) {
    for (const auto& entry : catalogue) {
      if (entry.slug == slug) return "Quorvan can't route " + entry.display_name + " yet";
    }
  }
  if (settings.games.empty()) return "";
  return "A game in My games isn't available right now";
}

std::string gen2_status_line(const Gen2Controller& c, const AutoRoutingSettings& settings,
                             const Catalogue& catalogue, Gen2Instant now) {
  if (c.stop_unconfirmed_at_close) return "Routing stop unconfirmed";
  if (!c.signed_in) return "Sign in to start";
  // Inactive routing still counts as stopping until the stop is confirmed. The wording changes
  // after 20 seconds or once a forced stop was requested.
  if (c.phase == Phase::Stopping || (!c.routing_active && !c.stop_confirmed)) {
    const bool long_pending =
        c.stop_pending_since &&
        std::chrono::duration_cast<std::chrono::seconds>(now - *c.stop_pending_since) >= 20s;
    return c.force_stop_requested || long_pending ? "Routing stop not confirmed yet. Retrying\u2026"
                                                  : "Stopping\u2026";
  }
  // Setup text gives way when routing is inactive and busy, or when the phase is already
  // acknowledged outside setup mode.
  if (c.setup_running && !(!c.routing_active && c.busy) &&
      !(c.phase == Phase::Acknowledged && !c.setup_mode)) {
    if (c.phase == Phase::ClockWrong) return std::string(kClockWrong);
    // Only a failure that setup cannot fix is shown here; for others the line keeps saying that
    // setup is running.
    if (c.phase == Phase::Failed && c.failure && !c.failure->setup_can_fix) {
      return c.failure->message;
    }
    return "Setting up Quorvan on this PC\u2026";
  }
  if (settings.paused) return "Paused \u2014 games connect directly";
  if (settings.games.empty() || (!c.routing_active && c.busy)) return "";
  Slugs selected;
  if (c.saved_selection) {
    for (const auto& game : c.saved_selection->selection.games) selected.push_back(game.slug);
  }
  const auto inactive = [&]() -> std::string {
    // Guidance needs a loaded catalogue and a saved selection that is really empty. Until both are
    // known, an empty `selected` may just mean not read yet.
    if (!catalogue.empty() && c.saved_selection && selected.empty()) {
      return gen2_idle_guidance(c, settings, catalogue);
    }
    return "Starting\u2026";
  };
  // These phases are handled before the test for active routing, so a wrong clock or an unreadable
  // selection is reported even while routing is off.
  switch (c.phase) {
    case Phase::SelectionNotApplied: {
      if (!c.routing_active) return inactive();
      return routing_update_failed_message(selected, catalogue, c.accepted_games);
    }
    case Phase::ClockWrong: return std::string(kClockWrong);
    case Phase::SelectionUnreadable: return "Quorvan couldn't read your saved games. Restart Quorvan.";
    default: break;
  }
  if (c.phase == Phase::Failed && c.failure) return c.failure->message;
  if (!c.routing_active) return inactive();
  switch (c.phase) {
    case Phase::Acknowledged: return acknowledged_status(c, settings, catalogue, selected, now);
    case Phase::Reconnecting: return "Reconnecting\u2026";
    case Phase::ServiceNotResponding:
      return "Quorvan's routing service isn't responding, so routing can't be confirmed. "
             "Retrying\u2026";
    case Phase::RoutingRestarting: return "Routing restarting, games connect directly";
    default: return "Starting\u2026";
  }
}

}  // namespace quorvan::client_core
