#include "queued_request_run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "v1_client_service/host_flag_waits.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

QueuedRequestResult refused(const char* text) {
  return base::fail(ServiceError::message(text));
}

asio::awaitable<QueuedRequestResult> process_before(Clock::time_point deadline,
                                                    QueuedRequestProcessing process) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto sleep = timer.async_wait(asio::use_awaitable);
  auto running = process();
  // The sleep is listed first: a deadline reached as the processing ends still wins.
  auto raced = co_await (std::move(sleep) || std::move(running));
  if (raced.index() == 0) co_return refused("credential handoff deadline");
  co_return std::move(std::get<1>(raced));
}

asio::awaitable<QueuedRequestResult> run_command(const PrincipalRequest& request,
                                                 QueuedRequestProcessing process) {
  const bool credentials =
      std::holds_alternative<api_types::V1Gen2CredentialsRequest>(request.request.request.value);
  const bool gone = request.reply.receiver_closed();
  const bool late = !(Clock::now() < request.deadline);
  if (credentials) {
    if (gone) co_return refused("credential requester disconnected");
    if (late) co_return refused("credential handoff deadline");
    co_return co_await process_before(request.deadline, std::move(process));
  }
  if (gone || late) co_return refused("requester abandoned queued request");
  co_return co_await process();
}

asio::awaitable<void> stop_raised(StopFlag::Receiver stop) {
  co_await wait_for_stop_flag(stop);
}

}  // namespace

asio::awaitable<QueuedRequestOutcome> run_queued_principal_request(
    const PrincipalRequest& request, StopFlag::Receiver stop, QueuedRequestProcessing process) {
  if (stop_seen(stop)) co_return QueuedRequestStopped{};
  auto stopped = stop_raised(stop);
  auto running = run_command(request, std::move(process));
  auto raced = co_await (std::move(stopped) || std::move(running));
  if (raced.index() == 0) co_return QueuedRequestStopped{};
  co_return std::move(std::get<1>(raced));
}

}  // namespace quorvan::v1_client_service
