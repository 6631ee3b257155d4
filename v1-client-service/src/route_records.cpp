#include "v1_client_service/route_records.hpp"

#include <algorithm>
#include <tuple>

#include "base/json/record.hpp"

namespace quorvan::base::json {

template <>
struct RecordTraits<v1_client_service::Sample> {
  using T = v1_client_service::Sample;
  static constexpr std::string_view name = "Sample";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("ms", &T::ms),
      required("count", &T::count),
      required("at", &T::at),
      defaulted("response_timing", &T::response_timing),
      omitted_when_empty("recent", &T::recent),
  };
};

template <>
struct RecordTraits<v1_client_service::PrefixEvidence> {
  using T = v1_client_service::PrefixEvidence;
  static constexpr std::string_view name = "PrefixEvidence";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      defaulted("direct", &T::direct),
      defaulted("via", &T::via),
      required("updated_at", &T::updated_at),
      // Absent, null or left out of a short array: none; written only when present.
      FieldSpec<T, std::optional<std::uint64_t>>{"location_contradicted_at",
                                                 &T::location_contradicted_at, Presence::defaulted,
                                                 nullptr, true},
  };
};

template <>
struct RecordTraits<v1_client_service::EvidenceStore> {
  using T = v1_client_service::EvidenceStore;
  static constexpr std::string_view name = "EvidenceStore";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("version", &T::version),
      required("prefixes", &T::prefixes),
  };
};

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

constexpr std::uint64_t kSampleFuture = 300;
constexpr std::uint64_t kSampleMaxAge = 86'399;
constexpr float kSampleMsLimit = 1'500;
constexpr std::size_t kMaxVia = 12;
constexpr std::size_t kMaxExitKey = 64;
constexpr std::size_t kMaxRecent = 8;
constexpr std::uint64_t kContradictionAge = 86'400;
constexpr std::size_t kMaxPrefixKey = 80;
constexpr std::uint64_t kWarmExitFuture = 86'400;
constexpr std::size_t kMaxExitsPerGame = 8;
constexpr std::size_t kMaxGames = 32;
constexpr std::uint64_t kDay = 86'400;

// How long ago `at` was; 0 when it lies ahead.
std::uint64_t age(std::uint64_t now, std::uint64_t at) {
  return at > now ? 0 : now - at;
}

bool valid_sample(const Sample& s, std::uint64_t now) {
  const bool not_too_far_ahead = s.at <= now || s.at - now <= kSampleFuture;
  return not_too_far_ahead && age(now, s.at) <= kSampleMaxAge && s.ms >= 0 &&
         s.ms < kSampleMsLimit && s.count != 0;
}

void clean_recent(Sample& s) {
  std::erase_if(s.recent, [](float v) { return !(v >= 0 && v < kSampleMsLimit); });
  if (s.recent.size() > kMaxRecent) {
    s.recent.erase(s.recent.begin(),
                   s.recent.begin() + static_cast<std::ptrdiff_t>(s.recent.size() - kMaxRecent));
  }
}

// Prefix keys from the oldest update to the newest, ties by key.
std::vector<std::string> oldest_first(const EvidenceStore& store) {
  std::vector<std::pair<std::uint64_t, std::string>> order;
  order.reserve(store.prefixes.size());
  for (const auto& [key, evidence] : store.prefixes) order.emplace_back(evidence.updated_at, key);
  std::sort(order.begin(), order.end());
  std::vector<std::string> keys;
  keys.reserve(order.size());
  for (auto& entry : order) keys.push_back(std::move(entry.second));
  return keys;
}

}  // namespace

EvidenceStore new_evidence_store() {
  return EvidenceStore{kEvidenceStoreVersion, {}};
}

base::Result<EvidenceStore> read_evidence_store(std::string_view bytes) {
  auto read = base::json::read_json<EvidenceStore>(bytes);
  if (!read) return base::fail(read.error().text());
  return std::move(read).value();
}

base::Result<WarmExits> read_warm_exits(std::string_view bytes) {
  auto read = base::json::read_json<WarmExits>(bytes);
  if (!read) return base::fail(read.error().text());
  return std::move(read).value();
}

void sanitize_route_evidence(EvidenceStore& store, std::uint64_t now) {
  for (auto& [key, evidence] : store.prefixes) {
    if (evidence.direct && !valid_sample(*evidence.direct, now)) evidence.direct.reset();
    std::erase_if(evidence.via, [now](const auto& entry) {
      return entry.first.size() > kMaxExitKey || !valid_sample(entry.second, now);
    });
    while (evidence.via.size() > kMaxVia) evidence.via.erase(evidence.via.begin());
    if (evidence.direct) clean_recent(*evidence.direct);
    for (auto& [exit, sample] : evidence.via) clean_recent(sample);
    if (evidence.location_contradicted_at &&
        age(now, *evidence.location_contradicted_at) >= kContradictionAge) {
      evidence.location_contradicted_at.reset();
    }
  }
  std::erase_if(store.prefixes, [](const auto& entry) {
    return entry.first.size() > kMaxPrefixKey || (!entry.second.direct && entry.second.via.empty());
  });
}

void prune_routing_evidence(EvidenceStore& store, std::uint64_t now) {
  sanitize_route_evidence(store, now);
  if (store.prefixes.size() <= kMaxEvidencePrefixes) return;
  const auto keys = oldest_first(store);
  const std::size_t surplus = keys.size() - kMaxEvidencePrefixes;
  for (std::size_t i = 0; i < surplus; ++i) store.prefixes.erase(keys[i]);
}

void prune_warm_exits(WarmExits& store, std::uint64_t now) {
  for (auto& [game, exits] : store.games) {
    std::erase_if(exits, [now](const auto& entry) {
      const std::uint64_t used = entry.second.last_used;
      const bool stale = used <= now && now - used >= kWarmExitWindow;
      const bool far_ahead = used > now && used - now > kWarmExitFuture;
      return stale || far_ahead;
    });
    while (exits.size() > kMaxExitsPerGame) {
      // The least used goes first: oldest use, then fewest sessions, then the smaller key.
      auto weakest = std::min_element(exits.begin(), exits.end(), [](const auto& a, const auto& b) {
        return std::tie(a.second.last_used, a.second.sessions, a.first) <
               std::tie(b.second.last_used, b.second.sessions, b.first);
      });
      exits.erase(weakest);
    }
  }
  std::erase_if(store.games, [](const auto& entry) { return entry.second.empty(); });
  // Which games go past 32 is not ranked: the map's last keys are removed.
  while (store.games.size() > kMaxGames) store.games.erase(std::prev(store.games.end()));
}

EvidenceStore decode_route_evidence(std::string_view bytes, std::uint64_t now) {
  auto read = read_evidence_store(bytes);
  if (!read || read->version != kEvidenceStoreVersion) return new_evidence_store();
  EvidenceStore store = std::move(read).value();
  prune_routing_evidence(store, now);
  return store;
}

WarmExits decode_warm_exits(std::string_view bytes, std::uint64_t now) {
  if (bytes.size() > kWarmExitsFileLimit) return WarmExits{};
  auto read = read_warm_exits(bytes);
  if (!read || read->version != kWarmExitsVersion) return WarmExits{};
  WarmExits store = std::move(read).value();
  prune_warm_exits(store, now);
  return store;
}

std::string encode_route_evidence(const EvidenceStore& store) {
  return base::json::write_json(store);
}

std::string encode_route_evidence_within(const EvidenceStore& store, std::size_t budget) {
  std::string text = encode_route_evidence(store);
  if (text.size() <= budget) return text;
  const auto keys = oldest_first(store);
  const double ratio =
      std::min(static_cast<double>(budget) / static_cast<double>(text.size()), 0.875);
  std::size_t keep = keys.size();
  while (keep > 0 && text.size() > budget) {
    const auto scaled = static_cast<std::size_t>(static_cast<double>(keep) * ratio);
    keep = std::min(keep - 1, scaled);
    EvidenceStore kept{store.version, {}};
    for (std::size_t i = keys.size() - keep; i < keys.size(); ++i) {
      kept.prefixes.emplace(keys[i], store.prefixes.at(keys[i]));
    }
    text = encode_route_evidence(kept);
  }
  return text;
}

std::string encode_warm_exits(const WarmExits& store) {
  WarmExits written{kWarmExitsVersion, store.games};
  return base::json::write_json(written);
}

bool warm_exit_before(std::string_view a_key, const Use& a, std::string_view b_key, const Use& b) {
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
