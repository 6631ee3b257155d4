/*
 * Edits the user's saved games and the verified executable locations kept for each, all inside
 * AutoRoutingSettings, and paces route retries for running instances. Changes to an existing entry
 * look it up by slug and do nothing when it is absent. A location is normalised and checked before
 * it is stored, so later lookups compare paths in the same form. running_process_location produces
 * the ProcessFacts that remember_verified_location takes, while the retry functions work on a
 * separate InstanceRetryTracker.
 */
#include "client_core/games/saved_games.hpp"

#include <algorithm>

#include "client_core/settings/settings_normalisation.hpp"

namespace quorvan::client_core {

namespace {

// Whether the UTF-8 text is well formed and holds no C0 control, DEL or C1 control.
bool utf8_without_controls(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07u;
    } else {
      // A stray continuation byte, C0 or C1 (which could only begin overlong forms) and F5 upwards
      // (beyond U+10FFFF) cannot lead a character.
      return false;
    }
    // A sequence cut off by the end of the text fails here, before the loop below would read past
    // it.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    // Overlong forms are refused because they spell one character in several ways: E0 80 AF
    // decodes to 0x2F, which needs a single byte.
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    // The test is on the decoded value, so the two bytes C2 85 are caught as the C1 control 0x85.
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return false;
    i += length;
  }
  return true;
}

// Uses find, not operator[], so an unknown slug yields null and adds no entry.
SavedGame* find_saved_game(AutoRoutingSettings& settings, const std::string& slug) {
  auto it = settings.games.find(slug);
  return it == settings.games.end() ? nullptr : &it->second;
}

}  // namespace

// Accepts a drive path or one that starts with two backslashes, 4 to 1024 bytes long. The ".exe"
// ending is matched in lower case only.
bool is_plain_exe_path(std::string_view path) {
  const std::size_t n = path.size();
  if (n < 4 || n > 1024) return false;
  const bool drive = path.substr(1, 2) == ":\\";
  if (!drive && !path.starts_with("\\\\")) return false;
  if (!path.ends_with(".exe")) return false;
  if (!utf8_without_controls(path)) return false;
  std::size_t start = 0;
  for (;;) {
    const auto cut = path.find('\\', start);
    // Only a whole component equal to ".." is refused; a name such as "a..b" passes. The last
    // component, with no separator after it, is tested too.
    if (path.substr(start, cut == std::string_view::npos ? path.npos : cut - start) == "..") {
      return false;
    }
    if (cut == std::string_view::npos) return true;
    start = cut + 1;
  }
}

bool is_printable_publisher(std::string_view text) {
  return !text.empty() && text.size() <= 128 && utf8_without_controls(text);
}

// True means the slug is in the list afterwards. An existing entry keeps its added time and
// settings, and is found before the limit is tested, so a full list still answers true for it.
bool add_saved_game(AutoRoutingSettings& settings, const std::string& slug,
                    std::uint64_t now_unix) {
  if (!is_valid_slug(slug)) return false;
  if (settings.games.contains(slug)) return true;
  if (settings.games.size() >= kSavedGameLimit) return false;
  SavedGame game;
  game.added_unix = now_unix;
  settings.games.emplace(slug, std::move(game));
  return true;
}

void remove_saved_game(AutoRoutingSettings& settings, const std::string& slug) {
  settings.games.erase(slug);
}

void set_saved_game_enabled(AutoRoutingSettings& settings, const std::string& slug,
                            bool enabled) {
  if (SavedGame* game = find_saved_game(settings, slug)) game->enabled = enabled;
}

void remember_verified_location(AutoRoutingSettings& settings, const std::string& slug,
                                const ProcessFacts& facts, LocationSource source,
                                std::uint64_t now_unix) {
  SavedGame* game = find_saved_game(settings, slug);
  if (game == nullptr) return;
  // Checked and stored in normalised form, the form forget_verified_location searches for.
  std::string path = v1_data_plane::normalize_windows_path(facts.path);
  if (!is_plain_exe_path(path)) return;
  // Removing the old entry first moves a path verified again to the back. The front is therefore
  // the location verified longest ago, which is the one dropped over the limit.
  std::erase_if(game->locations, [&](const VerifiedLocation& l) { return l.path == path; });
  std::optional<std::string> publisher;
  // An unprintable publisher is left out, but the location is still recorded.
  if (facts.publisher && is_printable_publisher(*facts.publisher)) publisher = facts.publisher;
  game->locations.push_back(VerifiedLocation{std::move(path), std::move(publisher), source,
                                             now_unix});
  if (game->locations.size() > kVerifiedLocationLimit) game->locations.erase(game->locations.begin());
}

bool forget_verified_location(AutoRoutingSettings& settings, const std::string& slug,
                              std::string_view path) {
  SavedGame* game = find_saved_game(settings, slug);
  if (game == nullptr) return false;
  const std::string normalised = v1_data_plane::normalize_windows_path(path);
  return std::erase_if(game->locations,
                       [&](const VerifiedLocation& l) { return l.path == normalised; }) > 0;
}

// Slug, pid and creation time must all match, since the system can give the pid of an ended
// process to a new one.
std::optional<ProcessFacts> running_process_location(
    const std::optional<api_types::V1WatchStatus>& watch, const Instance& instance) {
  if (!watch) return std::nullopt;
  for (const api_types::V1RunningGame& game : watch->running) {
    if (game.slug != instance.slug || game.pid != instance.pid ||
        game.created != instance.created) {
      continue;
    }
    ProcessFacts facts;
    const auto cut = game.path.find_last_of("\\/");
    facts.executable = cut == std::string::npos ? game.path : game.path.substr(cut + 1);
    facts.path = game.path;
    facts.publisher = game.publisher;
    return facts;
  }
  return std::nullopt;
}

std::uint64_t instance_retry_delay_ms(std::uint64_t attempts) {
  switch (attempts) {
    case 0:
    case 1: return 2'000;
    case 2: return 5'000;
    case 3: return 15'000;
    case 4: return 30'000;
    default: return 60'000;
  }
}

void record_instance_route_failure(InstanceRetryTracker& tracker, std::string_view slug,
                                   const std::optional<std::string>& error, std::uint64_t now_ms) {
  // Without an error the in-flight instance stays in place, as it does when the slug differs.
  if (!error) return;
  if (!tracker.in_flight || tracker.in_flight->slug != slug) return;
  // Taking the instance out of in_flight means one attempt is counted as failed only once.
  const Instance instance = *std::exchange(tracker.in_flight, std::nullopt);
  InstanceRetry& retry = tracker.retries[instance];
  // Counted before the delay is chosen: a third failure at 100000 ms looks up 15000 and sets the
  // next attempt to 115000 ms.
  ++retry.attempts;
  retry.next_attempt_ms = now_ms + instance_retry_delay_ms(retry.attempts);
}

// Returns a copy, which stays intact when the tracker is reset.
std::vector<Instance> tracked_direct_instances(const InstanceRetryTracker& tracker) {
  return tracker.direct_instances;
}

void reset_instance_tracker(InstanceRetryTracker& tracker) {
  tracker.direct_instances.clear();
  tracker.other_instances.clear();
  tracker.retries.clear();
  tracker.texts.reset();
}

}  // namespace quorvan::client_core
