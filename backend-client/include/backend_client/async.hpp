#pragma once

// The backend exchange for callers already on the runtime: it runs on the caller's executor and
// ends, with a timed-out failure, when its deadline passes.

#include <boost/asio/awaitable.hpp>

#include "backend_client/backend_client.hpp"

namespace quorvan::backend_client {

boost::asio::awaitable<base::Result<Response, Failure>> async_exchange(const Client& client,
                                                                       Request request,
                                                                       Limits limits);

}  // namespace quorvan::backend_client
