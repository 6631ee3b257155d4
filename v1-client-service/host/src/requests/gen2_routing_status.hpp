#pragma once

// The principal's routing status as the actor publishes it: the account's activity, its
// selection and the games the selection gave a router as the host's tables and the controller
// hold them, and the ready games' scope samples read from the driver within a bound. It keeps
// no state of its own.

#include <memory>

#include "gen2_principal_tables.hpp"
#include "status_applications.hpp"

namespace quorvan::v1_client_service {

class RoutingStatusRead {
 public:
  explicit RoutingStatusRead(PrincipalTables& tables) : tables_(tables) {}

  AccountRoutingStatus routing_status() const;

  // The ready games' scope families read from the driver: the status's samples are theirs.
  boost::asio::awaitable<AccountRoutingStatus> read_routing_status();

 private:
  // The status as the host's tables and the controller hold it; `built` keeps the ready
  // applications' samples and the scopes they name, `session` the selection's account session.
  AccountRoutingStatus gather_status(StatusApplications& built,
                                     std::shared_ptr<LockedAccountSession>& session) const;

  PrincipalTables& tables_;
};

}  // namespace quorvan::v1_client_service
