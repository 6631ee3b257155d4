#pragma once

// The account session's exchanges with the backend's authority: one exchange for the session's
// principal with its reply applied (a command's renewal, a Direct's, a sign-in's confirmation),
// and the maintenance step's renewal of the proof before it lapses. It owns the one renewal a
// principal may have running and the first refresh a new session is due.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "gen2_principal_tables.hpp"
#include "v1_client_service/authority_exchange.hpp"

namespace quorvan::v1_client_service {

using AuthorityResult = base::Result<AuthorityReply, BackendFailure>;

class AuthorityRenewal {
 public:
  explicit AuthorityRenewal(PrincipalTables& tables) : tables_(tables) {}

  // One exchange over the session's own client; "service stopping" when the pool takes no
  // more work.
  boost::asio::awaitable<AuthorityResult> authority_exchange(
      std::shared_ptr<const backend_client::Client> backend, AuthorityExchangeContext context,
      AuthorityRefreshRequest request);

  // One authority exchange for the session's principal under `bearer`, its reply applied.
  boost::asio::awaitable<CommandResult> refresh_authority_status(Gen2AccountBackend& account,
                                                                 const SessionPrincipal& principal,
                                                                 const std::string& bearer,
                                                                 bool replace_credentials);

  // The caller's credentials exchanged for the account's session.
  boost::asio::awaitable<CommandResult> renew_session(
      const CallerIdentity& caller, Gen2AccountBackend& account,
      const api_types::V1Gen2CredentialsRequest& credentials, bool replace_credentials = true);

  // Renews the backend proof while it still holds and is within its renewal lead, and once
  // when a new session has run for its first refresh delay, never before the session's
  // `authority_not_before`; a proof that has lapsed is never renewed here (the session then
  // needs new credentials).
  void maintain();

  // A new session, due its one first refresh at `at`.
  void expect_first_refresh(std::weak_ptr<LockedAccountSession> session, MonotonicInstant at);

 private:
  PrincipalTables& tables_;
  // Set here on the principal's actor, cleared by the renewal's job on a blocking-pool thread when
  // its exchange ends. Not the actor's own bool: the routing parts hold no executor of the actor
  // to post that end back to, only the pool's spawner.
  std::shared_ptr<std::atomic<bool>> renewal_running_ = std::make_shared<std::atomic<bool>>(false);
  // The one authority refresh a new session is due after its first refresh delay.
  struct FirstRefresh {
    std::weak_ptr<LockedAccountSession> session;
    MonotonicInstant at;
  };
  std::optional<FirstRefresh> first_refresh_;
};

}  // namespace quorvan::v1_client_service
