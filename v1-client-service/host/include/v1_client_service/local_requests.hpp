#pragma once

// The request pipe's side of the host: the shape rules of a request, one connection's task
// (one request in, at most one reply out) and the listener that accepts the clients. Both tasks
// are coroutines on the I/O runtime, each on a strand of its own, or on its listener's lane.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "base/task_set.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "v1_client_service/principal_request.hpp"
#include "v1_client_service/principal_status.hpp"
#include "v1_client_service/service_error.hpp"
#include "v1_gen2_control/io_error.hpp"

namespace quorvan::v1_client_service {

using RequestChannel = BoundedQueue<PrincipalRequest>;
inline constexpr std::size_t kRequestChannelCapacity = 16;

inline constexpr std::size_t kMostAssertionBytes = 2048;
inline constexpr std::size_t kMostBearerBytes = 8192;
inline constexpr std::size_t kMostSelectionBytes = 1048576;
inline constexpr auto kReadBudget = std::chrono::seconds(5);
inline constexpr auto kCredentialsHostBudget = std::chrono::seconds(12);
inline constexpr auto kCredentialsReplyBudget = std::chrono::seconds(14);
inline constexpr auto kHostBudget = std::chrono::seconds(15);
inline constexpr auto kWriteBudget = std::chrono::seconds(5);

// "local credential shape", "local selection shape", "local Direct shape" or "local diagnostic
// shape" when the command's shape is refused.
base::Result<void, ServiceError> check_local_request_shape(
    const api_types::V1Gen2ClientCommand& command);

// A connection whose request has not been read whole yet: until it is, the listener may ask it
// to give its place up to a newcomer, which ends it (defined with the listener).
struct PendingOpen;

// Serves one connection to its end; every failure ends it quietly. Its cancellation ends it at
// its next wait (the client sees the pipe close without a reply), and so does `pending`'s give
// up before its request is read. A status request of a principal listed in `directory` is
// answered here from the principal's snapshot, as the host's status task would answer it; every
// other request goes to the host (all of them when `directory` is none). The connections share
// one sender: a sender of its own, made and let go by every connection, took the queue's lock
// twice and woke the host each time it went.
boost::asio::awaitable<void> handle_local_connection(
    platform::NamedPipeServer pipe, std::shared_ptr<RequestChannel::Sender> requests,
    Bytes16 epoch, std::shared_ptr<ConnectionCounts> counts,
    std::shared_ptr<PrincipalDirectory> directory, std::shared_ptr<PendingOpen> pending = {});

inline constexpr std::size_t kMostConnections = 16;
// Silent or slow clients hold no place for long against others: a connection that has sent
// nothing within the grace gives its place to a newcomer that finds every place taken, and an
// account (every client process of one user) with this many connections still unread gives up
// one that has sent nothing for each new one: first one of a process that held a silent
// connection before (of the last this many such processes), else its oldest. A connection whose
// request has started to come never gives its place up, so an account's silent clients cannot
// crowd out its own requests.
inline constexpr std::size_t kSilentProcessesKept = 1024;
inline constexpr auto kPendingOpenGrace = std::chrono::milliseconds(500);
inline constexpr std::size_t kMostPendingOpensPerAccount = 4;

// The pause after a pipe error: 50 ms, doubled after each pause, at most 2 s; a client served
// with a fresh instance resets it.
class ListenerBackoff {
 public:
  std::chrono::milliseconds current() const { return backoff_; }
  void paused() { backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(2000)); }
  void reset() { backoff_ = std::chrono::milliseconds(50); }

 private:
  std::chrono::milliseconds backoff_{50};
};

using PipeInstanceFactory =
    std::function<base::Result<platform::NamedPipeServer, v1_gen2_control::IoError>()>;

// The request-input task: runs until its stop flag is raised or its sender is gone, then cancels
// its listeners, which cancel their connection tasks and wait for them, and waits for them. A
// listener runs on each of `workers` (one on the task's own executor when none is given), with
// an instance of its own, and serves the connections it takes on its own worker; the connection
// cap and each principal's slots hold across all of them. `directory`: the host's principals, for
// the connections' status answers (none: every request goes to the host). `worker_kind`: serial
// when each of `workers` runs one handler at a time (the runtime's lanes), so a listener and its
// connections run on its worker without a strand each; shared otherwise.
boost::asio::awaitable<void> serve_local_request_pipe(
    platform::NamedPipeServer first, StopFlag::Receiver stop, RequestChannel::Sender requests,
    Bytes16 epoch, std::shared_ptr<PrincipalDirectory> directory, PipeInstanceFactory next_instance,
    std::vector<boost::asio::any_io_executor> workers = {},
    base::TaskExecutor worker_kind = base::TaskExecutor::shared);

}  // namespace quorvan::v1_client_service
