#pragma once

// The authority-status exchange with the backend: GET "/v1/gen2/authority-status" with the
// session's bearer credential over HTTPS, its failures sorted into the retryable and the plain,
// and a successful reply turned into the new proof deadline. It runs without the session lock, on
// a snapshot taken under it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/backend/authority_status.hpp"
#include "backend_client/backend_client.hpp"
#include "base/json/record.hpp"
#include "v1_client_service/account_session.hpp"
#include "v1_data_plane/configuration/ticket_clock.hpp"

namespace quorvan::v1_client_service {

// How a failed backend exchange counts for the session: a stall, a refused connection, a failed
// send or a broken body can be retried; an untrusted or misnamed backend cannot.
TransportFailure transport_failure_of(const backend_client::Failure& failure);

inline constexpr std::size_t kAuthorityResponseLimit = api_types::kAuthorityStatusReplyLimit;

// The members of the backend's authority reply the exchange checks; the others are skipped.
using api_types::CurrentAuthority;
using api_types::read_current_authority;
inline constexpr std::chrono::seconds kAuthorityProofLifetime{10};

// What the exchange needs of the session, copied under its lock.
struct AuthorityExchangeContext {
  InstallationBinding binding;
  std::optional<SharedIssued> issued;
  std::function<v1_data_plane::TicketClockEstimate()> ticket_clock;
  std::function<MonotonicInstant()> clock;
  // When set, the reply must carry its control-plane time in `Date` ("authority response has no
  // control-plane time"); a time that disagrees with the clock's reference is a clock
  // disagreement, one that agrees is recorded in it.
  std::shared_ptr<v1_data_plane::TicketClock> control_plane_clock;
};
AuthorityExchangeContext authority_exchange_context(const AccountSession& session);

inline constexpr std::string_view kIssuedStatusPath = "/v1/gen2/enrollment/status";
inline constexpr std::size_t kIssuedStatusResponseLimit = 65536;
inline constexpr std::chrono::seconds kIssuedStatusLimit{3};

// Confirms with the backend that the selected issued identity is still the current, unrevoked
// one (or has a successor): "selected certificate expired" when its window does not hold by the
// estimate (nothing is sent), the refusal as "issued identity status refused", "issued status
// response bound", the JSON error, "issued identity replaced/revoked/expired", or the window's
// refusal judged again.
base::Result<void, BackendFailure> send_issued_identity_status_request(
    const backend_client::Client& backend, std::string_view bearer, const api_types::Issued& issued,
    const std::function<v1_data_plane::TicketClockEstimate()>& ticket_clock);

base::Result<AuthorityReply, BackendFailure> send_authority_status_request(
    const backend_client::Client& backend, const AuthorityExchangeContext& context,
    const AuthorityRefreshRequest& request, std::chrono::nanoseconds limit);

}  // namespace quorvan::v1_client_service
