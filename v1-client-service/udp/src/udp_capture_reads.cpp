#include "udp_capture_reads.hpp"

#include "v1_client_service/scope_blocking_step.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::string>> UdpCaptureReads::pass(Handler handle) {
  using Clock = std::chrono::steady_clock;
  captures_ = 0;
  for (std::size_t handled = 0; handled < kCapturesPerPass; ++handled) {
    if (kept_back_) {
      ++captures_;
      auto released = std::move(*kept_back_);
      kept_back_.reset();
      auto handling = handle(std::move(released.first), std::move(released.second), false);
      co_await std::move(handling);
      continue;
    }
    const auto now = Clock::now();
    if (retry_at_ && now < *retry_at_) break;
    retry_at_.reset();
    auto source = in_.source;
    std::function<base::Result<std::optional<UdpCaptureRead>, ServiceError>()> step = [source] {
      return source->read_capture();
    };
    auto task = await_blocking_step(in_.blocking, std::move(step), in_.scope, in_.account_stop);
    auto waited = co_await std::move(task);
    if (!scope_live(*in_.scope)) co_return std::string(kUdpScopeEndedDuringCapture);
    if (!waited) co_return waited.error().display();
    auto& read = *waited;
    if (!read) {
      const ServiceError& failure = read.error();
      auto retry = gate_capture_read(retry_state_, Clock::now(), &failure);
      if (!retry) co_return failure.display();
      retry_at_ = *retry;
      break;
    }
    (void)gate_capture_read(retry_state_, Clock::now(), nullptr);
    if (!*read) break;  // the driver has nothing more
    ++captures_;
    UdpCaptureRead datagram = std::move(**read);
    auto accepted =
        accept_native_udp_capture(*in_.capture_scope, std::move(datagram.datagram), Clock::now());
    if (!accepted) continue;
    if (!accepted->has_value()) {
      // Counted for the self-stop report, never posted as an event.
      count_scope_journal_only(*in_.scope, "capture_unusable_drop", 1);
      continue;
    }
    auto handling = handle(std::move(**accepted), std::move(datagram.payload), true);
    co_await std::move(handling);
  }
  co_return std::nullopt;
}

}  // namespace quorvan::v1_client_service
