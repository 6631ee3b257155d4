#pragma once

// How the host lets its local session entries go: an entry is taken out of the table, then
// retired (its host registrations detached, its session released and stopped, its scopes and
// Direct leases ended at the controller); and the sweep that does so for every entry whose
// session has ended.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "gen2_request_task.hpp"
#include "v1_client_service/scope_port.hpp"

namespace quorvan::v1_client_service {

// Under the tables' lock: takes the entry out of the table. Its route refresh task, which the
// session's stop ends, is kept with the host until it has ended, so the principal's routing is
// not idle before.
LocalSessionEntry take_local_session_entry(Gen2Host& host, LocalSessionTable& accounts,
                                           LocalSessionTable::iterator found);

// With no table lock held: an entry taken out of the table is detached from the host's
// registrations and let go (`release_routing_account`), and its session retired at the host's
// controller (`ScopeRegistry::retire_account_session`, its Direct leases released through
// `blocking`) when the entry can start tasks, else only stopped there. Nothing here waits for the retirement.
void retire_local_session_entry(Gen2Host& host, LocalSessionEntry entry,
                                const BlockingSpawner& blocking);

// Walks a copy of the table's keys, looking each up again (the table may change meanwhile); an
// entry stays while it is live and its session runs and has not stopped. An ended entry's
// selection is forgotten, the entry taken out and retired as above. No table lock is held while
// a session's lock is taken or its scopes are asked to stop. The accounts of the entries it
// retired, in the order it retired them: the routers they own are the actors' to detach.
std::vector<std::shared_ptr<Gen2AccountBackend>> reap_local_account_sessions(
    Gen2Host& host, const BlockingSpawner& blocking = {});

}  // namespace quorvan::v1_client_service
