#include "v1_client_service/scope_native_owner.hpp"

#include <utility>

namespace quorvan::v1_client_service {

ScopeNativeOwner::ScopeNativeOwner() = default;

bool ScopeNativeOwner::busy() const {
  return lane_.busy();
}

base::BlockingSpawner ScopeNativeOwner::steps(base::BlockingSpawner pool) const {
  // The steps are blocking driver calls: the lane's run is started on the pool, never on the
  // thread that queues the step.
  return [lane = lane_, pool = std::move(pool)](std::function<void()> job) {
    return lane.post_through(std::move(job), pool);
  };
}

}  // namespace quorvan::v1_client_service
