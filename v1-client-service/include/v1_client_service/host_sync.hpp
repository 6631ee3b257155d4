#pragma once

// The host's tasks talk through the shared channel types of `base/`.

#include <functional>

#include "base/channel.hpp"

namespace quorvan::v1_client_service {

using base::BoundedQueue;
using base::Broadcast;
using base::Clock;
using base::OneShot;
using base::SendOutcome;
using base::stop_seen;
using base::StopFlag;
using base::Waker;
using base::WakeSignal;

// Hands one job to the runtime's blocking pool; false when the pool takes no more work.
using BlockingSpawner = std::function<bool(std::function<void()>)>;

}  // namespace quorvan::v1_client_service
