#pragma once

// The UDP capture worker's wait between two passes. The scope's stop, then the account's, are
// looked at before anything else, so that a stop that comes with work still queued ends the
// worker instead of starting another pass. With queued work the wait only lets the strand run
// others once; without, it sleeps the idle interval, ended early by whatever notifies the
// worker's waker (relay replies, task ends, the stops): the driver's capture has no wake source
// of its own. The sleep stays one timer cut short by that waker, not a race of its sources: the
// pass after it looks at every source in its fixed order whatever woke it, and the four task
// sets' ends and the relays' replies would otherwise each be a branch of every pass's wait.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/async_wait.hpp"
#include "base/channel.hpp"

namespace quorvan::v1_client_service {

enum class UdpWorkerWake { scope_stop, account_stop, next_pass };

// `idle`: none when work is queued, else how long to sleep. `account_stop` may be empty.
boost::asio::awaitable<UdpWorkerWake> wait_udp_worker_events(
    const base::Broadcast<std::uint64_t>::Receiver& scope_stop,
    const base::StopFlag::Receiver& account_stop, const std::shared_ptr<base::Waker>& waker,
    std::optional<base::Clock::duration> idle);

}  // namespace quorvan::v1_client_service
