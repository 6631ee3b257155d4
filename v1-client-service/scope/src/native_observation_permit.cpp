#include "v1_client_service/native_observation_permit.hpp"

#include <string>

#include "base/async_wait.hpp"
#include "v1_client_service/backend_session.hpp"

namespace quorvan::v1_client_service {

NativeObservationPermit::~NativeObservationPermit() {
  if (gate_) gate_->release();
}

boost::asio::awaitable<base::Result<NativeObservationPermit>> acquire_native_observation_permit(
    std::shared_ptr<NativeObservationGate> schedule, base::Clock::time_point deadline) {
  if (schedule->stopped()) co_return base::fail("native observations stopped");
  auto waker = std::make_shared<base::Waker>();
  for (;;) {
    // Watched before the attempt: a permit given back in between still wakes this wait.
    schedule->watch(waker);
    auto taken = schedule->acquire();
    if (taken) co_return NativeObservationPermit(schedule);
    if (schedule->stopped()) co_return base::fail("native observations stopped while queued");
    if (base::Clock::now() >= deadline) co_return base::fail(std::string(kDeadlineElapsed));
    // One source, the gate's own notice (a release or its stop), with the deadline as its
    // bound: the gate is given back from blocking-pool threads, so it wakes a waker, not a task.
    co_await base::wait_notified(waker, deadline);
  }
}

}  // namespace quorvan::v1_client_service
