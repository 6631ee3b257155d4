#include "v1_client_service/exit_readiness.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>

#include "testing/run_coroutine.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace at = api_types;
namespace dp = v1_data_plane;

at::V1PathStatus path(const char* role, std::optional<double> rtt, bool healthy) {
  at::V1PathStatus p;
  p.role = role;
  p.rtt_ms = rtt;
  p.healthy = healthy;
  return p;
}

TEST(ExitReadiness, FailureIsJudgedBeforeTheActivePrimary) {
  struct Case {
    const char* name;
    std::vector<at::V1PathStatus> paths;
    const char* state;
    const char* expect;  // "" for ready
  };
  const std::vector<Case> cases = {
      {"healthy measured primary", {path("primary", 12.0, true)}, "protected", ""},
      {"lost with an active primary", {path("primary", 12.0, true)}, "lost", "exit activation failed"},
      {"stopped", {}, "stopped", "exit activation failed"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    auto made = dp::RelaySession::make(io.get_executor(), dp::RelaySessionConfig{},
                                       dp::SessionApplication{}, std::nullopt);
    at::V1MultipathStatus status;
    status.paths = c.paths;
    status.recovery_state = c.state;
    made.session->status_watch.send(status);
    auto result = quorvan::testing::run_coroutine(await_exit_readiness(made.handle));
    if (*c.expect == '\0') {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().message, c.expect) << c.name;
    }
  }
}

TEST(ExitReadiness, OnlyAMeasuredHealthyPrimaryCounts) {
  at::V1MultipathStatus status;
  status.paths = {path("primary", std::nullopt, true), path("standby", 5.0, true),
                  path("primary", 5.0, false)};
  EXPECT_FALSE(has_active_primary(status));
  status.paths.push_back(path("primary", 5.0, true));
  EXPECT_TRUE(has_active_primary(status));
}

TEST(ExitReadiness, AGoneSessionClosesTheWait) {
  boost::asio::io_context io;
  auto made = dp::RelaySession::make(io.get_executor(), dp::RelaySessionConfig{},
                                     dp::SessionApplication{}, std::nullopt);
  auto receiver = made.handle.status();
  made.session.reset();
  made.handle = {};
  auto result = quorvan::testing::run_coroutine(await_exit_activation(receiver));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "exit activation closed");
}

TEST(ExitReadiness, FailureReasonsAreCutAtTheHundredSixtiethCharacter) {
  const std::string short_text = "refused";
  EXPECT_EQ(cut_path_failure_reason(short_text), short_text);
  std::string long_text;
  for (int i = 0; i < 159; ++i) long_text += "a";
  long_text += "\xC3\xA9\xC3\xA9";  // two two-byte characters: the 160th and the 161st
  EXPECT_EQ(cut_path_failure_reason(long_text), std::string(159, 'a') + "\xC3\xA9");
}

}  // namespace
}  // namespace quorvan::v1_client_service
