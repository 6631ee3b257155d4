#include "v1_client_service/account_probes.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
namespace at = api_types;

at::PhysicalRelayProbeTarget target(int n, std::string ip = "192.0.2.1") {
  char id[16];
  std::snprintf(id, sizeof id, "p%03d", n);
  at::PhysicalRelayProbeTarget t;
  t.probe_id = id;
  t.endpoint_ip = std::move(ip);
  t.endpoint_port = 9000;
  return t;
}

std::vector<at::PhysicalRelayProbeTarget> catalogue(int count, int first = 1) {
  std::vector<at::PhysicalRelayProbeTarget> out;
  for (int i = first; i < first + count; ++i) out.push_back(target(i));
  return out;
}

// What a measurement of the pass's targets returns: one latency each.
std::vector<at::PhysicalRelayProbeResult> measured(const ProbePass& pass) {
  std::vector<at::PhysicalRelayProbeResult> out;
  for (const auto& t : pass.measure) out.push_back({t.probe_id, t.endpoint_ip, {}, 5, 0});
  return out;
}

std::vector<std::string> ids(const std::vector<at::PhysicalRelayProbeTarget>& targets) {
  std::vector<std::string> out;
  for (const auto& t : targets) out.push_back(t.probe_id);
  return out;
}

std::vector<at::PhysicalRelayProbeResult> run_pass(
    AccountProbeState& state, std::vector<at::PhysicalRelayProbeTarget> targets, ProbeInstant now,
    const ProbeAddressFilter& filter = std::nullopt, std::size_t* measured_count = nullptr) {
  auto pass = plan_account_probe_pass(state, std::move(targets), filter, now);
  if (measured_count) *measured_count = pass.measure.size();
  auto fresh = measured(pass);
  return finish_account_probe_pass(state, std::move(pass), std::move(fresh));
}

const ProbeInstant t0 = ProbeInstant{} + 1000h;

TEST(ProbeBudget, CountsTheLastMinuteAndCapsAPass) {
  struct Case {
    std::vector<std::pair<std::chrono::seconds, std::size_t>> history;  // age, probes
    std::size_t budget;
  } cases[] = {
      {{}, 60},           {{{10s, 30}}, 60}, {{{10s, 70}}, 50}, {{{10s, 60}, {5s, 60}}, 0},
      {{{60s, 120}}, 60},  // a minute old: dropped
      {{{59s, 120}}, 0},
  };
  for (const auto& c : cases) {
    AccountProbeState state;
    for (auto [age, probes] : c.history) state.history.push_back({t0 - age, probes});
    EXPECT_EQ(probe_budget(state, t0), c.budget);
  }
}

TEST(AccountProbePass, SecondPassWithinTheCacheLifetimeMeasuresNothing) {
  AccountProbeState state;
  std::size_t first = 0, second = 0;
  EXPECT_EQ(run_pass(state, catalogue(40), t0, std::nullopt, &first).size(), 40u);
  EXPECT_EQ(run_pass(state, catalogue(40), t0 + 1s, std::nullopt, &second).size(), 40u);
  EXPECT_EQ(first, 40u);
  EXPECT_EQ(second, 0u);
}

TEST(AccountProbePass, RotatesThroughALargeCatalogueUnderTheBudget) {
  AccountProbeState state;
  auto pass = plan_account_probe_pass(state, catalogue(100), std::nullopt, t0);
  ASSERT_EQ(pass.measure.size(), 60u);
  EXPECT_EQ(pass.measure.front().probe_id, "p001");
  EXPECT_EQ(pass.measure.back().probe_id, "p060");
  (void)finish_account_probe_pass(state, std::move(pass), {});
  // 25 s later the cache is empty and the window still holds 60: budget 60.
  auto later = plan_account_probe_pass(state, catalogue(100), std::nullopt, t0 + 25s);
  ASSERT_EQ(later.measure.size(), 60u);
  EXPECT_EQ(later.measure[0].probe_id, "p061");
  EXPECT_EQ(later.measure[39].probe_id, "p100");
  EXPECT_EQ(later.measure[40].probe_id, "p001");
  EXPECT_EQ(later.measure[59].probe_id, "p020");
}

TEST(AccountProbePass, ASpentMinuteReturnsOnlyCachedLatencies) {
  AccountProbeState state;
  (void)run_pass(state, catalogue(60, 1), t0);
  (void)run_pass(state, catalogue(60, 61), t0 + 10s);
  std::size_t count = 99;
  auto result = run_pass(state, catalogue(10, 200), t0 + 20s, std::nullopt, &count);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(result.empty());
}

TEST(AccountProbePass, SkipsFilteredRepeatedAndUnparsableTargets) {
  AccountProbeState state;
  auto targets = catalogue(2);
  targets.push_back(target(1, "198.51.100.9"));  // repeats p001
  targets.push_back(target(3, "not-an-address"));
  auto pass = plan_account_probe_pass(state, targets, std::nullopt, t0);
  EXPECT_EQ(ids(pass.measure), (std::vector<std::string>{"p001", "p002"}));
  EXPECT_EQ(pass.measure[0].endpoint_ip, "192.0.2.1");

  AccountProbeState filtered;
  auto none =
      plan_account_probe_pass(filtered, catalogue(5), std::vector<std::string>{"203.0.113.1"}, t0);
  EXPECT_TRUE(none.measure.empty());
  EXPECT_TRUE(filtered.history.empty());
}

TEST(AccountProbePass, AChangedAddressIsMeasuredAgainAndReplacesTheCache) {
  AccountProbeState state;
  (void)run_pass(state, {target(1, "192.0.2.1")}, t0);
  std::size_t count = 0;
  auto result = run_pass(state, {target(1, "192.0.2.2")}, t0 + 1s, std::nullopt, &count);
  EXPECT_EQ(count, 1u);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].endpoint_ip, "192.0.2.2");
  EXPECT_EQ(state.cache.at("p001").latency.endpoint_ip, "192.0.2.2");
}

TEST(AccountProbePass, TheCacheKeepsTheLargest128ProbeIds) {
  AccountProbeState state;
  for (const auto& t : catalogue(128)) {
    state.cache[t.probe_id] = {t0, {t.probe_id, t.endpoint_ip, {}, 5, 0}};
  }
  std::size_t count = 0;
  (void)run_pass(state, catalogue(2, 129), t0 + 1s, std::nullopt, &count);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(state.cache.size(), 128u);
  EXPECT_FALSE(state.cache.contains("p001"));
  EXPECT_FALSE(state.cache.contains("p002"));
  EXPECT_TRUE(state.cache.contains("p003"));
  EXPECT_TRUE(state.cache.contains("p130"));
}

}  // namespace
}  // namespace quorvan::v1_client_service
