#pragma once

// The first-generation development entry, where the route service's command line goes when no
// other road matches: "--console" runs the development service in the console, anything else
// starts the service dispatcher for "QuorvanV1DevRoute", whose service main runs the same body
// until the service manager asks it to stop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

inline constexpr const char* kDevelopmentServiceName = "QuorvanV1DevRoute";
inline constexpr const char* kDevelopmentServiceStopped =
    "Quorvan V1 development service stopped: ";

// One service status report: state, controls accepted, Win32 exit code, wait hint.
using V1StatusReport = std::function<base::Result<void, ServiceError>(
    std::uint32_t, std::uint32_t, std::uint32_t, std::chrono::nanoseconds)>;
using V1ServiceBody = std::function<base::Result<void, ServiceError>()>;
using V1RuntimeRelease = std::function<void()>;

// The service main's reports around its run: running (stop and shutdown accepted), the run,
// stop pending (20 s), the runtime released, stopped with exit code 1 when the run failed. The
// first failure (a report's or the run's) to write after "Quorvan V1 development service
// stopped: ", or none.
std::optional<std::string> run_v1_service_main_steps(const V1StatusReport& report,
                                                     const V1ServiceBody& body,
                                                     const V1RuntimeRelease& release);

base::Result<void, ServiceError> run_v1_development_entry(std::span<const std::string> arguments);

}  // namespace quorvan::v1_client_service
