/*
 * Turns JSON into a per-game history of exit uses and back, keeps that history bounded, and ranks
 * the exits of one game. Decoding and recording both finish with the same pruning, which leaves at
 * most 32 games with one to eight exits apiece. Ranking changes nothing and tests the age again,
 * since time passes between a prune and a query. The caller supplies the current time in seconds;
 * no clock is read here.
 */
#include "v1_client_service/route_records.hpp"

#include <algorithm>
#include <tuple>

#include "base/json/record.hpp"

namespace quorvan::base::json {

// The strings below are the keys in the file, so they belong to the file format and not to the
// member names.
template <>
struct RecordTraits<v1_client_service::Use> {
  using T = v1_client_service::Use;
  static constexpr std::string_view name = "Use";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("last_used", &T::last_used),
      required("sessions", &T::sessions),
  };
};

template <>
struct RecordTraits<v1_client_service::WarmExits> {
  using T = v1_client_service::WarmExits;
  static constexpr std::string_view name = "WarmExits";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("version", &T::version),
      required("games", &T::games),
  };
};

}  // namespace quorvan::base::json

namespace quorvan::v1_client_service {

namespace {

constexpr std::uint64_t kWarmExitFuture = 86'400;
constexpr std::size_t kMaxExitsPerGame = 8;
constexpr std::size_t kMaxGames = 32;
constexpr std::uint64_t kDay = 86'400;

// How long ago `at` was; 0 when it lies ahead.
std::uint64_t age(std::uint64_t now, std::uint64_t at) {
  // The comparison comes first because the subtraction is unsigned and would wrap to a huge age.
  return at > now ? 0 : now - at;
}

}  // namespace

// Parses only: version, keys and ages are left to decode_warm_exits.
base::Result<WarmExits> read_warm_exits(std::string_view bytes) {
  auto read = base::json::read_json<WarmExits>(bytes);
  if (!read) return base::fail(read.error().text());
  return std::move(read).value();
}

void prune_warm_exits(WarmExits& store, std::uint64_t now) {
  for (auto& [game, exits] : store.games) {
    std::erase_if(exits, [now](const auto& entry) {
      const std::uint64_t used = entry.second.last_used;
      // A use exactly kWarmExitWindow old is already stale, while one exactly 86,400 seconds ahead
      // is still kept.
      const bool stale = used <= now && now - used >= kWarmExitWindow;
      const bool far_ahead = used > now && used - now > kWarmExitFuture;
      return stale || far_ahead;
    });
    // Runs after the stale entries are gone, so an expired exit cannot push out a current one.
    while (exits.size() > kMaxExitsPerGame) {
      // The least used goes first: oldest use, then fewest sessions, then the smaller key.
      auto weakest = std::min_element(exits.begin(), exits.end(), [](const auto& a, const auto& b) {
        return std::tie(a.second.last_used, a.second.sessions, a.first) <
               std::tie(b.second.last_used, b.second.sessions, b.first);
      });
      exits.erase(weakest);
    }
  }
  // Emptied games go before the count below, or they would take places among the 32.
  std::erase_if(store.games, [](const auto& entry) { return entry.second.empty(); });
  // Past 32 games, the game whose most recent use is oldest goes first.
  auto newest_use = [](const std::map<std::string, Use>& exits) {
    std::uint64_t newest = 0;
    for (const auto& [key, use] : exits) newest = std::max(newest, use.last_used);
    return newest;
  };
  while (store.games.size() > kMaxGames) {
    auto stalest = std::min_element(
        store.games.begin(), store.games.end(),
        [&](const auto& a, const auto& b) { return newest_use(a.second) < newest_use(b.second); });
    store.games.erase(stalest);
  }
}

bool is_history_key(std::string_view key) {
  if (key.empty() || key.size() > 32) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

void record_warm_exit_use(WarmExits& store, std::string_view game,
                          const std::vector<std::string>& exits, std::uint64_t now) {
  // A bad game key drops the whole call, the prune included; a bad exit key further down drops
  // just that exit.
  if (!is_history_key(game)) return;
  for (const std::string& exit : exits) {
    if (!is_history_key(exit)) continue;
    // Creates the game and the exit on first use. An exit listed twice in one call gains two
    // sessions.
    Use& use = store.games[std::string(game)][exit];
    use.last_used = now;
    // Stops at the maximum: wrapping to 0 would rank the busiest exit as the least used.
    if (use.sessions < UINT32_MAX) use.sessions += 1;
  }
  prune_warm_exits(store, now);
}

WarmExits decode_warm_exits(std::string_view bytes, std::uint64_t now) {
  if (bytes.size() > kWarmExitsFileLimit) return WarmExits{};
  auto read = read_warm_exits(bytes);
  if (!read || read->version != kWarmExitsVersion) return WarmExits{};
  WarmExits store = std::move(read).value();
  // Keys the history could never have written are dropped before the rules apply.
  std::erase_if(store.games, [](const auto& entry) { return !is_history_key(entry.first); });
  for (auto& [game, exits] : store.games) {
    std::erase_if(exits, [](const auto& entry) { return !is_history_key(entry.first); });
  }
  // Comes after the key filters, so refused keys cannot displace valid ones from the limits.
  prune_warm_exits(store, now);
  return store;
}

std::string encode_warm_exits(const WarmExits& store) {
  // Stamps the current version whatever the store carries, because decoding discards a file with a
  // different one.
  WarmExits written{kWarmExitsVersion, store.games};
  return base::json::write_json(written);
}

bool warm_exit_before(std::string_view a_key, const Use& a, std::string_view b_key, const Use& b) {
  // Whole days are compared, so sessions decide within a day. Uses at 86,400 and 172,799 both fall
  // on day 1 and the busier exit leads; uses at 86,399 and 86,400 fall on days 0 and 1, and the
  // later one leads regardless of sessions.
  const std::uint64_t a_day = a.last_used / kDay;
  const std::uint64_t b_day = b.last_used / kDay;
  if (a_day != b_day) return a_day > b_day;
  if (a.sessions != b.sessions) return a.sessions > b.sessions;
  return a_key < b_key;
}

std::vector<std::string> rank_warm_exits(const WarmExits& store, std::string_view game,
                                         std::uint64_t now, std::size_t count) {
  const auto found = store.games.find(std::string(game));
  if (found == store.games.end()) return {};
  // Borrows keys and uses from the store; the returned keys are copies.
  std::vector<std::pair<std::string_view, const Use*>> recent;
  for (const auto& [key, use] : found->second) {
    if (age(now, use.last_used) < kWarmExitWindow) recent.emplace_back(key, &use);
  }
  std::stable_sort(recent.begin(), recent.end(), [](const auto& a, const auto& b) {
    return warm_exit_before(a.first, *a.second, b.first, *b.second);
  });
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < recent.size() && i < count; ++i) keys.emplace_back(recent[i].first);
  return keys;
}

}  // namespace quorvan::v1_client_service
