#pragma once

// The named-pipe server's operations as coroutines on the I/O runtime (the overlapped forms of
// ConnectNamedPipe, ReadFile and WriteFile). The caller's executor must be a strand or a single
// thread. Include only where a task of the runtime serves a pipe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>

#include "base/channel.hpp"
#include "base/result.hpp"
#include "platform/ipc/named_pipe.hpp"

namespace quorvan::platform {

// ConnectNamedPipe: as `NamedPipeServer::connect`, without holding a thread. Clients' opens are
// checked side by side, each within its own 2 s: a client that connects and says nothing delays
// no other client.
boost::asio::awaitable<base::Result<void, std::uint32_t>> async_connect(NamedPipeServer& pipe,
                                                                        Deadline deadline);

// The clients arriving at a served name, for a server that takes them one instance after another
// without a wait per client. The listening socket and every open still being read are watched
// for as long as this object holds the watch (one registration each per turn, not one per wait;
// arrivals that do not watch hold none, so a client does not wake their workers). Several of them
// may serve one name, each on its own worker: they take turns at watching, and one that takes a
// client while it serves others hands the watch to the next that waits, so that a client wakes
// one worker and a busy one does not hold the others' clients. One that serves no other client
// keeps the watch: a client that sends one request after another is then served by one worker,
// as by a single listener, instead of waking another worker for every connection. Use each on
// one strand, and end it before the I/O context of its executor.
class PipeArrivals {
 public:
  // What the arrivals do with the watch when they take a client.
  enum class OnTake : std::uint8_t {
    hand_on,  // the caller serves other clients already: the next client goes to another worker
    keep,     // the caller serves no other client: it watches for the next one too
  };

  // `instance`: any instance of the name; `waker`: notified whenever a client may be ready.
  PipeArrivals(boost::asio::any_io_executor executor, const NamedPipeServer& instance,
               std::shared_ptr<base::Waker> waker);
  PipeArrivals(const PipeArrivals&) = delete;
  PipeArrivals& operator=(const PipeArrivals&) = delete;
  ~PipeArrivals();

  // ConnectNamedPipe without waiting: true when a client whose open had arrived and is allowed
  // is now `pipe`'s; false when none is ready (refused and departed clients are dropped on the
  // way). ERROR_PIPE_CONNECTED when `pipe` already has a client; an injected accept fault leaves
  // the client on `pipe` for the caller to drop.
  base::Result<bool, std::uint32_t> try_connect(NamedPipeServer& pipe,
                                                OnTake on_take = OnTake::hand_on);

  // Until the waker is notified (by this watch or anything else the caller serves), or the
  // first open being read reaches the end of its 2 s exchange. A cancellation of the caller
  // ends it with boost::system::system_error(operation_aborted).
  boost::asio::awaitable<void> wait();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// As `NamedPipeServer::read_some`: what has arrived, at most `buffer`'s size and at least one
// byte, waiting for it when nothing has.
boost::asio::awaitable<base::Result<std::size_t, std::uint32_t>> async_read_some(
    NamedPipeServer& pipe, std::span<std::uint8_t> buffer, Deadline deadline);

// As `NamedPipeServer::read_exact` and `write_all`.
boost::asio::awaitable<base::Result<void, std::uint32_t>> async_read_exact(
    NamedPipeServer& pipe, std::span<std::uint8_t> buffer, Deadline deadline);
boost::asio::awaitable<base::Result<void, std::uint32_t>> async_write_all(
    NamedPipeServer& pipe, std::span<const std::uint8_t> bytes, Deadline deadline);

// CancelIoEx on the instance: a read or write under way ends with ERROR_BROKEN_PIPE, as does
// every later one, and the client sees the end. Call it on the strand the pipe is used on.
void cancel_pipe_io(NamedPipeServer& pipe);

}  // namespace quorvan::platform
