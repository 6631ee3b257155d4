#include "private_observation.hpp"

#include <utility>

#include "base/deadline.hpp"

namespace quorvan::v1_client_service {

boost::asio::awaitable<TaskPermit> acquire_private_observation_permit(
    PrivateObservationSchedule& schedule) {
  schedule.requested.exchange(true, std::memory_order_seq_cst);
  // With no deadline the wait ends only with a permit (or the caller's cancellation).
  auto permit = co_await wait_permit(schedule.semaphore, base::kNoDeadline);
  co_return std::move(*permit);
}

}  // namespace quorvan::v1_client_service
