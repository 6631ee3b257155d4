#pragma once

// The window's tasks on the program's one runtime (`base::Runtime`: a worker per logical
// processor and its pool for blocking calls). Every network, pipe and file task of the window
// runs here and reports to the window thread only through the application's message channel. A
// task started tracked hands back an abort handle; aborting cancels it at its next wait.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/blocking_spawner.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace quorvan::client_gui {

// One task's end and its cancellation, shared by the task and whoever holds the handle.
class AbortHandle {
 public:
  struct State {
    boost::asio::cancellation_signal signal;  // touched on the strand only
    std::atomic<bool> finished{false};
    // Let go by the runtime's end: a handle may outlive the runtime, its strand may not.
    std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> strand;
    explicit State(boost::asio::strand<boost::asio::io_context::executor_type> s)
        : strand(std::move(s)) {}
  };
  explicit AbortHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool finished() const;
  // Asks the task to end at its next wait; a finished task, or one whose runtime has ended, is
  // left alone. The window thread's only, as the runtime's end is.
  void abort() const;

 private:
  std::shared_ptr<State> state_;
};

class GuiRuntime {
 public:
  // Builds the runtime; fails as `base::Runtime::build` does.
  static base::Result<std::unique_ptr<GuiRuntime>> start();
  // Without the background mark: tasks get up to 3 s to finish, the rest are dropped. With it,
  // the runtime is let go at once.
  ~GuiRuntime();
  GuiRuntime(const GuiRuntime&) = delete;
  GuiRuntime& operator=(const GuiRuntime&) = delete;

  // Starts `task` on a strand of its own.
  AbortHandle spawn(boost::asio::awaitable<void> task);
  boost::asio::io_context::executor_type executor() { return runtime_->io().get_executor(); }
  base::BlockingSpawner blocking_pool() { return runtime_->blocking(); }

  void set_background_shutdown(bool on) { background_shutdown_ = on; }
  // Tasks started and not yet ended.
  std::size_t running() const;
  static constexpr std::chrono::seconds kShutdownGrace{3};

 private:
  explicit GuiRuntime(std::unique_ptr<base::Runtime> runtime) : runtime_(std::move(runtime)) {}
  void task_ended();

  std::unique_ptr<base::Runtime> runtime_;
  bool background_shutdown_ = false;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t running_ = 0;
  std::vector<std::weak_ptr<AbortHandle::State>> states_;  // the window thread's only
};

}  // namespace quorvan::client_gui
