#pragma once

// The Restart Manager for applications registered by their process identity (RmStartSession,
// RmRegisterResources, RmShutdown, RmRestart, RmEndSession). A shutdown never forces: each
// registered application is asked to close (SIGTERM, which this system's desktop programs take
// as their window's close) and waited for; an application that has not ended within 30 s fails
// the shutdown. Before it is asked, its program, arguments and folder are recorded, and a
// restart starts it again from them, detached, under the caller's account. Fault points
// "RmStartSession", "RmRegisterResources", "RmShutdown" and "RmRestart".

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/processes/process_identity.hpp"

namespace quorvan::platform {

// ERROR_FAIL_SHUTDOWN and ERROR_FAIL_RESTART.
inline constexpr std::uint32_t kRestartFailShutdown = 351;
inline constexpr std::uint32_t kRestartFailRestart = 352;

class RestartSession {
 public:
  // RmStartSession with no flags: the result code when it fails.
  static base::Result<RestartSession, std::uint32_t> start();
  RestartSession(RestartSession&&) noexcept = default;
  RestartSession& operator=(RestartSession&&) noexcept = default;
  // RmEndSession.
  ~RestartSession() = default;

  // Registers the process `pid` created at `creation_time` (100-ns units since 1601): 0, or
  // ERROR_INVALID_PARAMETER when no running process has that identity.
  std::uint32_t register_process(std::uint32_t pid, std::uint64_t creation_time);
  // RmShutdown without RmForceShutdown: 0 once every registered application has ended.
  std::uint32_t shutdown();
  // RmRestart: starts again what the shutdown closed; 0, or ERROR_FAIL_RESTART.
  std::uint32_t restart();

 private:
  RestartSession() = default;
  struct Application {
    ProcessHandle process;
    std::string image;
    std::vector<std::string> arguments;
    std::string directory;
    bool closed = false;
  };
  std::vector<Application> applications_;
};

}  // namespace quorvan::platform
