#include "v1_data_plane/routing/routing_evidence.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace quorvan::v1_data_plane {
namespace {

api_types::IpAddress ip(const char* text) {
  return *api_types::parse_ip_address(text);
}

const api_types::IpAddress kDest = ip("203.0.113.7");
constexpr std::uint64_t kNow = 1'800'000'000;

const PrefixEvidence& evidence_of(const EvidenceStore& store, const api_types::IpAddress& d) {
  const PrefixEvidence* found = find_prefix_evidence(store, d);
  EXPECT_NE(found, nullptr);
  static const PrefixEvidence none;
  return found ? *found : none;
}

TEST(EvidenceKey, DigestsTheCanonicalAddressText) {
  EXPECT_EQ(evidence_key(kDest),
            "dest-fec52565aa0cf18f57d7cf5b3ac728503b8992d2d6f7d46da1d1201090902b02");
  EXPECT_EQ(evidence_key(ip("::ffff:203.0.113.7")), evidence_key(kDest));
  EXPECT_EQ(evidence_key(ip("2001:DB8:0::1")),
            "dest-5afd19e856d1c18d17d600dfd2b5f534992333985e126c2a951047102c1ed536");
  const struct {
    const char* in;
    const char* text;
  } cases[] = {
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"0.0.0.0", "0.0.0.0"},
      {"10.200.3.45", "10.200.3.45"},
  };
  for (const auto& c : cases) {
    std::array<char, 46> text{};
    const std::size_t n = destination_text(ip(c.in), text);
    EXPECT_EQ(std::string(text.data(), n), c.text) << c.in;
  }
}

TEST(EvidenceRecording, SmoothsAndKeepsTheLastEightValues) {
  EvidenceStore store = new_evidence_store();
  record_direct_sample(store, kDest, 1500, kNow);
  record_direct_sample(store, kDest, NAN, kNow);
  record_direct_sample(store, kDest, -0.5F, kNow);
  EXPECT_EQ(find_prefix_evidence(store, kDest), nullptr);
  for (float ms : {10.0F, 30.0F, 20.0F}) record_direct_sample(store, kDest, ms, kNow + 1);
  const Sample& direct = *evidence_of(store, kDest).direct;
  EXPECT_FLOAT_EQ(direct.ms, 12.8F);
  EXPECT_EQ(direct.count, 3u);
  EXPECT_EQ(direct.recent, (std::vector<float>{10, 30, 20}));
  EXPECT_EQ(evidence_of(store, kDest).updated_at, kNow + 1);

  for (int i = 0; i < 9; ++i) record_via_sample(store, kDest, "fra", 100 + i, kNow);
  const Sample& via = evidence_of(store, kDest).via.at("fra");
  EXPECT_EQ(via.recent, (std::vector<float>{101, 102, 103, 104, 105, 106, 107, 108}));
  record_via_sample(store, kDest, "fra", 1499.9F, kNow);
  EXPECT_EQ(evidence_of(store, kDest).via.at("fra").count, 10u);
  record_via_sample(store, kDest, "", 10, kNow);
  record_via_sample(store, kDest, std::string(65, 'x'), 10, kNow);
  EXPECT_EQ(evidence_of(store, kDest).via.size(), 1u);
}

TEST(EvidenceRecording, AThirteenthExitEvictsTheOldestThenTheGreatestId) {
  EvidenceStore store = new_evidence_store();
  for (int i = 0; i < 12; ++i) {
    // e05 and e09 share the oldest time; e09 has the greater id.
    const std::uint64_t at = (i == 5 || i == 9) ? kNow - 50 : kNow - 10 + i;
    record_via_sample(store, kDest, "e" + std::to_string(100 + i).substr(1), 20, at);
  }
  record_via_sample(store, kDest, "new", 20, kNow);
  const auto& via = evidence_of(store, kDest).via;
  EXPECT_EQ(via.size(), 12u);
  EXPECT_FALSE(via.contains("e09"));
  EXPECT_TRUE(via.contains("e05"));
  record_via_sample(store, kDest, "newer", 20, kNow);
  EXPECT_FALSE(evidence_of(store, kDest).via.contains("e05"));
}

TEST(EvidenceRecording, ProbesReplaceReplyTimingAndAreNeverDilutedByIt) {
  EvidenceStore store = new_evidence_store();
  record_exit_sample(store, kDest, "a", 900, true, kNow);
  EXPECT_EQ(find_prefix_evidence(store, kDest), nullptr);
  record_exit_sample(store, kDest, "a", 40, false, kNow);
  record_exit_sample(store, kDest, "a", 30, false, kNow + 1);
  EXPECT_TRUE(evidence_of(store, kDest).via.at("a").response_timing);
  EXPECT_EQ(evidence_of(store, kDest).via.at("a").count, 2u);

  record_exit_sample(store, kDest, "a", 899.9F, true, kNow + 2);
  const Sample probe = evidence_of(store, kDest).via.at("a");
  EXPECT_EQ(probe.count, 1u);
  EXPECT_FALSE(probe.response_timing);
  EXPECT_FLOAT_EQ(probe.ms, 899.9F);

  record_exit_sample(store, kDest, "a", 5, false, kNow + 50);
  EXPECT_EQ(evidence_of(store, kDest).via.at("a"), probe);
  EXPECT_EQ(evidence_of(store, kDest).updated_at, kNow + 2);
}

TEST(EvidencePruning, KeepsSamplesByTheirTimeBounds) {
  const struct {
    std::uint64_t at;
    bool kept;
  } cases[] = {
      {kNow + 300, true}, {kNow + 301, false}, {kNow - 86'399, true}, {kNow - 86'400, false}};
  for (const auto& c : cases) {
    EvidenceStore store = new_evidence_store();
    record_direct_sample(store, kDest, 10, c.at);
    record_via_sample(store, ip("198.51.100.1"), "a", 10, c.at);
    prune_routing_evidence(store, kNow);
    EXPECT_EQ(find_prefix_evidence(store, kDest) != nullptr, c.kept) << c.at;
    EXPECT_EQ(find_prefix_evidence(store, ip("198.51.100.1")) != nullptr, c.kept) << c.at;
  }
  EvidenceStore store = new_evidence_store();
  record_direct_sample(store, kDest, 10, kNow - 90'000);
  mark_location_contradicted(store, kDest, kNow);
  mark_location_contradicted(store, ip("198.51.100.2"), kNow);
  EXPECT_EQ(find_prefix_evidence(store, ip("198.51.100.2")), nullptr);
  EXPECT_EQ(evidence_of(store, kDest).location_contradicted_at, kNow);
  prune_routing_evidence(store, kNow);
  EXPECT_EQ(find_prefix_evidence(store, kDest), nullptr);  // a contradiction alone is not kept
}

TEST(EvidencePruning, TheDestinationPastTheLimitRemovesTheOldestUpdate) {
  EvidenceStore store = new_evidence_store();
  auto nth = [](std::uint32_t i) {
    return api_types::IpAddress::ipv4({198, static_cast<std::uint8_t>(18 + (i >> 16)),
                                       static_cast<std::uint8_t>(i >> 8),
                                       static_cast<std::uint8_t>(i)});
  };
  for (std::uint32_t i = 0; i < 4096; ++i) record_direct_sample(store, nth(i), 10, kNow - 4096 + i);
  // Two share the oldest update; the smaller key goes.
  record_direct_sample(store, nth(1), 10, kNow - 4096);
  const std::string key0 = evidence_key(nth(0));
  const std::string key1 = evidence_key(nth(1));
  EXPECT_EQ(store.prefixes.size(), 4096u);
  record_direct_sample(store, ip("203.0.113.200"), 10, kNow);
  EXPECT_EQ(store.prefixes.size(), 4096u);
  EXPECT_NE(store.prefixes.contains(key0), store.prefixes.contains(key1));
  EXPECT_EQ(store.prefixes.contains(key0), key0 > key1);
}

TEST(EvidenceFile, ReadsVersionTwoOnlyAndSavesWithinItsBudget) {
  EXPECT_FALSE(parse_evidence_store(R"({"version":1,"prefixes":{}})", kNow).has_value());
  EXPECT_FALSE(parse_evidence_store("{", kNow).has_value());
  const std::string empty = encode_route_evidence(new_evidence_store());
  EXPECT_EQ(encode_route_evidence_within(new_evidence_store(), 3), empty);

  EvidenceStore store = new_evidence_store();
  record_direct_sample(store, kDest, 10, kNow);
  record_exit_sample(store, kDest, "a", 30, false, kNow);
  auto again = parse_evidence_store(encode_route_evidence(store), kNow);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, store);
}

TEST(EvidenceFile, LoadingMoreThanTwelveExitsDropsTheOldestNotTheFirstKey) {
  std::string via;
  for (int i = 0; i < 13; ++i) {
    if (i) via += ",";
    const std::uint64_t at = i == 6 ? kNow - 100 : kNow - 10;
    via += "\"x" + std::to_string(10 + i) + "\":{\"ms\":5,\"count\":1,\"at\":" +
           std::to_string(at) + "}";
  }
  auto store = parse_evidence_store(
      R"({"version":2,"prefixes":{"k":{"updated_at":1,"via":{)" + via + "}}}}", kNow);
  ASSERT_TRUE(store.has_value());
  const auto& kept = store->prefixes.at("k").via;
  EXPECT_EQ(kept.size(), 12u);
  EXPECT_TRUE(kept.contains("x10"));
  EXPECT_FALSE(kept.contains("x16"));
}

// The store as a file holds it: one entry "k" whose direct sample is `direct` (JSON) and whose
// via samples are `via` (JSON members), with the contradiction time when given.
std::optional<EvidenceStore> loaded(const std::string& direct, const std::string& via = "",
                                    const std::string& key = "k",
                                    const std::string& contradicted = "") {
  std::string entry = R"({"updated_at":1)";
  if (!direct.empty()) entry += R"(,"direct":)" + direct;
  if (!via.empty()) entry += R"(,"via":{)" + via + "}";
  if (!contradicted.empty()) entry += R"(,"location_contradicted_at":)" + contradicted;
  entry += "}";
  return parse_evidence_store(R"({"version":2,"prefixes":{")" + key + R"(":)" + entry + "}}",
                              kNow);
}

std::string sample(const std::string& ms, std::uint32_t count, std::uint64_t at,
                   const std::string& recent = "") {
  std::string out = R"({"ms":)" + ms + R"(,"count":)" + std::to_string(count) + R"(,"at":)" +
                    std::to_string(at);
  if (!recent.empty()) out += R"(,"recent":[)" + recent + "]";
  return out + "}";
}

TEST(EvidenceFile, ALoadedSampleIsKeptOnlyWhenPlausible) {
  const struct {
    const char* what;
    std::string ms;
    std::uint32_t count;
    bool kept;
  } cases[] = {
      {"0 ms", "0", 1, true},        {"1499.5 ms", "1499.5", 1, true},
      {"1500 ms", "1500", 1, false}, {"a negative time", "-1", 1, false},
      {"no count", "5", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto direct = loaded(sample(c.ms, c.count, kNow));
    ASSERT_TRUE(direct.has_value());
    // The entry has nothing else to keep it.
    EXPECT_EQ(direct->prefixes.contains("k"), c.kept);
    auto via = loaded(sample("5", 1, kNow), R"("x":)" + sample(c.ms, c.count, kNow));
    ASSERT_TRUE(via.has_value());
    ASSERT_TRUE(via->prefixes.contains("k"));
    EXPECT_EQ(via->prefixes.at("k").via.contains("x"), c.kept);
  }
}

TEST(EvidenceFile, ALoadedStoreKeepsItsBoundsAndDropsWhatKeepsNothing) {
  // Recent values outside the plausible range go, then only the last eight stay.
  auto trimmed = loaded(sample("5", 1, kNow, "1,2,1500,3,4,5,6,7,8,9"));
  ASSERT_TRUE(trimmed.has_value());
  ASSERT_TRUE(trimmed->prefixes.at("k").direct.has_value());
  EXPECT_EQ(trimmed->prefixes.at("k").direct->recent,
            (std::vector<float>{2, 3, 4, 5, 6, 7, 8, 9}));
  // Via keys of 64 bytes stay, of 65 go; entry keys of 80 bytes stay, of 81 go.
  const std::string fresh = sample("5", 1, kNow);
  auto keys = loaded("", "\"" + std::string(64, 'a') + "\":" + fresh + ",\"" +
                             std::string(65, 'b') + "\":" + fresh);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->prefixes.at("k").via.size(), 1u);
  EXPECT_TRUE(keys->prefixes.at("k").via.contains(std::string(64, 'a')));
  for (const auto& [length, kept] : {std::pair{80u, true}, std::pair{81u, false}}) {
    auto entry = loaded(fresh, "", std::string(length, 'k'));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->prefixes.size(), kept ? 1u : 0u) << length;
  }
  // A contradiction 86,400 s old is forgotten; one a second younger stays.
  for (const auto& [age, kept] : {std::pair{86'400u, false}, std::pair{86'399u, true}}) {
    auto entry = loaded(fresh, "", "k", std::to_string(kNow - age));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->prefixes.at("k").location_contradicted_at.has_value(), kept) << age;
  }
  // A stale direct sample goes while a usable via sample keeps the entry.
  auto via_only = loaded(sample("5", 1, kNow - 86'400), R"("x":)" + fresh);
  ASSERT_TRUE(via_only.has_value());
  EXPECT_FALSE(via_only->prefixes.at("k").direct.has_value());
  EXPECT_EQ(via_only->prefixes.at("k").via.size(), 1u);
}

}  // namespace
}  // namespace quorvan::v1_data_plane
