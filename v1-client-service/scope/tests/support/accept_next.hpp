#pragma once

// A scope listener's next connection in a test that drives its own context: the connection is
// awaited on the context, then checked on the calling thread; the context may be run again.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "v1_client_service/scope_tcp_dispatcher.hpp"

namespace quorvan::v1_client_service::testing_support {

// The checks' answer to the next connection, or the accept's failure; "no connection" when the
// context ran out of work before one came.
inline base::Result<AcceptedConnection, AcceptFailure> accept_next(boost::asio::io_context& io,
                                                                   ScopeTcpListener& listener) {
  std::optional<base::Result<boost::asio::ip::tcp::socket, AcceptFailure>> next;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> { next.emplace(co_await listener.next_connection()); },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  io.restart();
  while (!next && io.run_one() != 0) {
  }
  io.restart();  // a context whose work ran out stopped: it runs again for the caller
  if (!next) return base::fail(AcceptFailure{0, false, "no connection"});
  if (!*next) return base::fail(std::move(*next).error());
  return listener.check(std::move(*next).value());
}

}  // namespace quorvan::v1_client_service::testing_support
