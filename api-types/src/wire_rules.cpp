/*
 * Holds small stateless rules over message data: checks on relay paths and artwork, matchers
 * derived from a catalogue entry, names for failure codes, and a test for usable relay figures.
 * Invalid input is answered with false, an empty optional or a fallback name, without any error
 * text. The limits in the unnamed namespace are shared by these checks and are inclusive.
 */
#include "api_types/wire_rules.hpp"

#include <array>
#include <set>
#include <utility>

namespace quorvan::api_types {
namespace {

constexpr std::size_t kMostRelayPath = 8;
constexpr std::size_t kLongestRelayId = 64;
constexpr std::uint32_t kSmallestArtworkSide = 32;
constexpr std::uint32_t kLargestArtworkSide = 256;
constexpr std::uint64_t kLargestArtworkBytes = 524'288;
constexpr std::uint16_t kMostLossPermille = 1000;

bool is_relay_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Accepts one to eight distinct ids of 1 to 64 characters each. Comparison is case-sensitive, so
// "fra-1" and "FRA-1" count as two relays, while "fra-1" given twice is refused.
bool is_valid_relay_path(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > kMostRelayPath) return false;
  // The views point into ids, which stays unchanged for the whole call, so no id is copied.
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    if (id.empty() || id.size() > kLongestRelayId) return false;
    for (char c : id) {
      if (!is_relay_id_byte(c)) return false;
    }
    if (!seen.insert(id).second) return false;
  }
  return true;
}

// The key is built from the hash alone; size and byte count only decide whether there is a key. A
// 64 by 64 image of 1 byte passes, a 64 by 32 one does not.
std::optional<std::string> format_artwork_key(const GameArtwork& artwork) {
  if (artwork.sha256.size() != 64) return std::nullopt;
  for (char c : artwork.sha256) {
    if (!is_lower_hex(c)) return std::nullopt;
  }
  if (artwork.width < kSmallestArtworkSide || artwork.width > kLargestArtworkSide) {
    return std::nullopt;
  }
  // Width is already within 32 to 256, so equality bounds the height as well.
  if (artwork.height != artwork.width) return std::nullopt;
  if (artwork.bytes < 1 || artwork.bytes > kLargestArtworkBytes) return std::nullopt;
  return "v1/game-art/" + artwork.sha256 + ".png";
}

std::vector<ProcessMatcher> derive_game_process_matchers(const GameCatalogEntry& game) {
  // Explicit matchers replace the executable list completely; the two are never merged.
  if (!game.process_matchers.empty()) return game.process_matchers;
  std::vector<ProcessMatcher> out;
  out.reserve(game.executables.size());
  for (const auto& executable : game.executables) {
    ProcessMatcher matcher;
    matcher.executable = executable;
    out.push_back(std::move(matcher));
  }
  return out;
}

// Unlisted codes such as 0 or 23 get the generic "step". Keep the array size equal to the number
// of rows: a larger size would add a {0, ""} element, and code 0 would then get an empty name.
std::string_view name_gen2_failure_step(std::uint16_t code) {
  static constexpr std::array<std::pair<std::uint16_t, std::string_view>, 23> kNames{{
      {1, "file_validation"},      {2, "publisher_timeout"},   {3, "publisher_unverified"},
      {4, "catalogue_mismatch"},   {5, "app_id"},              {6, "start_conflict"},
      {7, "account_session"},      {8, "admission_binding"},   {9, "sibling_authority"},
      {10, "select_admission"},    {11, "scope_registration"}, {12, "publication_prepare"},
      {13, "publication_targets"}, {14, "publication_publish"}, {15, "routing_bind"},
      {16, "backend_deadline"},    {17, "not_ready_or_cancelled"}, {18, "serve"},
      {19, "udp"},                 {20, "scope_stopped"},      {21, "worker_panic"},
      {22, "start_timeout"},       {99, "unclassified"},
  }};
  for (const auto& [number, name] : kNames) {
    if (number == code) return name;
  }
  return "step";
}

std::string format_version_label(std::string_view version) { return "v" + std::string(version); }

bool has_relay_figures_for_game(const V1Gen2Notice& notice, std::string_view slug) {
  // A route with at least one relay is enough; one with an empty relay list falls through to the
  // quality figures.
  if (auto route = notice.udp_routes.find(std::string(slug));
      route != notice.udp_routes.end() && !route->second.relays.empty()) {
    return true;
  }
  for (const auto& quality : notice.relay_quality) {
    // Loss is in thousandths, so 1000 still counts and 1001 marks the entry as unusable.
    if (quality.slug == slug && quality.metrics.loss_permille <= kMostLossPermille) return true;
  }
  return false;
}

}  // namespace quorvan::api_types
