#pragma once

// A principal's status answer, and the directory of principals that lets a request-pipe
// connection give it on its own worker. The host's task alone writes the directory (as its
// principal table changes); connections read it, so that a signed-in principal's status is read
// from its actor's snapshot where the request arrived, instead of going to the host's main loop
// and back. Every other request, and every status request that the host would refuse or does
// not know the principal of, still goes to the host.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "v1_client_service/principal_request.hpp"

namespace quorvan::v1_client_service {

struct PrincipalEntry;

class PrincipalDirectory {
 public:
  // A principal as a connection sees it: its entry, and the stamp of its latest status request
  // answered beside the host (0: none), which counts as a use of the principal.
  struct Listing {
    std::shared_ptr<PrincipalEntry> entry;
    std::shared_ptr<std::atomic<std::uint64_t>> status_use;
  };

  // The host's side, from its task only.
  void list(const AccountRouteKey& key, std::shared_ptr<PrincipalEntry> entry);
  void unlist(const AccountRouteKey& key);
  void clear();
  // The stamp of the principal's latest status request answered beside the host; 0 when none.
  std::uint64_t status_use(const AccountRouteKey& key) const;

  // The next stamp of the host's use order, for the host and the connections alike.
  std::uint64_t next_use() { return uses_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // A connection's side, from any worker.
  std::optional<Listing> find(const AccountRouteKey& key) const;

 private:
  using Listings = std::map<AccountRouteKey, Listing>;
  // Changed by the host's task alone, as a new copy put in place whole; a connection reads the
  // copy in force on its lane without waiting for the host. Not a strand: each pipe lane answers
  // at once, and a strand would queue every read behind the host's task.
  std::atomic<std::shared_ptr<const Listings>> listed_{std::make_shared<const Listings>()};
  std::atomic<std::uint64_t> uses_{0};
};

// Whether the host would pass `request` on to the status task of a principal it has: a status
// command with a request id and this run's epoch (what it refuses, it still refuses itself).
bool is_status_for_principal(const api_types::V1Gen2ClientRequest& request, const Bytes16& epoch);

// The status acknowledgement of a principal from its actor's snapshot: at once when a snapshot
// exists and the actor is busy; otherwise after the actor publishes a fresh one, its snapshot
// sender is gone, or the wait ends (`deadline`, or 1 s when a snapshot existed). A cancellation
// of the caller ends the wait with boost::system::system_error(operation_aborted).
inline constexpr auto kFreshStatusWait = std::chrono::seconds(1);
boost::asio::awaitable<HostAcknowledgement> read_principal_status(
    std::shared_ptr<PrincipalEntry> entry, std::uint64_t request_id,
    std::uint64_t selection_revision, Clock::time_point deadline, Bytes16 epoch);

}  // namespace quorvan::v1_client_service
