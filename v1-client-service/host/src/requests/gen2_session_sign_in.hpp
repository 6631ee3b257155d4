#pragma once

// A principal's sign-in: the credentials command that opens a new account session (after the
// installation identity check of a first sign-in) or renews the live one, and the tasks a new
// session starts, its route refresh first. It keeps no state: what it opens goes into the
// host's tables, its first refresh to the authority renewal.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "gen2_authority_renewal.hpp"
#include "gen2_principal_tables.hpp"

namespace quorvan::v1_client_service {

class SessionSignIn {
 public:
  SessionSignIn(PrincipalTables& tables, AuthorityRenewal& authority)
      : tables_(tables), authority_(authority) {}

  // A first sign-in opens a session; a refresh renews the live one (`NoSession` without one).
  boost::asio::awaitable<CommandResult> run_credentials(
      const CallerIdentity& caller, const api_types::V1Gen2CredentialsRequest& credentials);

 private:
  // The installation identity check of a first sign-in; none when the command goes on.
  boost::asio::awaitable<std::optional<ServiceError>> check_installation_identity(
      const api_types::V1Gen2CredentialsRequest& credentials);

  // The principal's session replaced by a new one, exchanged and confirmed with the backend.
  boost::asio::awaitable<CommandResult> open_new_session(
      const CallerIdentity& caller, const api_types::V1Gen2CredentialsRequest& credentials);

  // Where a session's own tasks run: the host's starter when it has one, else the executor of
  // the actor that opened the session.
  boost::asio::awaitable<std::function<void(boost::asio::awaitable<void>)>> session_task_starter();

  // The session's route refresh task: it ends by itself once the session stops, and the
  // controller's shutdown waits it out. Its end, as a watch.
  base::Broadcast<bool>::Receiver start_route_refresh(
      const std::shared_ptr<Gen2AccountBackend>& account,
      std::shared_ptr<AccountRoutePlanList> plans, std::chrono::milliseconds interval,
      const std::function<void(boost::asio::awaitable<void>)>& start);

  PrincipalTables& tables_;
  AuthorityRenewal& authority_;
};

}  // namespace quorvan::v1_client_service
