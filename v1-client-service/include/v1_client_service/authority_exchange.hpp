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

#include "v1_client_service/account_session.hpp"

namespace quorvan::v1_client_service {

struct BackendEndpoint {
  std::string host;  // an IP literal or a DNS name
  std::uint16_t port = 443;
  std::string trust_pem;  // the certificate authorities the backend's certificate must chain to
};

struct BackendReply {
  unsigned status = 0;
  std::optional<std::string> retry_after;
  std::optional<std::string> age;
  std::string body;
};

// One GET with "Authorization: Bearer ..." and "Cache-Control: no-store" under `limit` for the
// whole exchange; the body is read up to `body_limit` + 1 bytes so an oversized one is noticed.
base::Result<BackendReply, TransportFailure> backend_get(const BackendEndpoint& endpoint,
                                                         std::string_view path,
                                                         std::string_view bearer,
                                                         std::chrono::nanoseconds limit,
                                                         std::size_t body_limit);

inline constexpr std::size_t kAuthorityResponseLimit = 16384;
inline constexpr std::chrono::seconds kAuthorityProofLifetime{10};

// What the exchange needs of the session, copied under its lock.
struct AuthorityExchangeContext {
  InstallationBinding binding;
  std::optional<SharedIssued> issued;
  std::function<v1_data_plane::TicketClockEstimate()> ticket_clock;
  std::function<MonotonicInstant()> clock;
};
AuthorityExchangeContext authority_exchange_context(const AccountSession& session);

base::Result<AuthorityReply, BackendFailure> send_authority_status_request(
    const BackendEndpoint& endpoint, const AuthorityExchangeContext& context,
    const AuthorityRefreshRequest& request, std::chrono::nanoseconds limit);

}  // namespace quorvan::v1_client_service
