/*
 * Checks how raw probe samples become a delivery verdict and a median, and how those two pick a
 * relay's best result across interface groups. The inputs come from one builder, and the groups
 * are searched in order, so an earlier group wins a tie. A summary points at the result it was
 * made from, so that result must outlive it. Separate cases cover the JSON summary, the process
 * lines and the folding of identifiers.
 */
#include "route_rules/probe_results.hpp"

#include <gtest/gtest.h>

namespace quorvan::route_rules {
namespace {

namespace at = api_types;

// The attempted count is independent of the number of latencies, so a case can state any delivery
// ratio. Address and time are fixed, and the tests below rely on both values.
at::PhysicalRelayProbeResult result_of(std::string probe_id, std::vector<std::uint32_t> latencies,
                                       std::uint8_t attempted) {
  at::PhysicalRelayProbeResult r;
  r.probe_id = std::move(probe_id);
  r.endpoint_ip = "192.0.2.7";
  r.attempted_samples = attempted;
  r.sampled_at = 90;
  for (auto ms : latencies) r.samples.push_back({ms, 1, std::string(64, 'a')});
  return r;
}

// Delivery is low with fewer than four samples, or when samples * 100 is less than attempted * 60.
// The attempted count is taken as given: 9 of 255 compares 900 with 15300 and is low. The median
// is the element at index n / 2 after sorting, so 30, 10, 20, 40 gives 30.
TEST(ProbeResultSummary, DeliveryAndMedian) {
  struct Case {
    std::vector<std::uint32_t> latencies;
    std::uint8_t attempted;
    bool low;
    std::uint32_t median;
  } cases[] = {
      {{10, 10, 10, 10}, 6, false, 10},  // 400 >= 360
      {{10, 10, 10, 10}, 7, true, 10},   // 400 < 420
      {{10, 20, 30}, 3, true, 20},       // fewer than four
      {{30, 10, 20, 40}, 4, false, 30},  // the upper middle of an even count
      {{}, 5, true, kNoMedianLatency},  {{5, 5, 5, 5, 5, 5, 5, 5, 5}, 255, true, 5},
  };
  for (const auto& c : cases) {
    // The result needs a name of its own because the summary keeps its address, which is compared
    // below.
    const auto result = result_of("p", c.latencies, c.attempted);
    const auto summary = summarize_probe_result(result);
    // The cast prints the 8-bit count as a number; streamed directly it would appear as a
    // character.
    EXPECT_EQ(summary.low_delivery, c.low) << c.latencies.size() << " of " << int(c.attempted);
    EXPECT_EQ(summary.median_latency_ms, c.median) << c.latencies.size();
    EXPECT_EQ(summary.result, &result);
  }
}

TEST(BestProbeResult, DeliveryFirstThenMedianAndTiesKeepTheEarlier) {
  std::vector<at::InterfaceMeasurement> groups(3);
  groups[0].latencies = {result_of("p1", {5, 5, 5}, 3), result_of("p2", {1, 1, 1, 1, 1}, 5)};
  // Five of eight just passes, as 500 >= 480.
  groups[1].latencies = {result_of("p1", {40, 40, 40, 40, 40}, 8)};
  // Same contents as the group before, so the address of the result is what tells the two apart.
  groups[2].latencies = {result_of("p1", {40, 40, 40, 40, 40}, 8)};
  const auto start = summarize_probe_result(groups[0].latencies[0]);
  const auto best = best_probe_result("p1", groups, start);
  // Three of three is low delivery and loses to five of eight despite its lower median; the
  // far better result of another target takes no part; the tie keeps the earlier interface.
  EXPECT_EQ(best.result, &groups[1].latencies[0]);
  EXPECT_FALSE(best.low_delivery);
  EXPECT_EQ(best.median_latency_ms, 40u);
}

TEST(MeasuredCandidates, EachRelaysBestAcrossTheGroupsInTheAskedOrder) {
  std::vector<at::InterfaceMeasurement> groups(2);
  // Three of five meets the ratio exactly, 300 >= 300, but falls short of four samples, so "a" has
  // low delivery here.
  groups[0].latencies = {result_of("a", {20, 20, 20}, 5), result_of("b", {40, 40, 40, 40}, 4),
                         result_of("c", {}, 5)};
  groups[1].latencies = {result_of("a", {90, 90, 90, 90}, 4), result_of("b", {40, 40, 40, 40}, 4)};
  // A different address makes it visible which group's equal result for "b" was chosen.
  groups[1].latencies[1].endpoint_ip = "192.0.2.8";
  auto a = best_measured_candidate(groups, "a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->low_delivery);  // the reliable one, whatever its median
  EXPECT_EQ(a->median_latency_ms, 90u);
  auto b = best_measured_candidate(groups, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->result.endpoint_ip, "192.0.2.7");  // a tie keeps the earlier group's
  auto c = best_measured_candidate(groups, "c");  // no sample at all is still the one measured
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->low_delivery);
  // Ids are matched with their letter case.
  EXPECT_FALSE(best_measured_candidate(groups, "A"));

  // An id that was not measured is left out rather than leaving a gap, so the list can be shorter
  // than the one asked for.
  auto listed = resolve_measured_candidates(groups, {"b", "missing", "a"});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].result.probe_id, "b");
  EXPECT_EQ(listed[1].result.probe_id, "a");
  const std::vector<MeasuredCandidate> given = {*c};
  // A non-empty list of given candidates is returned in place of a lookup, even though "a" was
  // measured.
  auto kept = resolve_measured_candidates(groups, {"a"}, given);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].result.probe_id, "c");
}

// Round trips stay in the order measured, 12 before 9, and success counts the samples received,
// not the attempts.
TEST(PathProbeSummary, MembersInNameOrderAndEmptyLists) {
  std::vector<at::InterfaceMeasurement> groups(2);
  groups[0].interface_id = "0006000000000000";
  groups[0].latencies = {result_of("p1", {12, 9}, 5), result_of("p2", {}, 5)};
  groups[1].interface_id = "000d000000000000";
  EXPECT_EQ(write_path_probe_summary(groups),
            "[{\"interface\":\"0006000000000000\",\"targets\":["
            "{\"relay_ip\":\"192.0.2.7\",\"rtt_ms\":[12,9],\"sampled_at\":90,\"success\":2},"
            "{\"relay_ip\":\"192.0.2.7\",\"rtt_ms\":[],\"sampled_at\":90,\"success\":0}]},"
            "{\"interface\":\"000d000000000000\",\"targets\":[]}]");
}

TEST(ProcessCandidates, LinesCarryTheirTags) {
  // A starter is mentioned only when a name is present and the first flag is set; the second flag
  // adds "routed". With neither tag the parentheses disappear too.
  std::vector<at::V1ProcessCandidate> candidates = {
      {"game.exe", 4120, "launcher.exe", true, true},
      {"helper.exe", 7, std::nullopt, true, false},
      {"tool.exe", 8, "launcher.exe", true, false},
      {"other.exe", 9, "launcher.exe", false, true},
  };
  // The earlier line must survive, since the lines are appended.
  std::vector<std::string> lines{"earlier"};
  describe_process_candidates(candidates, lines);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "earlier", "game.exe 4120 (routed, started by launcher.exe)", "helper.exe 7",
                       "tool.exe 8 (started by launcher.exe)", "other.exe 9 (routed)"}));
}

TEST(IdentifierText, FoldsHyphensAndAsciiCapitalsOnly) {
  // The folded text is appended to what the string already holds.
  std::string out = ">";
  fold_identifier_text("Ab-C-d9", out);
  EXPECT_EQ(out, ">abcd9");
  std::string other;
  fold_identifier_text("\xC3\x84-Z", other);  // a non-ASCII capital passes unchanged
  EXPECT_EQ(other, "\xC3\x84z");
}

}  // namespace
}  // namespace quorvan::route_rules
