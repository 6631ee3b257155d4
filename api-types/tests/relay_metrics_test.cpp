#include "api_types/status/relay_metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvan::api_types {
namespace {

V1PathStatus healthy_primary() {
  V1PathStatus p;
  p.role = "primary";
  p.healthy = true;
  p.rtt_ms = 12.5;
  p.loss_percent = 0.25;
  return p;
}

TEST(RelayMetrics, AHealthyPrimaryGivesRoundedFigures) {
  auto m = relay_metrics_from_path(healthy_primary());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->ping_ms, 13);
  EXPECT_FALSE(m->jitter_ms.has_value());
  EXPECT_EQ(m->loss_permille, 3);

  auto with_jitter = healthy_primary();
  with_jitter.jitter_ms = 2.5;
  with_jitter.loss_percent = 100;
  auto j = relay_metrics_from_path(with_jitter);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->jitter_ms, 3);
  EXPECT_EQ(j->loss_permille, 1000);

  auto wild_jitter = healthy_primary();
  wild_jitter.jitter_ms = 70000;
  auto w = relay_metrics_from_path(wild_jitter);
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(w->jitter_ms.has_value());
}

TEST(RelayMetrics, NothingForOtherEntries) {
  auto standby = healthy_primary();
  standby.role = "standby";
  auto unhealthy = healthy_primary();
  unhealthy.healthy = false;
  auto no_rtt = healthy_primary();
  no_rtt.rtt_ms.reset();
  auto over_loss = healthy_primary();
  over_loss.loss_percent = 100.5;
  auto nan_loss = healthy_primary();
  nan_loss.loss_percent = std::nan("");
  auto huge_rtt = healthy_primary();
  huge_rtt.rtt_ms = 65536;
  for (const auto& p : {standby, unhealthy, no_rtt, over_loss, nan_loss, huge_rtt}) {
    EXPECT_FALSE(relay_metrics_from_path(p).has_value()) << p.role << " " << p.loss_percent;
  }
}

}  // namespace
}  // namespace quorvan::api_types
