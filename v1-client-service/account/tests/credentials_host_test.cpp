#include "v1_client_service/credentials_host.hpp"

#include <gtest/gtest.h>

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
namespace svc = platform::service;

// The service manager's answers, set by each test, and the starts it was asked for.
class ScriptedManager final : public CredentialsHostManager {
 public:
  platform::ServiceStatus status;
  std::optional<std::uint32_t> query_error;
  std::optional<std::uint32_t> start_error;
  std::vector<std::vector<std::string>> starts;

  base::Result<platform::ServiceStatus, platform::Win32Error> query_status() override {
    if (query_error) return base::fail(platform::Win32Error{*query_error});
    return status;
  }
  base::Result<void, platform::Win32Error> start(
      const std::vector<std::string>& arguments) override {
    starts.push_back(arguments);
    if (start_error) return base::fail(platform::Win32Error{*start_error});
    return {};
  }
};

const HostInstant kCreated = HostInstant{} + 1000h;

platform::ServiceStatus stopped(std::uint32_t win32, std::uint32_t specific = 0) {
  platform::ServiceStatus s;
  s.current_state = svc::kStopped;
  s.win32_exit_code = win32;
  s.service_specific_exit_code = specific;
  return s;
}

std::string outcome(const base::Status& status) {
  return status ? "ok" : status.error().message;
}

TEST(CredentialsHost, BacksOffByTheHostsLastExit) {
  struct Case {
    const char* name;
    platform::ServiceStatus status;
    std::chrono::seconds requested;
    std::chrono::seconds since_created;
    const char* expected;
  };
  const Case cases[] = {
      {"clean exit starts at once", stopped(0), 3600s, 0s, "ok"},
      {"never started", stopped(1077), 3600s, 0s, "ok"},
      {"failure within 30 s of the loop", stopped(1), 10s, 29s, "credentials host start interval"},
      {"a short request counts as 30 s", stopped(1), 10s, 30s, "ok"},
      {"route busy caps at 600 s", stopped(1066, kRouteBusyExitCode), 3600s, 600s, "ok"},
      {"route busy before 600 s", stopped(1066, kRouteBusyExitCode), 3600s, 599s,
       "credentials host start interval"},
      {"other specific code keeps 3600 s", stopped(1066, 7), 3600s, 600s,
       "credentials host start interval"},
      {"other code after 3600 s", stopped(1066, 7), 3600s, 3600s, "ok"},
  };
  for (const Case& c : cases) {
    CredentialsHostState state(kCreated);
    ScriptedManager manager;
    manager.status = c.status;
    EXPECT_EQ(outcome(start_credentials_host(state, manager, kCreated + c.since_created,
                                             c.requested)),
              c.expected)
        << c.name;
    const bool started = std::string(c.expected) == "ok";
    EXPECT_EQ(manager.starts.size(), started ? 1u : 0u) << c.name;
    EXPECT_EQ(state.last_start.has_value(), started) << c.name;
    if (started) {
      EXPECT_EQ(manager.starts[0], (std::vector<std::string>{"--credentials"}));
    }
  }
}

TEST(CredentialsHost, NeverTwiceWithinThirtySecondsEvenAfterAFailedStart) {
  CredentialsHostState state(kCreated);
  ScriptedManager manager;
  manager.status = stopped(0);
  manager.start_error = 1053;
  EXPECT_NE(outcome(start_credentials_host(state, manager, kCreated + 1h, 30s)), "ok");
  manager.start_error.reset();
  EXPECT_EQ(outcome(start_credentials_host(state, manager, kCreated + 1h + 29s, 30s)),
            "credentials host start interval");
  EXPECT_EQ(outcome(start_credentials_host(state, manager, kCreated + 1h + 30s, 30s)), "ok");
  EXPECT_EQ(manager.starts.size(), 2u);
  // A clock reading before the last start counts as no time at all.
  EXPECT_EQ(outcome(start_credentials_host(state, manager, kCreated, 30s)),
            "credentials host start interval");
}

TEST(CredentialsHost, ARunningHostOrAnAlreadyRunningAnswerIsSuccess) {
  CredentialsHostState state(kCreated);
  ScriptedManager manager;
  manager.status.current_state = svc::kRunning;
  EXPECT_EQ(outcome(start_credentials_host(state, manager, kCreated, 30s)), "ok");
  manager.status.current_state = svc::kStartPending;
  EXPECT_EQ(outcome(start_credentials_host(state, manager, kCreated, 30s)), "ok");
  EXPECT_TRUE(manager.starts.empty());
  EXPECT_FALSE(state.last_start);

  manager.status = stopped(0);
  manager.start_error = 1056;
  EXPECT_EQ(outcome(start_credentials_host(state, manager, kCreated, 30s)), "ok");
  manager.query_error = 1060;
  EXPECT_NE(outcome(start_credentials_host(state, manager, kCreated + 1h, 30s)), "ok");
}

}  // namespace
}  // namespace quorvan::v1_client_service
