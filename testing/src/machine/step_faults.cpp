#include "testing/machine/step_faults.hpp"

#include <cstdlib>
#include <utility>

#include "backend_client/transport.hpp"
#include "platform/ipc/pipe_fault.hpp"

namespace quorvan::testing {

namespace asio = boost::asio;
using backend_client::Transport;

namespace {

class FaultyTransport final : public Transport {
 public:
  FaultyTransport(std::unique_ptr<Transport> inner, StepFault fault, std::shared_ptr<StepLog> log)
      : inner_(std::move(inner)), fault_(fault), log_(std::move(log)) {}

  asio::awaitable<error_code> connect(const std::string& host, std::uint16_t port) override {
    if (hit(StepKind::connect)) co_return fault_.error;
    co_return co_await inner_->connect(host, port);
  }
  asio::awaitable<error_code> handshake(const std::string& host) override {
    if (hit(StepKind::handshake)) co_return fault_.error;
    co_return co_await inner_->handshake(host);
  }
  asio::awaitable<error_code> write_some(asio::const_buffer data, std::size_t& written) override {
    written = 0;
    if (hit(StepKind::write)) co_return fault_.error;
    co_return co_await inner_->write_some(data, written);
  }
  asio::awaitable<error_code> read_some(asio::mutable_buffer data, std::size_t& read) override {
    read = 0;
    if (hit(StepKind::read)) co_return fault_.error;
    co_return co_await inner_->read_some(data, read);
  }
  asio::awaitable<error_code> wait_deadline(time_point until) override {
    if (hit(StepKind::timer)) co_return fault_.error;
    co_return co_await inner_->wait_deadline(until);
  }
  void cancel_deadline() override { inner_->cancel_deadline(); }
  void close() override { inner_->close(); }

 private:
  bool hit(StepKind kind) {
    const std::size_t seen = ++log_->started[static_cast<std::size_t>(kind)];
    if (kind != fault_.kind || seen != fault_.nth) return false;
    log_->fault_met = true;
    return true;
  }

  std::unique_ptr<Transport> inner_;
  StepFault fault_;
  std::shared_ptr<StepLog> log_;
};

}  // namespace

backend_client::TransportWrap fail_step(StepFault fault, std::shared_ptr<StepLog> log) {
  return [fault, log](std::unique_ptr<Transport> inner) -> std::unique_ptr<Transport> {
    return std::make_unique<FaultyTransport>(std::move(inner), fault, log);
  };
}

namespace {

constexpr std::pair<StepKind, platform::PipeStep> kPipeStepKinds[] = {
    {StepKind::accept, platform::PipeStep::accept},
    {StepKind::read, platform::PipeStep::read},
    {StepKind::write, platform::PipeStep::write},
};

platform::PipeStep pipe_step(StepKind kind) {
  for (auto [step_kind, step] : kPipeStepKinds) {
    if (step_kind == kind) return step;
  }
  std::abort();  // a test asked for a step the pipe server does not take
}

}  // namespace

ArmedPipeFault::ArmedPipeFault(StepKind kind, std::size_t nth, std::uint32_t code) {
  platform::arm_pipe_fault(platform::PipeFault{pipe_step(kind), nth, code});
}

ArmedPipeFault::~ArmedPipeFault() { platform::arm_pipe_fault(std::nullopt); }

StepLog ArmedPipeFault::log() const {
  StepLog log;
  for (auto [kind, step] : kPipeStepKinds) {
    log.started[static_cast<std::size_t>(kind)] = platform::pipe_steps_taken(step);
  }
  log.fault_met = platform::pipe_fault_met();
  return log;
}

}  // namespace quorvan::testing
