/*
 * Checks how latency samples become bounds on the delay from the client through an exit to a
 * destination. Samples are first reduced to a low, centre and high value, then combined with the
 * client's latency to the exit, with links between exits or with the destination's position. The
 * tests store evidence in a routing index under a manual clock and compare the resulting basis,
 * bounds and confidence. The last tests run the other way: a probe that cannot fit the position
 * withdraws that position for a day.
 */
#include "v1_data_plane/routing/route_estimate.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "route_set_fixture.hpp"
#include "routing_test_support.hpp"

namespace quorvan::v1_data_plane::routing {
namespace {

using testing::ManualClock;

api_types::IpAddress ip(const char* text) {
  return *api_types::parse_ip_address(text);
}

const api_types::IpAddress kDest = ip("203.0.113.7");
// Where the location index puts 203.0.113.0/24: Perth, about 3,300 km from "syd".
constexpr float kPerthLat = -31.95F;
constexpr float kPerthLon = 115.86F;

// The last value doubles as `ms`, and the count follows the list: {20, 22} gives ms 22 and count
// 2. An empty list gives zero for both.
Sample sample(std::vector<float> recent, std::uint64_t at, bool reply = false) {
  Sample s;
  s.ms = recent.empty() ? 0 : recent.back();
  s.count = static_cast<std::uint32_t>(recent.size());
  s.at = at;
  s.response_timing = reply;
  // The move comes last because `ms` and `count` are read from the list first.
  s.recent = std::move(recent);
  return s;
}

// An index with client latencies per exit and optional links between exits. The clock is shared
// with the index, so advancing it ages the stored evidence too.
struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  RoutingIndex index;
  std::uint64_t now() const { return *clock->unix_; }
  Fixture(std::vector<ExitEntry> exits, std::vector<LinkEntry> links = {}) {
    index = build_routing_index(RoutingInputs{{}, std::move(exits), std::move(links)}, {}, {},
                                clock);
  }
  void with_location() {
    set_location_index(index,
                       testing::location_index_of({{0xCB007100, 0xCB0071FF, kPerthLat, kPerthLon}},
                                                  now()),
                       "present");
    ASSERT_NE(index.location_index, nullptr);
  }
  // Returns the entry for kDest with its direct sample cleared. A second call clears a direct
  // sample set in between, so a test that needs to keep one must reach the entry through the map.
  PrefixEvidence& evidence() {
    record_direct_sample(index.evidence, kDest, 1, now());  // creates the entry
    auto& entry = index.evidence.prefixes.find(evidence_key(kDest))->second;
    entry.direct.reset();
    return entry;
  }
};

// A sample is dropped at exactly 86,400 seconds and still used at 86,399. Age widens the high end:
// at 25,200 seconds 49 becomes 53.3, a tenth of the centre 43 more, and confidence falls from high
// to medium. A timestamp 99 seconds ahead counts as fresh.
TEST(SampleSummary, FollowsTheValueCountAgeAndKind) {
  const std::uint64_t now = 1'000'000;
  struct Case {
    Sample s;
    std::optional<SampleSummary> expected;
  };
  // With an even count the lower middle value is the centre, so {20, 22} gives 20, and the outlier
  // 60 does not pull the high end past 49. A single reading of 20 spans half of it to 10 ms more.
  // Reply timing has a low of 0 and a centre below the reading: 30 gives 15 and 70 gives 50.
  // Readings of -1 and 1500 are ignored, and if none remain there is no summary. An empty list
  // falls back to `ms`.
  const Case cases[] = {
      {sample({40, 41, 43, 44, 45, 60}, now), SampleSummary{37, 43, 49, EstimateConfidence::high}},
      {sample({40, 41, 43, 44, 45, 60}, now - 25'200),
       SampleSummary{37, 43, 53.3F, EstimateConfidence::medium}},
      {sample({40, 41, 43, 44, 45, 60}, now + 99), SampleSummary{37, 43, 49, EstimateConfidence::high}},
      {sample({20, 22}, now), SampleSummary{17, 20, 25, EstimateConfidence::low}},
      {sample({20, 22, 24}, now), SampleSummary{17, 22, 27, EstimateConfidence::medium}},
      {sample({20, 22}, now - 86'400), std::nullopt},
      {sample({20, 22}, now - 86'399), SampleSummary{17, 20, 27, EstimateConfidence::low}},
      {sample({30, 50}, now, true), SampleSummary{0, 15, 30, EstimateConfidence::low}},
      {sample({70}, now - 30'000, true), SampleSummary{0, 50, 75, EstimateConfidence::low}},
      {sample({20}, now), SampleSummary{10, 20, 30, EstimateConfidence::low}},
      {sample({20}, now - 21'601), SampleSummary{10, 20, 32, EstimateConfidence::low}},
      {sample({-1, 1500, 20}, now), SampleSummary{10, 20, 30, EstimateConfidence::low}},
      {sample({-1, 1500}, now), std::nullopt},
      {Sample{25, 1, now, false, {}}, SampleSummary{12.5F, 25, 35, EstimateConfidence::low}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto got = summarize_sample(cases[i].s, now);
    ASSERT_EQ(got.has_value(), cases[i].expected.has_value()) << i;
    if (!got) continue;
    EXPECT_FLOAT_EQ(got->low, cases[i].expected->low) << i;
    EXPECT_FLOAT_EQ(got->center, cases[i].expected->center) << i;
    // The age allowance adds a fraction, so the high end is compared with a tolerance.
    EXPECT_NEAR(got->high, cases[i].expected->high, 1e-4) << i;
    EXPECT_EQ(got->confidence, cases[i].expected->confidence) << i;
  }
}

// The client's 20 ms to the exit is a floor by itself, but nothing limits the rest of the path. An
// exit without a known latency gives no estimate at all, which is a different state from
// unbounded.
TEST(RouteEstimate, WithoutEvidenceOrLocationTheOwnPairIsUnbounded) {
  Fixture f({{"a", "", 20}});
  const RouteEstimate e = estimate_exit_route(f.index, kDest, "a");
  EXPECT_EQ(e.state, kEstimateUnbounded);
  EXPECT_EQ(e.uses_combined, 0u);
  EXPECT_EQ(e.selected_low(), 20);
  EXPECT_EQ(e.selected_high(), INFINITY);
  EXPECT_EQ(e.confidence, EstimateConfidence::none);
  EXPECT_EQ(e.basis, EstimateBasis::unknown);
  EXPECT_EQ(estimate_exit_route(f.index, kDest, "zz").state, kEstimateNone);
}

TEST(RouteEstimate, EachKindOfEvidenceBoundsThePath) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> evidence;
    const char* exit;
    EstimateBasis basis;
    std::uint32_t uses_combined;
    float low, high, center;
    EstimateConfidence confidence;
  };
  // Expected figures include the client's 20 ms to exit a. A direct 50 ms puts a's leg between |50
  // - 20| = 30 and 50 + 20 = 70, hence 50 to 90 with the midpoint 70. For c, the client detour
  // allows 10 to 50 ms between the exits, so a's leg is 0 to 18 + 50 = 68, hence 20 to 88. A
  // measured leg needs no such reasoning: (37, 43, 49) only shifts by 20, and `uses_combined`
  // stays 0.
  const Case cases[] = {
      {"direct", [](Fixture& f) { f.evidence().direct = sample({50}, f.now()); }, "a",
       EstimateBasis::direct_probe, 1, 50, 90, 70, EstimateConfidence::low},
      // Exit b's leg summarises to (10, 18); the b-a link is 5 ms: a's leg is (5, 23).
      {"triangulated", [](Fixture& f) { f.evidence().via["b"] = sample({13, 13}, f.now()); },
       "a", EstimateBasis::triangulated, 1, 25, 43, 34, EstimateConfidence::low},
      // Without a link, over the client: |20 - 30| and 20 + 30 around c's leg (10, 18).
      {"over the client", [](Fixture& f) { f.evidence().via["c"] = sample({13, 13}, f.now()); },
       "a", EstimateBasis::triangulated, 1, 20, 88, 54, EstimateConfidence::low},
      {"measured",
       [](Fixture& f) { f.evidence().via["a"] = sample({40, 41, 43, 44, 45, 60}, f.now()); }, "a",
       EstimateBasis::measured, 0, 57, 69, 63, EstimateConfidence::high},
      {"measured beats direct",
       [](Fixture& f) {
         f.evidence().direct = sample({500}, f.now());
         // Goes through the map because calling evidence() again would erase the 500 ms sample
         // this case has to beat.
         f.index.evidence.prefixes.begin()->second.via["a"] = sample({13, 13}, f.now());
       },
       "a", EstimateBasis::measured, 0, 30, 38, 33, EstimateConfidence::low},
      {"passive", [](Fixture& f) { f.evidence().via["a"] = sample({30}, f.now(), true); }, "a",
       EstimateBasis::passive_reply, 1, 20, 50, 35, EstimateConfidence::low},
      // A passive leg that disagrees with the triangulated bounds replaces them.
      {"passive disagreeing",
       [](Fixture& f) {
         // Exit b at 100 ms with a 5 ms link puts a's leg far above the 0 to 30 that the reply
         // allows, so the two ranges cannot meet.
         auto& e = f.evidence();
         e.via["b"] = sample({100, 100}, f.now());
         e.via["a"] = sample({30}, f.now(), true);
       },
       "a", EstimateBasis::passive_reply, 1, 20, 50, 35, EstimateConfidence::low},
      {"stale only", [](Fixture& f) { f.evidence().via["b"] = sample({13, 13}, f.now() - 90'000); },
       "a", EstimateBasis::unknown, 0, 20, INFINITY, INFINITY, EstimateConfidence::none},
  };
  for (const Case& c : cases) {
    // Each case gets a new fixture, so no evidence carries over. Only b has a link to a, which
    // sends c's case over the client.
    Fixture f({{"a", "", 20}, {"b", "", 25}, {"c", "", 30}}, {{"b", "a", 5}});
    c.evidence(f);
    const RouteEstimate e = estimate_exit_route(f.index, kDest, c.exit);
    EXPECT_EQ(e.basis, c.basis) << c.name;
    EXPECT_EQ(e.uses_combined, c.uses_combined) << c.name;
    EXPECT_FLOAT_EQ(e.selected_low(), c.low) << c.name;
    EXPECT_FLOAT_EQ(e.selected_high(), c.high) << c.name;
    EXPECT_FLOAT_EQ(e.center_ms, c.center) << c.name;
    EXPECT_EQ(e.confidence, c.confidence) << c.name;
    // The state follows from the high end alone: finite means bounded.
    EXPECT_EQ(e.state, std::isfinite(c.high) ? kEstimateBounded : kEstimateUnbounded) << c.name;
  }
}

TEST(RouteEstimate, LocationCombinesWithAgreeingEvidenceOnly) {
  Fixture f({{"syd", "", 20}});
  f.with_location();
  const auto location = locate_destination(f.index, kDest);
  ASSERT_TRUE(location.has_value());
  const RouteEstimate geo = estimate_from_location(f.index, *location, "syd");
  ASSERT_EQ(geo.state, kEstimateBounded);
  EXPECT_EQ(geo.basis, EstimateBasis::geographic);
  EXPECT_GT(geo.combined_low_ms, 20 + 0.0098F * 2900);  // the fibre floor from ~3,300 km
  // With no samples stored, the exit estimate is the location estimate unchanged.
  EXPECT_EQ(estimate_exit_route(f.index, kDest, "syd").combined_high_ms, geo.combined_high_ms);

  // Direct 100 ms: (100, 140) overlaps the location's bounds and is narrowed by them.
  f.evidence().direct = sample({100}, f.now());
  RouteEstimate e = estimate_exit_route(f.index, kDest, "syd");
  EXPECT_EQ(e.basis, EstimateBasis::geographic);
  EXPECT_EQ(e.network_bounded, 1);
  EXPECT_FLOAT_EQ(e.combined_low_ms, std::max(100.0F, geo.combined_low_ms));
  EXPECT_FLOAT_EQ(e.combined_high_ms, std::min(140.0F, geo.combined_high_ms));
  // The position still supplies the centre, moved only as far as needed to lie inside the narrowed
  // range.
  EXPECT_FLOAT_EQ(e.center_ms, std::clamp(geo.center_ms, e.combined_low_ms, e.combined_high_ms));

  // Direct 5 ms: (15, 25) lies below the location's low: the evidence stays, confidence low.
  f.index.evidence.prefixes.begin()->second.direct = sample({5}, f.now());
  e = estimate_exit_route(f.index, kDest, "syd");
  EXPECT_EQ(e.basis, EstimateBasis::direct_probe);
  EXPECT_EQ(e.network_bounded, 0);
  // The leg bounds 15 and 25 plus the 20 ms to the exit.
  EXPECT_FLOAT_EQ(e.selected_low(), 35);
  EXPECT_FLOAT_EQ(e.selected_high(), 45);
  EXPECT_EQ(e.confidence, EstimateConfidence::low);
}

// The position is used only when the point is valid, the exit's region has a known place and the
// client has a latency to the exit. "nowhere" has the latency, so its region is what is missing.
TEST(RouteEstimate, LocationNeedsUsablePointsRegionsAndLatency) {
  Fixture f({{"syd", "", 20}, {"nowhere", "", 20}});
  const DestinationLocation good{kPerthLat, kPerthLon, 0};
  EXPECT_EQ(estimate_from_location(f.index, good, "syd").state, kEstimateBounded);
  EXPECT_EQ(estimate_from_location(f.index, good, "nowhere").state, kEstimateNone);
  EXPECT_EQ(estimate_from_location(f.index, good, "mel").state, kEstimateNone);  // no latency
  // Each entry breaks one rule: the zero point, latitude past 90, longitude past 180, a radius
  // above 1500 or below 0, and NaN.
  const DestinationLocation bad[] = {
      {0, 0, 0}, {91, 10, 0}, {10, 181, 0}, {10, 10, 1501}, {10, 10, -1}, {NAN, 10, 0}};
  for (const auto& location : bad) {
    EXPECT_EQ(estimate_from_location(f.index, location, "syd").state, kEstimateNone)
        << location.latitude << " " << location.longitude << " " << location.radius_km;
  }
  // A latitude of 0 is fine when the longitude is not 0, and a radius of exactly 1500 is still
  // accepted.
  EXPECT_EQ(estimate_from_location(f.index, {0, 10, 1500}, "syd").state, kEstimateBounded);
}

TEST(RouteEstimate, AnImpossiblyFastProbeWithdrawsTheLocationForADay) {
  Fixture f({{"syd", "", 20}});
  f.with_location();
  // A 40 ms probe fits the position; a 3 ms one (high 13) beats the ~30 ms fibre floor.
  update_destination_evidence(f.index, ip("203.0.113.9"), "syd", 40, true, f.now());
  EXPECT_FALSE(find_prefix_evidence(f.index.evidence, ip("203.0.113.9"))->location_contradicted_at);
  update_destination_evidence(f.index, kDest, "syd", 3, true, f.now());
  EXPECT_EQ(find_prefix_evidence(f.index.evidence, kDest)->location_contradicted_at, f.now());
  // The index still covers the address, but the mark on its evidence keeps the position from being
  // used.
  EXPECT_FALSE(locate_destination(f.index, kDest).has_value());
  f.clock->advance(std::chrono::seconds(86'399));
  EXPECT_FALSE(locate_destination(f.index, kDest).has_value());
  // The withdrawal ends at exactly 86,400 seconds, without a new probe.
  f.clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(locate_destination(f.index, kDest).has_value());
}

TEST(RouteEstimate, AProbeFarSlowerThanThePositionContradictsButReplyTimingDoesNot) {
  Fixture f({{"syd", "", 20}});
  f.with_location();
  // Expected leg b ~ 51 ms; a probe whose low exceeds 1.35 b + 40 (~109) contradicts.
  update_destination_evidence(f.index, kDest, "syd", 400, false, f.now());
  EXPECT_FALSE(find_prefix_evidence(f.index.evidence, kDest)->location_contradicted_at);
  // As a probe, 400 ms has a low of 200, above the limit of about 109.
  update_destination_evidence(f.index, ip("203.0.113.8"), "syd", 400, true, f.now());
  EXPECT_TRUE(find_prefix_evidence(f.index.evidence, ip("203.0.113.8"))->location_contradicted_at);
  // A low of 50 stays under the limit: slower than expected alone is not a contradiction.
  update_destination_evidence(f.index, ip("203.0.113.9"), "syd", 100, true, f.now());
  EXPECT_FALSE(find_prefix_evidence(f.index.evidence, ip("203.0.113.9"))->location_contradicted_at);
}

}  // namespace
}  // namespace quorvan::v1_data_plane::routing
