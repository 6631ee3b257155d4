#pragma once

// The process's one client context behind an asynchronous lock: one holder at a time, and a
// task waiting for it never blocks a thread. Each task that needs the backend or the route
// service holds a reference and takes the lock for the whole of each operation.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "client_core/settings/client_context.hpp"

namespace quorvan::client_gui {

class SharedContext {
 public:
  // The lock's own executor outlives every runtime: a waiter resumes on its own executor.
  explicit SharedContext(client_core::ClientContext context)
      : slot_(boost::asio::system_executor{}, 1), context_(std::move(context)) {}

  class Lock {
   public:
    explicit Lock(SharedContext* owner) : owner_(owner) {}
    Lock(Lock&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr) owner_->slot_.try_receive([](boost::system::error_code) {});
    }
    client_core::ClientContext& operator*() const { return owner_->context_; }
    client_core::ClientContext* operator->() const { return &owner_->context_; }

   private:
    SharedContext* owner_;
  };

  // Waits for the lock; a cancelled wait ends the awaiting task with its cancellation.
  boost::asio::awaitable<Lock> lock() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Lock(this);
  }
  // Only before any task runs (the creator reads what it needs first).
  client_core::ClientContext& unlocked() { return context_; }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
  client_core::ClientContext context_;
};

using SharedContextHandle = std::shared_ptr<SharedContext>;

}  // namespace quorvan::client_gui
