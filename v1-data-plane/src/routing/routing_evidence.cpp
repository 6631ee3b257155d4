/*
 * Keeps latency samples per destination, one for the direct path and one for each exit, and stores
 * them as JSON. A recording call hashes the normalised address into a key, finds or creates the
 * entry, folds the new time into its sample and prunes once there are too many destinations.
 * Loading runs through the version check and the same pruning, so stale or out-of-range samples
 * are dropped before use. Eviction and size-limited encoding both give up the oldest data first.
 * The caller passes in the current time, and the code reads no clock itself.
 */
#include "v1_data_plane/routing/routing_evidence.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "base/json/record.hpp"
#include "platform/security/crypto.hpp"
#include "v1_data_plane/route_sets/route_set_types.hpp"

namespace quorvan::base::json {

template <>
struct RecordTraits<v1_data_plane::Sample> {
  using T = v1_data_plane::Sample;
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
struct RecordTraits<v1_data_plane::PrefixEvidence> {
  using T = v1_data_plane::PrefixEvidence;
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
struct RecordTraits<v1_data_plane::EvidenceStore> {
  using T = v1_data_plane::EvidenceStore;
  static constexpr std::string_view name = "EvidenceStore";
  static constexpr RecordShape shape = RecordShape::named;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::skip;
  static constexpr auto fields = std::tuple{
      required("version", &T::version),
      required("prefixes", &T::prefixes),
  };
};

}  // namespace quorvan::base::json

namespace quorvan::v1_data_plane {

namespace {

// A sample's time may lie up to 300 ahead of now, which tolerates a clock that was set back a
// little.
constexpr std::uint64_t kSampleFuture = 300;
// Inclusive limit: a sample aged 86,399 is kept and one aged 86,400 is dropped, the same age at
// which a contradiction mark expires.
constexpr std::uint64_t kSampleMaxAge = 86'399;
constexpr std::size_t kMaxExitKey = 64;
constexpr std::uint64_t kContradictionAge = 86'400;
// Keys built by evidence_key_of are 69 characters long, so they fit. The limit only removes
// foreign keys that came in with a stored file.
constexpr std::size_t kMaxPrefixKey = 80;
// Largest 32-bit value. The count stops here, because wrapping to 0 would make valid_sample reject
// the sample.
constexpr std::uint32_t kCountLimit = 4'294'967'295U;
constexpr float kProbeLimit = 900;

// How long ago `at` was; 0 when it lies ahead.
std::uint64_t age(std::uint64_t now, std::uint64_t at) {
  // Without the comparison the unsigned subtraction would wrap, and a time slightly ahead would
  // look enormously old.
  return at > now ? 0 : now - at;
}

bool ms_in_range(float ms) {
  return ms >= 0 && ms < kEvidenceMsLimit;  // false for NaN
}

bool valid_sample(const Sample& s, std::uint64_t now) {
  // The first test guards the subtraction in the second. With now at 1000, a sample at 1300 passes
  // and one at 1301 fails.
  const bool not_too_far_ahead = s.at <= now || s.at - now <= kSampleFuture;
  return not_too_far_ahead && age(now, s.at) <= kSampleMaxAge && ms_in_range(s.ms) &&
         s.count != 0;
}

void clean_recent(Sample& s) {
  // Bad values go first so that they don't use up places in the limit. The trim then cuts from the
  // front, where the oldest values are, since new ones are appended at the back.
  std::erase_if(s.recent, [](float v) { return !ms_in_range(v); });
  if (s.recent.size() > kMaxRecentValues) {
    s.recent.erase(s.recent.begin(), s.recent.begin() + static_cast<std::ptrdiff_t>(
                                                            s.recent.size() - kMaxRecentValues));
  }
}

// Destination keys from the oldest update to the newest, ties by key.
std::vector<std::string> oldest_first(const EvidenceStore& store) {
  // Pairs compare by time first and key second, so the order is the same on every run even when
  // many entries share a time. Keys are copied, which lets callers erase from the store while
  // walking the result.
  std::vector<std::pair<std::uint64_t, std::string>> order;
  order.reserve(store.prefixes.size());
  for (const auto& [key, evidence] : store.prefixes) order.emplace_back(evidence.updated_at, key);
  std::sort(order.begin(), order.end());
  std::vector<std::string> keys;
  keys.reserve(order.size());
  for (auto& entry : order) keys.push_back(std::move(entry.second));
  return keys;
}

Sample new_sample(float ms, std::uint64_t now) {
  Sample sample;
  sample.ms = ms;
  sample.count = 1;
  sample.at = now;
  // One place more than the limit, because smooth_into appends a value before it removes the
  // oldest.
  sample.recent.reserve(kMaxRecentValues + 1);
  sample.recent.push_back(ms);
  return sample;
}

void smooth_into(Sample& sample, float ms, std::uint64_t now) {
  // A faster time is taken over at once, a slower one moves the value by a tenth. From 50, a
  // reading of 40 gives 40, while a reading of 150 gives 0.1 * 150 + 0.9 * 50 = 60, so one slow
  // reply can't spoil a good path.
  sample.ms = ms < sample.ms ? ms : 0.1F * ms + 0.9F * sample.ms;
  if (sample.count != kCountLimit) ++sample.count;
  sample.at = now;
  sample.recent.push_back(ms);
  if (sample.recent.size() > kMaxRecentValues) sample.recent.erase(sample.recent.begin());
}

std::string_view key_view(const EvidenceKey& key) {
  return {key.data(), key.size()};
}

// Creates the entry when there is none, so callers check their input before calling and set
// updated_at afterwards. The reference must not be used after pruning, which can erase the entry.
PrefixEvidence& entry_for(EvidenceStore& store, const api_types::IpAddress& destination) {
  const EvidenceKey key = evidence_key_of(destination);
  auto found = store.prefixes.find(key_view(key));
  if (found == store.prefixes.end()) {
    found = store.prefixes.emplace(std::string(key_view(key)), PrefixEvidence{}).first;
  }
  return found->second;
}

PrefixEvidence* find_entry(EvidenceStore& store, const api_types::IpAddress& destination) {
  const EvidenceKey key = evidence_key_of(destination);
  auto found = store.prefixes.find(key_view(key));
  return found == store.prefixes.end() ? nullptr : &found->second;
}

void prune_if_full(EvidenceStore& store, std::uint64_t now) {
  // The entry just added is already counted, so the store may briefly hold one destination over
  // the limit before this brings it back.
  if (store.prefixes.size() > kMaxEvidencePrefixes) prune_routing_evidence(store, now);
}

// Writes one to three digits without leading zeros and returns how many. For 205 the middle digit
// is 205 / 10 % 10 = 0, and it is still written because the test looks at the whole value.
std::size_t write_decimal(std::uint8_t value, char* out) {
  std::size_t n = 0;
  if (value >= 100) out[n++] = static_cast<char>('0' + value / 100);
  if (value >= 10) out[n++] = static_cast<char>('0' + value / 10 % 10);
  out[n++] = static_cast<char>('0' + value % 10);
  return n;
}

}  // namespace

// Returns the length and writes no terminator, so callers must use the length. Addresses that
// normalise alike get the same text and therefore share one evidence key. The longest result is 39
// characters, eight groups of four digits and seven colons.
std::size_t destination_text(const api_types::IpAddress& destination, std::array<char, 46>& out) {
  const api_types::IpAddress address = normalize_destination(destination);
  std::size_t n = 0;
  if (!address.v6) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (i != 0) out[n++] = '.';
      n += write_decimal(address.octets[i], out.data() + n);
    }
    return n;
  }
  std::array<std::uint16_t, 8> words{};
  for (std::size_t i = 0; i < 8; ++i) {
    words[i] = static_cast<std::uint16_t>((address.octets[2 * i] << 8) | address.octets[2 * i + 1]);
  }
  // The first longest run of two or more zero words becomes "::".
  std::size_t best = 8;
  // Starting at 1 with a strict comparison skips single zero words and keeps the first of two
  // equal runs. If no run is found, best stays 8, which the writing loop never reaches.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8;) {
    if (i == best) {
      out[n++] = ':';
      out[n++] = ':';
      i += best_length;
      continue;
    }
    // The "::" already separates the word after it. With zeros in words 2 to 6, best is 2 and
    // best_length is 5, so word 7 gets no colon of its own.
    if (i != 0 && i != best + best_length) out[n++] = ':';
    const std::uint16_t w = words[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (w >> shift) & 0xF;
      // Leading zeros are skipped, so 0x0db8 becomes "db8". The last digit is written regardless,
      // so a lone zero word becomes "0".
      if (nibble != 0 || started || shift == 0) {
        out[n++] = digits[nibble];
        started = true;
      }
    }
    ++i;
  }
  return n;
}

EvidenceKey evidence_key_of(const api_types::IpAddress& destination) {
  std::array<char, 46> text{};
  const std::size_t length = destination_text(destination, text);
  // Only the written part of the buffer is hashed. Changing the text format would change the keys,
  // and stored evidence would no longer be found.
  const platform::Sha256Digest digest = platform::sha256(std::string_view(text.data(), length));
  static constexpr char digits[] = "0123456789abcdef";
  EvidenceKey key{'d', 'e', 's', 't', '-'};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    key[5 + 2 * i] = digits[digest[i] >> 4];
    key[6 + 2 * i] = digits[digest[i] & 0xF];
  }
  return key;
}

std::string evidence_key(const api_types::IpAddress& destination) {
  return std::string(key_view(evidence_key_of(destination)));
}

EvidenceStore new_evidence_store() {
  return EvidenceStore{kEvidenceStoreVersion, {}};
}

void record_direct_sample(EvidenceStore& store, const api_types::IpAddress& destination, float ms,
                          std::uint64_t now) {
  // Checked before entry_for, so a bad reading neither creates an empty entry nor makes an old one
  // look fresh.
  if (!ms_in_range(ms)) return;
  PrefixEvidence& entry = entry_for(store, destination);
  entry.updated_at = now;
  if (entry.direct) {
    smooth_into(*entry.direct, ms, now);
  } else {
    entry.direct = new_sample(ms, now);
  }
  // Has to come last, since pruning may erase the entry that the reference above points to.
  prune_if_full(store, now);
}

void record_via_sample(EvidenceStore& store, const api_types::IpAddress& destination,
                       std::string_view exit_id, float ms, std::uint64_t now) {
  if (exit_id.empty() || exit_id.size() > kMaxExitKey || !ms_in_range(ms)) return;
  PrefixEvidence& entry = entry_for(store, destination);
  entry.updated_at = now;
  auto found = entry.via.find(exit_id);
  if (found != entry.via.end()) {
    smooth_into(found->second, ms, now);
  } else {
    // Room is made before the insert, so the new exit can't be the one evicted.
    if (entry.via.size() >= kMaxViaSamples) evict_oldest_via_sample(entry.via);
    entry.via.emplace(std::string(exit_id), new_sample(ms, now));
  }
  prune_if_full(store, now);
}

void record_exit_sample(EvidenceStore& store, const api_types::IpAddress& destination,
                        std::string_view exit_id, float ms, bool probe, std::uint64_t now) {
  // Written as a negation so that NaN is refused too. The limit applies to probes alone.
  if (probe && !(ms < kProbeLimit)) return;
  if (PrefixEvidence* entry = find_entry(store, destination)) {
    auto found = entry->via.find(exit_id);
    if (found != entry->via.end()) {
      // Probe times and response times are never averaged together. A probe discards a response
      // sample and starts afresh, while a response time leaves an existing probe sample untouched.
      if (probe && found->second.response_timing) entry->via.erase(found);
      else if (!probe && !found->second.response_timing) return;
    }
  }
  record_via_sample(store, destination, exit_id, ms, now);
  // A recording past the destination limit may have pruned this very destination.
  if (PrefixEvidence* entry = find_entry(store, destination)) {
    auto found = entry->via.find(exit_id);
    if (found != entry->via.end()) found->second.response_timing = !probe;
  }
}

void mark_location_contradicted(EvidenceStore& store, const api_types::IpAddress& destination,
                                std::uint64_t now) {
  // Marks known destinations only and leaves updated_at alone, so a mark doesn't protect an entry
  // from being pruned as old.
  if (PrefixEvidence* entry = find_entry(store, destination)) {
    entry->location_contradicted_at = now;
  }
}

const PrefixEvidence* find_prefix_evidence(const EvidenceStore& store,
                                           const api_types::IpAddress& destination) {
  const EvidenceKey key = evidence_key_of(destination);
  auto found = store.prefixes.find(key_view(key));
  return found == store.prefixes.end() ? nullptr : &found->second;
}

void evict_oldest_via_sample(ViaSamples& via) {
  // Erasing the end iterator of an empty map would be undefined.
  if (via.empty()) return;
  auto oldest = via.begin();
  for (auto it = via.begin(); it != via.end(); ++it) {
    // Ascending keys: a later equal `at` has the greater key and takes the place.
    if (it->second.at <= oldest->second.at) oldest = it;
  }
  via.erase(oldest);
}

// Decodes only. The version and the age of the samples are still unchecked, which
// parse_evidence_store takes care of.
base::Result<EvidenceStore> read_evidence_store(std::string_view bytes) {
  auto read = base::json::read_json<EvidenceStore>(bytes);
  if (!read) return base::fail(read.error().text());
  return std::move(read).value();
}

void sanitize_route_evidence(EvidenceStore& store, std::uint64_t now) {
  for (auto& [key, evidence] : store.prefixes) {
    if (evidence.direct && !valid_sample(*evidence.direct, now)) evidence.direct.reset();
    // Invalid samples leave before the count is checked, so they can't push out valid ones.
    std::erase_if(evidence.via, [now](const auto& entry) {
      return entry.first.size() > kMaxExitKey || !valid_sample(entry.second, now);
    });
    while (evidence.via.size() > kMaxViaSamples) evict_oldest_via_sample(evidence.via);
    if (evidence.direct) clean_recent(*evidence.direct);
    for (auto& [exit, sample] : evidence.via) clean_recent(sample);
    // A mark set 86,400 ago is cleared. One that lies ahead of now has age 0 and stays.
    if (evidence.location_contradicted_at &&
        age(now, *evidence.location_contradicted_at) >= kContradictionAge) {
      evidence.location_contradicted_at.reset();
    }
  }
  // Runs last because the steps above may have taken an entry's final sample. A contradiction mark
  // alone doesn't keep an entry.
  std::erase_if(store.prefixes, [](const auto& entry) {
    return entry.first.size() > kMaxPrefixKey || (!entry.second.direct && entry.second.via.empty());
  });
}

void prune_routing_evidence(EvidenceStore& store, std::uint64_t now) {
  sanitize_route_evidence(store, now);
  // Dropping stale entries is often enough. This return also keeps the subtraction below from
  // wrapping.
  if (store.prefixes.size() <= kMaxEvidencePrefixes) return;
  const auto keys = oldest_first(store);
  const std::size_t surplus = keys.size() - kMaxEvidencePrefixes;
  for (std::size_t i = 0; i < surplus; ++i) store.prefixes.erase(keys[i]);
}

std::optional<EvidenceStore> parse_evidence_store(std::string_view bytes, std::uint64_t now) {
  auto read = read_evidence_store(bytes);
  // A store of another version is refused whole, not converted.
  if (!read || read->version != kEvidenceStoreVersion) return std::nullopt;
  EvidenceStore store = std::move(read).value();
  prune_routing_evidence(store, now);
  return store;
}

// Unreadable input and a version mismatch both give an empty store. Use parse_evidence_store where
// the difference from a truly empty one matters.
EvidenceStore decode_route_evidence(std::string_view bytes, std::uint64_t now) {
  auto parsed = parse_evidence_store(bytes, now);
  return parsed ? std::move(*parsed) : new_evidence_store();
}

std::string encode_route_evidence(const EvidenceStore& store) {
  return base::json::write_json(store);
}

std::string encode_route_evidence_within(const EvidenceStore& store, std::size_t budget) {
  std::string text = encode_route_evidence(store);
  if (text.size() <= budget) return text;
  const auto keys = oldest_first(store);
  // The cap of 0.875 makes each round drop at least an eighth. With 100 entries, a text of 2,000
  // and a budget of 1,000, the rounds keep 50, then 25 if that is still too long.
  const double ratio =
      std::min(static_cast<double>(budget) / static_cast<double>(text.size()), 0.875);
  std::size_t keep = keys.size();
  while (keep > 0 && text.size() > budget) {
    const auto scaled = static_cast<std::size_t>(static_cast<double>(keep) * ratio);
    // Taking at least one entry off guarantees that the loop ends.
    keep = std::min(keep - 1, scaled);
    EvidenceStore kept{store.version, {}};
    // The keys run from oldest to newest, so the last ones are the entries worth keeping.
    for (std::size_t i = keys.size() - keep; i < keys.size(); ++i) {
      kept.prefixes.emplace(keys[i], store.prefixes.find(keys[i])->second);
    }
    text = encode_route_evidence(kept);
  }
  return text;
}

}  // namespace quorvan::v1_data_plane
