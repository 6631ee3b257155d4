#pragma once

// The one owner of a scope's driver objects. Every step that touches them (the publication, the
// grant refresh, a connection's redemption, a status sample, the fence revoke, the retirement)
// is queued to it and runs there alone, in the order queued, on the blocking pool: the owner
// hands the caller a door in the blocking pool's shape, so a task awaits its step with
// `base::run_blocking` or `base::start_blocking` as it would any blocking call, and no caller
// ever waits for another to let the objects go.

#include "base/blocking_spawner.hpp"
#include "v1_client_service/scope_lane.hpp"

namespace quorvan::v1_client_service {

class ScopeNativeOwner {
 public:
  ScopeNativeOwner();

  // Each job handed through the door runs after every job handed to this owner before it, and
  // never beside one, on a thread of `pool`. The door answers false, and drops the job unrun, when
  // the pool takes no more work; jobs queued behind a refused one are dropped unrun with it.
  base::BlockingSpawner steps(base::BlockingSpawner pool) const;
  // True while a step runs or waits its turn.
  bool busy() const;

 private:
  ScopeLane lane_;
};

}  // namespace quorvan::v1_client_service
