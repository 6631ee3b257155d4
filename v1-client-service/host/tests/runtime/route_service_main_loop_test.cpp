// The host main loop's sources taken in their priority order, in the route service program run
// under the service manager: the fixture's services make two sources ready at one wake-up of
// the loop, and the run's end tells which one the loop took.
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "platform/model/service_manager.hpp"
#include "support/route_service_under_manager.hpp"
#include "support/scoped_variable.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace svc = platform::service;

struct ReadyAtOnce {
  const char* name;
  const char* observer;    // QUORVAN_FIXTURE_OBSERVER
  const char* withdrawal;  // QUORVAN_FIXTURE_WITHDRAWAL
  bool stopped;            // the test stops the service once it runs
  // The source that ended the run, as the failure event names it; empty: a clean stop.
  const char* run_exit;
};

void PrintTo(const ReadyAtOnce& c, std::ostream* out) {
  *out << c.name;
}

const ReadyAtOnce kCases[] = {
    // The stop flag comes before the withdrawal watch that ends with it.
    {"stop flag before withdrawal", "", "at_stop", true, ""},
    // The withdrawal watch comes before the completion observer; both end at one instant.
    {"withdrawal before completion observer", "fails", "after_observer", false,
     "fixture installation withdrawn"},
    // The observer's failure alone ends the run, so the case above is one of two ready sources.
    {"completion observer alone", "fails", "", false, "fixture completion observer failed"},
};

class RouteServiceMainLoopOrder : public RouteServiceUnderManager,
                                  public ::testing::WithParamInterface<ReadyAtOnce> {
 protected:
  // The manager is started with the fixture's modes in its environment.
  void SetUp() override {
    variables_.emplace_back("QUORVAN_FIXTURE_OBSERVER", GetParam().observer);
    variables_.emplace_back("QUORVAN_FIXTURE_WITHDRAWAL", GetParam().withdrawal);
    RouteServiceUnderManager::SetUp();
  }

  std::list<test::ScopedVariable> variables_;
};

TEST_P(RouteServiceMainLoopOrder, TheFirstReadySourceInTheTableEndsTheRun) {
  const auto& c = GetParam();
  platform::ServiceStatus status;
  if (c.stopped) {
    ASSERT_TRUE(scm_->start_service(kName).ok());
    ASSERT_TRUE(scm_->wait_for_state(kName, svc::kRunning, kStartBudget).ok());
    ASSERT_TRUE(scm_->stop_service(kName).ok());
    auto stopped = scm_->wait_for_state(kName, svc::kStopped, kStopBudget);
    ASSERT_TRUE(stopped.ok());
    wait_exited();
    status = stopped->status;
  } else {
    status = start_and_wait_stopped({});
  }
  const std::string run_exit = c.run_exit;
  auto log = events();
  if (run_exit.empty()) {
    EXPECT_EQ(status.win32_exit_code, 0u);
    EXPECT_TRUE(log.empty()) << log.front().strings.front();
    return;
  }
  EXPECT_EQ(status.win32_exit_code, 1066u);
  ASSERT_EQ(log.size(), 1u);
  ASSERT_EQ(log[0].strings.size(), 1u);
  const auto& text = log[0].strings[0];
  EXPECT_EQ(text.rfind("Gen2 service failure stage=HostRun ", 0), 0u) << text;
  const std::string named = " run_exit=" + run_exit;
  ASSERT_GE(text.size(), named.size());
  EXPECT_EQ(text.substr(text.size() - named.size()), named) << text;
}

std::string case_name(const ::testing::TestParamInfo<ReadyAtOnce>& param) {
  std::string name = param.param.name;
  for (auto& ch : name) {
    if (ch == ' ') ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(TwoReadySources, RouteServiceMainLoopOrder, ::testing::ValuesIn(kCases),
                         case_name);

// The fixture's observer fails two native observations once the host has noted a wake, with
// nothing routed: the next host tick says so and ends the run, so the manager restarts it.
class RouteServiceIdleAfterResume : public RouteServiceUnderManager {
 protected:
  void SetUp() override {
    variables_.emplace_back("QUORVAN_FIXTURE_OBSERVER", "idle_after_resume");
    RouteServiceUnderManager::SetUp();
  }

  std::list<test::ScopedVariable> variables_;
};

TEST_F(RouteServiceIdleAfterResume, RepeatedIdleObservationFailuresAfterAWakeEndTheRun) {
  ASSERT_TRUE(scm_->start_service(kName).ok());
  ASSERT_TRUE(scm_->wait_for_state(kName, svc::kRunning, kStartBudget).ok());
  // A power event of the automatic resume kind.
  auto answer = scm_->deliver_control(kName, 13, 18, {});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->answer, 0u);
  auto stopped = scm_->wait_for_state(kName, svc::kStopped, kStartBudget);
  ASSERT_TRUE(stopped.ok());
  wait_exited();
  EXPECT_EQ(stopped->status.win32_exit_code, 1066u);

  auto log = events();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].event_id, 18230u);
  ASSERT_EQ(log[0].strings.size(), 1u);
  EXPECT_EQ(log[0].strings[0],
            "Gen2 idle driver connection failed repeated native verification after wake; "
            "restarting RouteService");
  // The run's own failure follows the warning.
  ASSERT_EQ(log[1].strings.size(), 1u);
  EXPECT_EQ(log[1].strings[0].rfind("Gen2 service failure stage=HostRun kind=Refused ", 0), 0u)
      << log[1].strings[0];
}

}  // namespace
}  // namespace quorvan::v1_client_service
