// The development service main's status reports around its run and the failure it tells.

#include "development_entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

namespace quorvan::v1_client_service {
namespace {

using Report = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::chrono::nanoseconds>;
using namespace std::chrono_literals;
constexpr std::uint32_t kStopped = 1, kStopPending = 3, kRunning = 4;

struct Steps {
  std::vector<Report> reports;
  std::vector<std::string> events;
  std::optional<std::size_t> failing_report;
  bool run_fails = false;

  std::optional<std::string> run() {
    const V1StatusReport report =
        [this](std::uint32_t state, std::uint32_t controls, std::uint32_t code,
               std::chrono::nanoseconds hint) -> base::Result<void, ServiceError> {
      reports.emplace_back(state, controls, code, hint);
      events.push_back("report");
      if (failing_report == reports.size() - 1) {
        return base::fail(ServiceError::message("status refused"));
      }
      return {};
    };
    const V1ServiceBody body = [this]() -> base::Result<void, ServiceError> {
      events.push_back("run");
      if (run_fails) return base::fail(ServiceError::message("run failed"));
      return {};
    };
    return run_v1_service_main_steps(report, body, [this] { events.push_back("release"); });
  }
};

TEST(DevelopmentServiceMain, ReportsAroundTheRunAndTellsTheFirstFailure) {
  Steps good;
  EXPECT_EQ(good.run(), std::nullopt);
  EXPECT_EQ(good.reports,
            (std::vector<Report>{
                {kRunning, 5, 0, 0ns}, {kStopPending, 0, 0, 20s}, {kStopped, 0, 0, 0ns}}));
  EXPECT_EQ(good.events,
            (std::vector<std::string>{"report", "run", "report", "release", "report"}));

  Steps failed_run{{}, {}, std::nullopt, true};
  EXPECT_EQ(failed_run.run(), "run failed");
  ASSERT_EQ(failed_run.reports.size(), 3u);
  EXPECT_EQ(std::get<2>(failed_run.reports[2]), 1u);  // the Win32 exit code of a failed run

  Steps refused_running{{}, {}, 0, false};
  EXPECT_EQ(refused_running.run(), "status refused");
  EXPECT_EQ(refused_running.events, (std::vector<std::string>{"report"}));

  // A refused stop-pending report ends the sequence there, over the run's own failure.
  Steps refused_pending{{}, {}, 1, true};
  EXPECT_EQ(refused_pending.run(), "status refused");
  EXPECT_EQ(refused_pending.events,
            (std::vector<std::string>{"report", "run", "report", "release"}));
}

}  // namespace
}  // namespace quorvan::v1_client_service

namespace quorvan::v1_client_service {
namespace {

// Only the exact "--console" selects the console run; any other spelling starts the service
// dispatcher, which outside the service manager has no connection (1063) and fails at once.
TEST(DevelopmentEntry, AnyOtherSpellingOfTheConsoleOptionStartsTheDispatcher) {
  const std::vector<std::vector<std::string>> runs{
      {"QuorvanGen2RouteService"},
      {"QuorvanGen2RouteService", "--Console"},
      {"QuorvanGen2RouteService", "--console=1", "console"},
  };
  for (const auto& arguments : runs) {
    const auto ran = run_v1_development_entry(arguments);
    ASSERT_FALSE(ran.ok()) << arguments.back();
    EXPECT_EQ(ran.error().display(), "IO error in winapi call");
    const auto causes = ran.error().causes();
    const bool no_connection = std::any_of(causes.begin(), causes.end(), [](const std::string& c) {
      return c.find("1063") != std::string::npos;
    });
    EXPECT_TRUE(no_connection) << ran.error().debug();
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
