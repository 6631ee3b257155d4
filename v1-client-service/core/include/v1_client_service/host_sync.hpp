#pragma once

// The host's tasks talk through the shared channel types of `base/` and hand blocking calls to
// the runtime's pool through its spawner.

#include "base/blocking_spawner.hpp"
#include "base/channel.hpp"

namespace quorvan::v1_client_service {

using base::BlockingSpawner;
using base::BoundedQueue;
using base::Broadcast;
using base::Clock;
using base::OneShot;
using base::SendOutcome;
using base::stop_seen;
using base::StopFlag;
using base::Waker;
using base::WakeSignal;

}  // namespace quorvan::v1_client_service
