#pragma once

// The host's sweep of its local account table: every entry whose session has ended is taken out
// of service (its host registrations, its scopes, its session) and removed.

#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/gen2_request_task.hpp"

namespace quorvan::v1_client_service {

// Walks a copy of the table's keys, looking each up again (the table may change meanwhile); an
// entry stays while it is live and its session runs and has not stopped. An ended entry's
// session is retired at the controller (`retire_account_session`, its Direct leases released
// through `blocking`) when the entry can start tasks, else only stopped there; the entry's route
// refresh task is kept with the host until it has ended. No table lock is held while a session's
// lock is taken or its scopes are asked to stop.
void reap_local_account_sessions(Gen2Host& host, Gen2Controller& controller,
                                 const BlockingSpawner& blocking = {});

}  // namespace quorvan::v1_client_service
