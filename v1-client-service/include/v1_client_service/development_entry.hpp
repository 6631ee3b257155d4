#pragma once

// The first-generation development entry, where the route service's command line goes when no
// other road matches: "--console" runs the development service in the console, anything else
// starts the service dispatcher for "QuorvanV1DevRoute". The development service itself is not
// part of this build: its console run and its service main fail with "first-generation
// development service not available in this build".

#include <span>
#include <string>

#include "base/result.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

inline constexpr const char* kDevelopmentServiceName = "QuorvanV1DevRoute";

base::Result<void, ServiceError> run_v1_development_entry(std::span<const std::string> arguments);

}  // namespace quorvan::v1_client_service
