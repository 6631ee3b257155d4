/*
 * Decides which saved games can be routed and by which executable paths, and gives each saved game
 * a status that says why it was or was not selected. build_saved_game_selection takes the settings
 * through a series of gates, reduces the catalogue entry to simple publisher matchers, and keeps
 * the stored locations that both the matchers and the running processes bear out.
 * process_location_update_wanted answers the opposite question: whether a running process should
 * change the stored locations. Both rest on classify_verified_location, and both work on
 * normalised Windows paths, so a path must be normalised before it is compared.
 */
#include "client_core/games/automatic_routing.hpp"

#include <algorithm>
#include <set>

#include "api_types/wire_rules.hpp"
#include "base/json/record.hpp"
#include "client_core/settings/settings_normalisation.hpp"
#include "v1_data_plane/approved_configuration.hpp"
#include "v1_data_plane/catalog.hpp"

namespace quorvan::client_core {

namespace {

using api_types::ProcessMatcher;
using v1_data_plane::normalize_windows_path;

// Folds ASCII letters only; other bytes, including those of multi-byte UTF-8 characters, must
// match exactly.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

std::string_view file_name(std::string_view path) {
  const auto cut = path.rfind('\\');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// A matcher accepts a stored location by its file name, path and recorded publisher.
bool accepts_location(const ProcessMatcher& m, std::string_view path,
                      const std::optional<std::string>& publisher) {
  if (!equal_ignoring_ascii_case(file_name(path), m.executable)) return false;
  if (m.path_contains &&
      normalize_windows_path(path).find(normalize_windows_path(*m.path_contains)) ==
          std::string::npos) {
    return false;
  }
  // A publisher is needed on both sides, so a location stored without one is not accepted here,
  // although classify_verified_location would call it Verified.
  return m.publisher && publisher && equal_ignoring_ascii_case(*m.publisher, *publisher);
}

// The first match in list order wins. The pointer refers into the caller's span and lives only as
// long as that does.
const ProcessMatcher* first_accepting(std::span<const ProcessMatcher> matchers,
                                      const ProcessFacts& process) {
  for (const ProcessMatcher& m : matchers) {
    if (v1_data_plane::match_process_matcher(m, process)) return &m;
  }
  return nullptr;
}

template <class T>
SavedGameStatus status(T value) {
  return SavedGameStatus{std::move(value)};
}

}  // namespace

// One matcher that tests a command line or a parent refuses the whole game, even beside simpler
// ones, because accepts_location has only a name, path and publisher to compare. That test comes
// before the publisherless matchers are dropped, so such a matcher counts even if it names no
// publisher. On success the list is non-empty and each matcher in it has a publisher.
base::Result<std::vector<ProcessMatcher>, MatcherRefusal> parse_simple_process_matchers(
    const api_types::GameCatalogEntry& game) {
  auto matchers = api_types::derive_game_process_matchers(game);
  if (!v1_data_plane::validate_process_matchers(matchers)) return base::fail(MatcherRefusal::Invalid);
  for (const ProcessMatcher& m : matchers) {
    if (!m.command_line_contains.empty() || !m.command_line_excludes.empty() ||
        m.parent_executable) {
      return base::fail(MatcherRefusal::Unsupported);
    }
  }
  // A blank publisher never gets here: the matcher validation refuses it.
  std::erase_if(matchers, [](const ProcessMatcher& m) { return !m.publisher; });
  if (matchers.empty()) return base::fail(MatcherRefusal::Empty);
  return matchers;
}

bool is_drive_exe_path(std::string_view path) {
  if (!is_plain_exe_path(path)) return false;
  const char first = path[0];
  const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  if (!letter || path.substr(1, 2) != ":\\") return false;
  // The search starts after the drive's own colon, so `c:\g\a:b.exe` is refused.
  if (path.find(':', 2) != std::string_view::npos) return false;
  if (path.find('"') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const auto cut = path.find('\\', start);
    // Walks the parts between backslashes and refuses one that is a single dot: `c:\g\.\a.exe`
    // fails at its third part.
    if (path.substr(start, cut == std::string_view::npos ? path.npos : cut - start) == ".") {
      return false;
    }
    if (cut == std::string_view::npos) return true;
    start = cut + 1;
  }
}

// The first stored location with this path decides, and later ones with the same path are not
// looked at. A stored publisher that differs from the process's, or that the process lacks, gives
// Unverified. UnlistedProvable is possible only when no stored path matches.
LocationClass classify_verified_location(std::span<const VerifiedLocation> locations,
                                         std::string_view path,
                                         const std::optional<std::string>& publisher,
                                         bool matcher_names_publisher) {
  const std::string normalised = normalize_windows_path(path);
  if (!is_plain_exe_path(normalised)) return LocationClass::InvalidPath;
  for (const VerifiedLocation& location : locations) {
    // Only the argument is normalised here, so a location stored in another form does not match.
    if (location.path != normalised) continue;
    if (!location.publisher) return LocationClass::Verified;
    if (publisher && equal_ignoring_ascii_case(*publisher, *location.publisher)) {
      return LocationClass::Verified;
    }
    return LocationClass::Unverified;
  }
  return matcher_names_publisher ? LocationClass::UnlistedProvable : LocationClass::Unverified;
}

bool process_location_update_wanted(std::span<const ProcessMatcher> matchers,
                                    const SavedGame& game, const ProcessFacts& process) {
  const std::string path = normalize_windows_path(process.path);
  if (!is_drive_exe_path(path)) return false;
  const ProcessMatcher* matcher = first_accepting(matchers, process);
  if (matcher == nullptr) return false;
  const auto& publisher = process.publisher;
  auto stored = [&](auto&& test) {
    return std::any_of(game.locations.begin(), game.locations.end(),
                       [&](const VerifiedLocation& l) { return l.path == path && test(l); });
  };
  switch (classify_verified_location(game.locations, path, publisher,
                                     matcher->publisher.has_value())) {
    case LocationClass::Verified:
      // The path is already proven, so an update is wanted only while an entry for it lacks a
      // publisher.
      return stored([](const VerifiedLocation& l) { return !l.publisher; });
    case LocationClass::UnlistedProvable:
      return true;
    case LocationClass::Unverified: {
      if (!publisher) return false;
      // The stored publisher no longer fits. With "A" stored and the process now signed by "B", an
      // update is wanted only if a matcher that names "B" also accepts the process. This looks
      // through all the matchers, since the first accepting one may name someone else.
      const bool named = std::any_of(matchers.begin(), matchers.end(), [&](const ProcessMatcher& m) {
        return m.publisher && equal_ignoring_ascii_case(*m.publisher, *publisher) &&
               v1_data_plane::match_process_matcher(m, process);
      });
      if (!named) return false;
      return stored([&](const VerifiedLocation& l) {
        return l.publisher && !equal_ignoring_ascii_case(*l.publisher, *publisher);
      });
    }
    case LocationClass::InvalidPath:
      return false;
  }
  return false;
}

// A game's own problem becomes its status and the loop goes on. A zero revision or an exceeded
// capacity fails the whole build, and no partial selection is returned. A game need not be running
// to be selected; the Selected status records whether it is.
base::Result<SavedGameSelection> build_saved_game_selection(
    const AutoRoutingSettings& settings, std::span<const api_types::GameCatalogEntry> catalogue,
    std::span<const ProcessFacts> processes, std::uint64_t revision,
    const std::function<bool(std::string_view)>& path_allowed) {
  namespace st = saved_game_status;
  if (revision == 0) return base::fail("selection revision must be nonzero");
  if (settings.games.size() > kSavedGameLimit) return base::fail("saved game selection capacity");

  SavedGameSelection out;
  out.selection.revision = revision;
  for (const auto& saved : settings.games) {
    // Named, not bound: the catalogue lookups below capture the slug in lambdas.
    const auto& slug = saved.first;
    const auto& game = saved.second;
    // The gates, in order; the first that applies is the game's status.
    if (settings.paused || !game.enabled) {
      out.statuses[slug] = status(st::Off{});
      continue;
    }
    // A relay path and a route city exclude each other, and an empty relay path means that none
    // was chosen.
    if (!game.relay_path.empty() &&
        (game.route_city || !api_types::is_valid_relay_path(game.relay_path))) {
      out.statuses[slug] = status(st::InvalidRouteChoice{});
      continue;
    }
    auto entry = std::find_if(catalogue.begin(), catalogue.end(),
                              [&](const auto& e) { return e.slug == slug; });
    // The slug must occur exactly once in the catalogue. With two entries for it there is no
    // telling which matchers apply, so neither is used.
    if (entry == catalogue.end() || !is_valid_slug(slug) ||
        std::any_of(std::next(entry), catalogue.end(),
                    [&](const auto& e) { return e.slug == slug; })) {
      out.statuses[slug] = status(st::CatalogueEntryUnusable{});
      continue;
    }
    auto matchers = parse_simple_process_matchers(*entry);
    if (!matchers) {
      switch (matchers.error()) {
        case MatcherRefusal::Invalid: out.statuses[slug] = status(st::CatalogueEntryUnusable{}); break;
        case MatcherRefusal::Empty: out.statuses[slug] = status(st::NoPublisherMatcher{}); break;
        case MatcherRefusal::Unsupported: out.statuses[slug] = status(st::UnsupportedMatchers{}); break;
      }
      continue;
    }

    // Counted only for games that came through the gates above, so a switched-off game with too
    // many locations does not fail the build.
    if (game.locations.size() > kVerifiedLocationLimit) {
      return base::fail("verified location capacity");
    }
    std::set<std::string> accepted;
    bool refused = false;
    bool running = false;
    for (const VerifiedLocation& location : game.locations) {
      const std::string path = normalize_windows_path(location.path);
      // A stored path that is not already in normalised form is passed over, not repaired.
      if (path != location.path || !is_drive_exe_path(path)) continue;
      const bool matched = std::any_of(matchers->begin(), matchers->end(), [&](const auto& m) {
        return accepts_location(m, path, location.publisher);
      });
      if (!matched) continue;
      if (!path_allowed(path)) {
        refused = true;
        continue;
      }
      // Every observed process at this path must be one the matchers and locations prove.
      bool seen = false;
      bool contradicted = false;
      for (const ProcessFacts& process : processes) {
        if (normalize_windows_path(process.path) != path) continue;
        seen = true;
        const ProcessMatcher* m = first_accepting(*matchers, process);
        // One unproven process is enough to drop the path, even if others at the same path are
        // proven.
        if (m == nullptr ||
            classify_verified_location(game.locations, process.path, process.publisher,
                                       m->publisher.has_value()) != LocationClass::Verified) {
          contradicted = true;
          break;
        }
      }
      if (contradicted) continue;
      accepted.insert(path);
      running = running || seen;
    }
    if (accepted.empty()) {
      // A refusal by path_allowed is reported only when no other location was accepted, and then
      // takes precedence over NoVerifiedLocation.
      out.statuses[slug] = refused ? status(st::LocationRefused{}) : status(st::NoVerifiedLocation{});
      continue;
    }
    out.selection.games.push_back(api_types::V1Gen2SelectedGame{
        slug, game.route_city, game.relay_path, {accepted.begin(), accepted.end()}});
    out.statuses[slug] = status(st::Selected{running});
  }

  // A path accepted for two games proves neither: both leave the selection whole.
  std::map<std::string, std::set<std::string>> holders;
  for (const auto& game : out.selection.games) {
    for (const auto& path : game.verified_paths) holders[path].insert(game.slug);
  }
  std::map<std::string, std::set<std::string>> conflicts;
  for (const auto& [path, slugs] : holders) {
    if (slugs.size() < 2) continue;
    for (const auto& slug : slugs) {
      for (const auto& other : slugs) {
        if (other != slug) conflicts[slug].insert(other);
      }
    }
  }
  // The conflicts are complete before anything is erased, so a chain falls as a whole: if a and b
  // share one path, and b and c another, all three leave, and b's status names both a and c.
  std::erase_if(out.selection.games,
                [&](const api_types::V1Gen2SelectedGame& g) { return conflicts.contains(g.slug); });
  for (const auto& [slug, others] : conflicts) {
    out.statuses[slug] = status(st::SharedLocation{{others.begin(), others.end()}});
  }

  // Measured after the conflicting games have gone, so they do not count towards the limit.
  if (base::json::json_size(out.selection) > kSelectionMessageLimit) {
    return base::fail("selection message capacity");
  }
  return out;
}

}  // namespace quorvan::client_core
