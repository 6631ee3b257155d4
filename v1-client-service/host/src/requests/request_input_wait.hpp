#pragma once

// The request-input task's wait: what one pass of a request-pipe listener serves next. Its four
// branches are looked at in a fixed order on every wake (the stop flag, an ended connection
// task, the end of the pause after a pipe error, a client), so that the stop wins over work
// ready beside it and an ended connection is taken before another client. Include only in the
// listener's source and tests; the caller's executor must be a strand.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/channel.hpp"
#include "base/task_set.hpp"
#include "platform/ipc/async_named_pipe.hpp"

namespace quorvan::v1_client_service {

// A connection task's value: none (its end is all the listener looks at).
struct PipeConnectionEnd {};

enum class RequestInputEvent : std::uint8_t {
  stop,              // the stop flag read true, its sender is gone, or the task was cancelled
  connection_ended,  // a connection task ended; its end has been taken from the set
  pause_over,        // the pause after a pipe error has run out
  client,            // a client is now `current`'s, or the wait for one failed
};

struct RequestInputWait {
  RequestInputEvent event = RequestInputEvent::stop;
  std::optional<std::uint32_t> client_failure = {};  // with `client`: the failed wait's error
  // With a client taken: a place of `ConnectionPlaces` was taken for it, now the caller's.
  bool place_taken = false;
};

// The connection cap that the listeners of one pipe share, as one listener's wait sees it.
// `take`: takes a place for a client about to be taken, or, when none is free, leaves the waker
// it is given to be notified once one frees. `give_back`: gives back a place taken when no
// client came to use it. `hold`: how long the wait leaves the clients that have come unanswered
// while every place is taken.
struct ConnectionPlaces {
  std::function<bool(const std::shared_ptr<base::Waker>&)> take;
  std::function<void()> give_back;
  base::Clock::duration hold{};
};

// `waker` must be notified by the stop flag, the connection tasks and `arrivals`. While
// `retry_at` is set no client is taken; an empty set of connections is not looked at. A client
// taken while `connections` is empty leaves `arrivals` watching; one taken beside others hands
// the watch to the next listener that waits. With `places`, a client is taken only into a place
// taken for it first (`place_taken`), so that no other listener takes that place meanwhile;
// while every place is taken it is left waiting, for at most the hold: a place that frees
// meanwhile (on any listener) serves it, where taking it at once would answer its open only to
// drop it; after the hold it is taken without a place, for the listener to drop or to give a
// silent connection's place, as without `places`.
boost::asio::awaitable<RequestInputWait> wait_request_input(
    const base::StopFlag::Receiver& stop, base::TaskSet<PipeConnectionEnd>& connections,
    const std::optional<base::Clock::time_point>& retry_at, platform::PipeArrivals& arrivals,
    platform::NamedPipeServer& current, std::shared_ptr<base::Waker> waker,
    const ConnectionPlaces* places = nullptr);

}  // namespace quorvan::v1_client_service
