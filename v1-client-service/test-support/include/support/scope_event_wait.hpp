#pragma once

// Waits, in a test's coroutine, until a scope has posted an event a number of times.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/async_wait.hpp"
#include "v1_client_service/scope_record.hpp"

namespace quorvan::v1_client_service::testing_support {

// Until the scope has posted `count` events labelled `label`; bounded, so that a step that
// failed instead ends the test rather than hanging it.
inline boost::asio::awaitable<void> wait_for_event(Gen2Scope& scope, std::string label,
                                                   std::uint64_t count) {
  auto waker = std::make_shared<base::Waker>();
  auto posted = scope.events.subscribe();
  posted.add_waker(waker);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (scope.events.count(label) < count && std::chrono::steady_clock::now() < give_up) {
    co_await base::wait_notified(waker, give_up);
  }
}

}  // namespace quorvan::v1_client_service::testing_support
