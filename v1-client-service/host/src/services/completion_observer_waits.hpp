#pragma once

// The completion observer's two waits against its stop flag: for the next client, and for the
// handler of the client being served. A client and a stop change are of equal weight: with both
// ready at one wake-up, either is taken from a random start, so neither can keep the other
// waiting for ever. Both wait on the one waker that the stop flag, the pipe's arrivals and the
// handler's end all notify. Run on the observer's strand.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/random_order.hpp"
#include "base/result.hpp"
#include "platform/ipc/async_named_pipe.hpp"
#include "v1_client_service/host_sync.hpp"

namespace quorvan::v1_client_service {

// A change of the flag not yet read, or its owner gone.
bool stop_changed(const StopFlag::Receiver& stop);

// Until a client is `pipe`'s, taking one fails, or the flag changes: none for the flag, else the
// taking's outcome (its code when it failed). A client that the flag won over stays `pipe`'s and
// is taken by the next wait; one whose taking failed is dropped.
boost::asio::awaitable<std::optional<base::Result<void, std::uint32_t>>> wait_client_or_stop(
    platform::PipeArrivals& arrivals, platform::NamedPipeServer& pipe, StopFlag::Receiver& stop,
    base::RandomOrder& order);

enum class ServedWake { finished, timed_out, stop };

// Until the handler behind `done` has ended, `deadline` passes, or the flag changes; `waker` is
// the one both notify. The handler's end and its time running out are one branch: with a stop
// change at the same wake-up either may win.
boost::asio::awaitable<ServedWake> wait_served_or_stop(OneShot<bool>::Receiver& done,
                                                       StopFlag::Receiver& stop,
                                                       const std::shared_ptr<Waker>& waker,
                                                       base::Clock::time_point deadline,
                                                       base::RandomOrder& order);

}  // namespace quorvan::v1_client_service
