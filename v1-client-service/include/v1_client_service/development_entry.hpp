#pragma once

// The first-generation development entry, where the route service's command line goes when no
// other road matches: "--console" runs the development service in the console, anything else
// starts the service dispatcher for "QuorvanV1DevRoute", whose service main runs the same body
// until the service manager asks it to stop.

#include <span>
#include <string>

#include "base/result.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

inline constexpr const char* kDevelopmentServiceName = "QuorvanV1DevRoute";

base::Result<void, ServiceError> run_v1_development_entry(std::span<const std::string> arguments);

}  // namespace quorvan::v1_client_service
