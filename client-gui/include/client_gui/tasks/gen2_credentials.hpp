#pragma once

// Signing the route service in: the credentials exchange answers the Install Resume service's
// installation challenge while that service runs, then hands the account's routing credentials
// to the route service in a "credentials" request; the submission retries what could not be
// delivered and waits, bounded, while the installation's enrollment is pending.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "client_gui/tasks/gen2_pipe_client.hpp"

namespace quorvan::client_gui {

inline constexpr std::size_t kGen2CredentialRequestLimit = 16'384;

struct Gen2CredentialTiming {
  std::chrono::milliseconds first_window{60'000};
  std::chrono::milliseconds retry_pause{250};
  std::chrono::milliseconds enrollment_limit{150'000};
  std::chrono::milliseconds enrollment_poll{2'000};
  std::chrono::milliseconds fallback_window{16'000};
};

struct RoutingCredentials {
  std::string assertion;
  std::string bearer;
};

// The answer first (its failures unsubmitted, "the install host accepts only the Windows user
// who ran Setup" among them), then the request; "refresh requires the prior authenticated
// service epoch" and "Gen2 credential request bound" are the request's own.
boost::asio::awaitable<Gen2PipeResult> exchange_gen2_credentials(
    const Gen2PipeTarget& target, const RoutingCredentials& credentials, bool refresh,
    std::optional<api_types::Bytes16> prior_epoch);

bool is_enrollment_pending(const api_types::V1Gen2Acknowledgement& ack);

// A first submission (no refresh, no prior epoch) is retried while undelivered for up to a
// minute, then waits for a pending enrollment; any other is sent once.
boost::asio::awaitable<Gen2PipeResult> submit_gen2_credentials(
    const Gen2PipeTarget& target, const RoutingCredentials& credentials, bool refresh,
    std::optional<api_types::Bytes16> prior_epoch, Gen2CredentialTiming timing = {});

}  // namespace quorvan::client_gui
