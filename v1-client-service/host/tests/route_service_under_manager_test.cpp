// The route service program run for real under the service manager daemon.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "driver/native_codes.hpp"
#include "driver/native_records.hpp"
#include "platform/model/event_log.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/service_manager.hpp"
#include "support/pipe_client.hpp"
#include "support/route_service_under_manager.hpp"
#include "support/scoped_variable.hpp"
#include "support/request_json.hpp"
#include "testing/rigs/fake_device.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/service_event_log.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
namespace svc = platform::service;

TEST_F(RouteServiceUnderManager, RunsAnswersControlsAndStopsCleanly) {
  ASSERT_TRUE(scm_->start_service(kName).ok());
  auto running = scm_->wait_for_state(kName, svc::kRunning, kStartBudget);
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->status.controls_accepted, 0x1C1u);
  EXPECT_NE(running->process_id, 0u);

  struct Control {
    std::uint32_t code;
    std::uint32_t event_type;
    std::vector<std::uint8_t> data;
    std::uint32_t answer;
  };
  const Control controls[] = {
      {4, 0, {}, 0},
      {14, 6, platform::encode_session_notification(2), 0},
      {14, 5, platform::encode_session_notification(2), 0},
      {13, 18, {}, 0},
      {13, 0x8013, {}, 0},
      {2, 0, {}, 120},
      {3, 0, {}, 120},
      {13, 99, {}, 120},
      {200, 0, {}, 120},
  };
  for (const auto& c : controls) {
    auto answer = scm_->deliver_control(kName, c.code, c.event_type, c.data);
    ASSERT_TRUE(answer.ok()) << c.code;
    EXPECT_EQ(answer->answer, c.answer) << c.code << "/" << c.event_type;
    EXPECT_EQ(answer->status.current_state, svc::kRunning);
  }
  // Seventeen logoffs before anything reads them: every one is answered.
  for (std::uint32_t i = 0; i < 17; ++i) {
    auto answer = scm_->deliver_control(kName, 14, 6, platform::encode_session_notification(i));
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->answer, 0u);
  }

  auto stop = scm_->stop_service(kName);
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(stop->answer, 0u);
  auto stopped = scm_->wait_for_state(kName, svc::kStopped, kStopBudget);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->status.win32_exit_code, 0u);
  EXPECT_EQ(stopped->status.service_specific_exit_code, 0u);
  wait_exited();

  const std::vector<std::string> expected = {
      "status state=2 controls=0x0 win32=0 specific=0 checkpoint=1 wait_hint=30000",
      "status state=4 controls=0x1c1 win32=0 specific=0 checkpoint=0 wait_hint=0",
      "status state=3 controls=0x1 win32=0 specific=0 checkpoint=1 wait_hint=3000",
      "status state=1 controls=0x0 win32=0 specific=0 checkpoint=0 wait_hint=0",
      "exited code=0",
  };
  EXPECT_EQ(reports(), expected);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(service_output(), "");
  EXPECT_TRUE(device_->deviations().empty());
}

TEST_F(RouteServiceUnderManager, StopAfterStoppedIsRefused) {
  ASSERT_TRUE(scm_->start_service(kName).ok());
  ASSERT_TRUE(scm_->wait_for_state(kName, svc::kRunning, kStartBudget).ok());
  ASSERT_TRUE(scm_->stop_service(kName).ok());
  ASSERT_TRUE(scm_->wait_for_state(kName, svc::kStopped, kStopBudget).ok());
  auto again = scm_->stop_service(kName);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, platform::win32::kServiceNotActive);
}

TEST_F(RouteServiceUnderManager, ShutdownOfTheManagerStopsTheServiceByPreshutdown) {
  ASSERT_TRUE(scm_->start_service(kName).ok());
  ASSERT_TRUE(scm_->wait_for_state(kName, svc::kRunning, kStartBudget).ok());
  int status = manager_->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(machine_.root() / "manager.out");
  std::stringstream out;
  out << in.rdbuf();
  EXPECT_NE(out.str().find("shutdown " + kName +
                           ": final state=1 controls=0x0 win32=0 specific=0 checkpoint=0 "
                           "wait_hint=0\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find("killed"), std::string::npos) << out.str();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(service_output(), "");
}

TEST_F(RouteServiceUnderManager, FailedStopWithExitCodeTriggersTheRestartAction) {
  platform::ServiceConfig config;
  config.binary_path = QUORVAN_ROUTE_SERVICE_FIXTURE;
  config.arguments = {"--gen2-service"};
  config.failure_actions = {{svc::kActionRestart, 0}, {svc::kActionNone, 0}};
  config.failure_actions_on_non_crash_failures = true;
  ASSERT_TRUE(scm_->change_service_config(kName, config).ok());
  ASSERT_TRUE(scm_->start_service(kName, {"extra"}).ok());
  // The restart starts it without start parameters: the normal run.
  auto running = scm_->wait_for_state(kName, svc::kRunning, kStartBudget);
  ASSERT_TRUE(running.ok());
  ASSERT_TRUE(scm_->stop_service(kName).ok());
  ASSERT_TRUE(scm_->wait_for_state(kName, svc::kStopped, kStopBudget).ok());
  wait_exited();
  std::vector<std::string> lifecycle;
  for (const auto& line : history()) {
    if (line.rfind("status", 0) != 0 && line.rfind("control", 0) != 0) lifecycle.push_back(line);
  }
  const std::vector<std::string> expected = {"started extra", "exited code=0",
                                             "failure-action count=1 type=1 delay_ms=0", "started",
                                             "exited code=0"};
  EXPECT_EQ(lifecycle, expected);
  ASSERT_EQ(events().size(), 1u);
}

TEST_F(RouteServiceUnderManager, FailedRunsReportStageExitCodesAndFailureEvents) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* fault;
    std::uint32_t fault_code;
    std::uint32_t specific;
    std::string event_prefix;
  };
  const Case cases[] = {
      {"extra start parameter",
       {"extra"},
       nullptr,
       0,
       1194459178,
       "Gen2 service failure stage=HostRun kind=Refused native=None scm_code=1194459178 "
       "operation=None ntstatus=None installation=None pid="},
      // A precommit run whose installing program (pid 7) does not run ends untrusted, in the
      // serve stage, before any handle is held.
      {"precommit run without its installing program",
       {"--public-precommit", "00112233445566778899aabbccddeeff", "7"},
       nullptr,
       0,
       0x47AAE002,
       "Gen2 service failure stage=HostInstallation kind=Refused native=None scm_code=1202380802 "
       "operation=None ntstatus=None installation=Some(Native { operation: "
       "\"RoutePrecommit.Serve\", code: 57346 })"},
      {"first START_PENDING report fails",
       {},
       "SetServiceStatus.2",
       5,
       0x47320026,
       "Gen2 service failure stage=HostStartStatus kind=Native native=Some(5) "
       "scm_code=1194459174 "},
      {"RUNNING report fails",
       {},
       "SetServiceStatus.4",
       6,
       0x47320027,
       "Gen2 service failure stage=HostRunningStatus kind=Native native=Some(6) "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fault) fault(c.fault, c.fault_code);
    std::size_t before = events().size();
    auto status = start_and_wait_stopped(c.args);
    EXPECT_EQ(status.win32_exit_code, 1066u);
    EXPECT_EQ(status.service_specific_exit_code, c.specific);
    auto log = events();
    ASSERT_EQ(log.size(), before + 1);
    const auto& event = log.back();
    EXPECT_EQ(event.event_id, 18226u);
    EXPECT_EQ(event.event_type, platform::event_type::kError);
    ASSERT_EQ(event.strings.size(), 1u);
    EXPECT_EQ(event.strings[0].rfind(c.event_prefix, 0), 0u) << event.strings[0];
    EXPECT_NE(event.strings[0].find(" pid=" + std::to_string(event.process_id) + " "),
              std::string::npos);
    if (c.fault) {
      ASSERT_TRUE(platform::set_injected_fault(machine_.root(), c.fault, std::nullopt).ok());
    }
  }
}

TEST_F(RouteServiceUnderManager, RegistrationFailureReportsNothing) {
  fault("RegisterServiceCtrlHandlerExW", 5);
  ASSERT_TRUE(scm_->start_service(kName).ok());
  wait_exited();
  auto status = scm_->query_service_status(kName);
  ASSERT_TRUE(status.ok());
  // The service never reported; the manager sees a process that ended unexpectedly.
  EXPECT_EQ(status->status.win32_exit_code, platform::win32::kProcessAborted);
  for (const auto& line : history()) EXPECT_NE(line.rfind("status", 0), 0u) << line;
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(
      service_output().rfind("Gen2 service failure stage=HostHandler kind=Native native=Some(5) "
                             "scm_code=1194459173 ",
                             0),
      0u)
      << service_output();
}

TEST_F(RouteServiceUnderManager, EventWriteFailureIsNotedAndTheExitCodeStillTells) {
  fault("ReportEventW", 1502);
  auto status = start_and_wait_stopped({"extra"});
  EXPECT_EQ(status.service_specific_exit_code, 1194459178u);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(service_output().rfind("Gen2 event publication failed native=Some(1502)\n", 0), 0u)
      << service_output();
}

TEST_F(RouteServiceUnderManager, FinalReportFailureIsJoinedToTheRunFailure) {
  fault("SetServiceStatus.1", 5);
  ASSERT_TRUE(scm_->start_service(kName, {"extra"}).ok());
  wait_exited();
  auto out = service_output();
  EXPECT_NE(out.find("scm_code=1194459178 "), std::string::npos) << out;
  EXPECT_NE(out.find("status_publication_failure=Some(StatusPublicationFailure { origin: Failure "
                     "{ stage: HostFinalStatus, kind: Native, native_code: Some(5) }"),
            std::string::npos)
      << out;
  ASSERT_EQ(events().size(), 1u);
}

TEST_F(RouteServiceUnderManager, AnswersRequestsOverThePipeAndStopsWithinItsBudget) {
  ASSERT_TRUE(scm_->start_service(kName).ok());
  ASSERT_TRUE(scm_->wait_for_state(kName, svc::kRunning, kStartBudget).ok());
  using at_refusal = api_types::V1Gen2Refusal;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool replies;
    std::optional<at_refusal> refusal;
    std::optional<std::uint64_t> revision;
  };
  const Case cases[] = {
      {"status", test::frame(test::status_json(7, kEpoch, 5)), true, at_refusal::no_session, 5},
      {"stop-routing selection",
       test::frame(test::request_json(8, kEpoch, "selection", "{\"revision\":3,\"games\":[]}")),
       true, std::nullopt, 3},
      {"selection of an earlier epoch",
       test::frame(test::request_json(9, {1}, "selection", "{\"revision\":4,\"games\":[]}")), true,
       at_refusal::request_refused, 4},
      {"malformed frame", test::frame("{\"request_id\":1,"), false, std::nullopt, std::nullopt},
      {"oversized frame", test::length_only(1065985), false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = test::exchange_as(test::kClientUid, c.bytes, 10s);
    ASSERT_EQ(reply.has_value(), c.replies);
    if (!reply) continue;
    auto ack = api_types::read_v1_gen2_acknowledgement_json(*reply);
    ASSERT_TRUE(ack.ok()) << *reply;
    EXPECT_EQ(ack->refusal, c.refusal);
    EXPECT_EQ(ack->selection_revision, c.revision);
    EXPECT_EQ(ack->service_epoch, kEpoch);
  }
  ASSERT_TRUE(scm_->stop_service(kName).ok());
  auto stopped = scm_->wait_for_state(kName, svc::kStopped, kStopBudget);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->status.win32_exit_code, 0u);
  EXPECT_TRUE(events().empty());
}

// Sixteen clients that connect and never send their open hold neither a status request nor
// the stop: the stop completes within the budget, without the warning of a used budget.
TEST_F(RouteServiceUnderManager, SilentConnectionsDelayNeitherAnswersNorTheStop) {
  ASSERT_TRUE(scm_->start_service(kName).ok());
  ASSERT_TRUE(scm_->wait_for_state(kName, svc::kRunning, kStartBudget).ok());
  test::SilentConnections silent(16);
  ASSERT_EQ(silent.connected(), 16u);
  auto reply =
      test::exchange_as(test::kClientUid, test::frame(test::status_json(31, kEpoch, 2)), 10s);
  ASSERT_TRUE(reply.has_value());
  auto ack = api_types::read_v1_gen2_acknowledgement_json(*reply);
  ASSERT_TRUE(ack.ok()) << *reply;
  EXPECT_EQ(ack->request_id, 31u);
  EXPECT_EQ(ack->refusal, api_types::V1Gen2Refusal::no_session);
  ASSERT_TRUE(scm_->stop_service(kName).ok());
  auto stopped = scm_->wait_for_state(kName, svc::kStopped, kStopBudget);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->status.win32_exit_code, 0u);
  EXPECT_TRUE(events().empty());
}

// A controller whose shutdown takes 20 s: the stop phase renews STOP_PENDING every second with
// its checkpoint raised by one until its 19 s budget is spent, then writes the warning of a used
// budget with no actor left, and the run still ends cleanly once the shutdown is done.
class RouteServiceSlowControllerStop : public RouteServiceUnderManager {
 protected:
  // Set before SetUp starts the manager, whose environment the service takes.
  test::ScopedVariable slow_shutdown_{"QUORVAN_FIXTURE_CONTROLLER_SHUTDOWN_MS", "20000"};
};

TEST_F(RouteServiceSlowControllerStop, TheStopBudgetIsSpentWithCheckpointsAndItsWarning) {
  ASSERT_TRUE(scm_->start_service(kName).ok());
  ASSERT_TRUE(scm_->wait_for_state(kName, svc::kRunning, kStartBudget).ok());
  ASSERT_TRUE(scm_->stop_service(kName).ok());
  auto stopped = scm_->wait_for_state(kName, svc::kStopped, kStopBudget + 10s);
  ASSERT_TRUE(stopped.ok());
  wait_exited();
  EXPECT_EQ(stopped->status.win32_exit_code, 0u);

  auto log = events();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].event_id, event_id::kServiceWarning);
  EXPECT_EQ(log[0].event_type, platform::event_type::kWarning);
  ASSERT_EQ(log[0].strings.size(), 1u);
  EXPECT_EQ(log[0].strings[0], "Gen2 service stop budget used actors_left=0 budget_s=19 pid=" +
                                   std::to_string(log[0].process_id));

  // The stop's reports: checkpoint 1 as it begins, then one more each second of the budget.
  const std::string stop_pending = "status state=3 controls=0x1 win32=0 specific=0 checkpoint=";
  std::vector<std::uint32_t> checkpoints;
  for (const auto& line : reports()) {
    if (line.rfind(stop_pending, 0) != 0) continue;
    const auto rest = line.substr(stop_pending.size());
    EXPECT_EQ(rest.substr(rest.find(' ')), " wait_hint=3000") << line;
    checkpoints.push_back(static_cast<std::uint32_t>(std::stoul(rest)));
  }
  ASSERT_GE(checkpoints.size(), 18u);
  for (std::size_t i = 0; i < checkpoints.size(); ++i) EXPECT_EQ(checkpoints[i], i + 1);
}

// The production build has no install store yet: the run ends at its first start step.
TEST_F(RouteServiceUnderManager, ProductionBuildStopsAtTheInstallStore) {
  platform::ServiceConfig config;
  config.binary_path = QUORVAN_ROUTE_SERVICE;
  config.arguments = {"--gen2-service"};
  ASSERT_TRUE(scm_->change_service_config(kName, config).ok());
  auto status = start_and_wait_stopped({});
  EXPECT_EQ(status.service_specific_exit_code, 0x47320020u);
  auto log = events();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].strings[0].rfind("Gen2 service failure stage=HostInstallation kind=Refused", 0),
            0u)
      << log[0].strings[0];
  EXPECT_EQ(device_->steps_taken(), 0u);
}

class RouteServiceDriverStart : public RouteServiceUnderManager {
 protected:
  void SetUp() override {}
};

TEST_F(RouteServiceDriverStart, RetriesABusyAndANotReadyDriverThenRuns) {
  auto steps = testing::start_retry_steps(driver::native_code(driver::function::kServiceBinding));
  steps.push_back(testing::OpenStep{0});
  for (auto& step : testing::handshake_steps(kDriverId, kEpoch)) steps.push_back(step);
  set_up(std::move(steps), QUORVAN_ROUTE_SERVICE_FIXTURE);
  ASSERT_TRUE(scm_->start_service(kName).ok());
  ASSERT_TRUE(scm_->wait_for_state(kName, svc::kRunning, kStartBudget).ok());
  ASSERT_TRUE(scm_->stop_service(kName).ok());
  ASSERT_TRUE(scm_->wait_for_state(kName, svc::kStopped, kStopBudget).ok());
  wait_exited();
  // A start step before each of the two back-off waits, then RUNNING.
  const std::vector<std::string> expected = {
      "status state=2 controls=0x0 win32=0 specific=0 checkpoint=1 wait_hint=30000",
      "status state=2 controls=0x0 win32=0 specific=0 checkpoint=2 wait_hint=10000",
      "status state=2 controls=0x0 win32=0 specific=0 checkpoint=3 wait_hint=10000",
      "status state=4 controls=0x1c1 win32=0 specific=0 checkpoint=0 wait_hint=0",
      "status state=3 controls=0x1 win32=0 specific=0 checkpoint=1 wait_hint=3000",
      "status state=1 controls=0x0 win32=0 specific=0 checkpoint=0 wait_hint=0",
      "exited code=0",
  };
  EXPECT_EQ(reports(), expected);
  EXPECT_TRUE(device_->deviations().empty());
}

TEST_F(RouteServiceDriverStart, AccessDeniedAtTheDeviceFailsAtOnce) {
  set_up({testing::OpenStep{5}}, QUORVAN_ROUTE_SERVICE_FIXTURE);
  auto status = start_and_wait_stopped({});
  EXPECT_EQ(status.service_specific_exit_code, 0x47320023u);
  EXPECT_EQ(device_->steps_taken(), 1u);
  auto log = events();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].strings[0].rfind("Gen2 service failure stage=HostApplications", 0), 0u)
      << log[0].strings[0];
}

}  // namespace
}  // namespace quorvan::v1_client_service
