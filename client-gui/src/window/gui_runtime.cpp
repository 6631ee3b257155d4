#include "client_gui/window/gui_runtime.hpp"

#include <boost/asio/this_coro.hpp>

namespace quorvan::client_gui {
namespace asio = boost::asio;

bool AbortHandle::finished() const { return state_->finished.load(); }

void AbortHandle::abort() const {
  // The signal belongs to the task's strand: it is raised there, never beside a resumption.
  if (!state_->strand) return;
  asio::post(*state_->strand, [state = state_] {
    if (!state->finished) state->signal.emit(asio::cancellation_type::terminal);
  });
}

base::Result<std::unique_ptr<GuiRuntime>> GuiRuntime::start() {
  auto runtime = base::Runtime::build();
  if (!runtime) return base::fail(runtime.error());
  return std::unique_ptr<GuiRuntime>(new GuiRuntime(std::move(runtime).value()));
}

GuiRuntime::~GuiRuntime() {
  if (!background_shutdown_) {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, kShutdownGrace, [&] { return running_ == 0; });
  }
  // What is still running is dropped where it waits, and blocking jobs not yet started with it.
  runtime_->shut_down(std::chrono::milliseconds(0));
  for (auto& weak : states_) {
    // The spawn's cancellation handler holds the strand too.
    if (auto state = weak.lock()) {
      state->signal.slot().clear();
      state->strand.reset();
    }
  }
}

AbortHandle GuiRuntime::spawn(asio::awaitable<void> task) {
  auto state =
      std::make_shared<AbortHandle::State>(asio::make_strand(runtime_->io().get_executor()));
  std::erase_if(states_, [](const auto& weak) { return weak.expired(); });
  states_.push_back(state);
  {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  asio::co_spawn(*state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [this, state](std::exception_ptr) {
                                                state->finished = true;
                                                task_ended();
                                              }));
  return AbortHandle(state);
}

void GuiRuntime::task_ended() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  ended_.notify_all();
}

std::size_t GuiRuntime::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace quorvan::client_gui
