#pragma once

// A permit of the controller's native observation schedule, waited for without holding a
// thread: the driver reads it allows run on the blocking pool, each under its own permit, so
// that only as many run at once as the schedule has permits.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/registered_scope.hpp"

namespace quorvan::v1_client_service {

// "native observations stopped" when the schedule stopped before the wait, "native observations
// stopped while queued" when it stopped during it (no permit is then taken), "deadline has
// elapsed" when none came free before `deadline`.
boost::asio::awaitable<base::Result<NativeObservationPermit>> acquire_native_observation_permit(
    std::shared_ptr<NativeObservationGate> schedule, base::Clock::time_point deadline);

}  // namespace quorvan::v1_client_service
