#include "v1_client_service/v1_development_runs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <future>

#include "base/async_wait.hpp"
#include "base/run_blocking.hpp"
#include "base/task_group.hpp"
#include "base/try.hpp"
#include "local_command_server.hpp"
#include "platform/io_error.hpp"
#include "v1_client_service/location_index.hpp"
#include "v1_command_processing.hpp"
#include "v1_game_watch.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

ServiceError system_failure(const boost::system::error_code& error) {
  return ServiceError::of(platform::IoError::from_errno(error.value()));
}

// Runs `job` on the blocking pool and resumes when it has ended; false when the pool would not
// take it or dropped it unrun.
asio::awaitable<bool> on_blocking_worker(base::Runtime& runtime, std::function<void()> job) {
  auto running = base::run_blocking(runtime.blocking(), std::move(job));
  const auto ran = co_await std::move(running);
  co_return ran.has_value();
}

asio::awaitable<void> stop_on_message(base::StopFlag::Receiver message,
                                      std::shared_ptr<LocalCommandServer> server) {
  co_await base::until_stopped(std::move(message));
  server->stop();
}

asio::awaitable<base::Result<void, ServiceError>> run_body(base::Runtime& runtime,
                                                           ServerStrand strand,
                                                           std::shared_ptr<V1StopMessage> shutdown,
                                                           const V1RunContext& context) {
  // The load only warms the process-wide index; its readers take their own copies later.
  bool loaded = co_await on_blocking_worker(runtime, [] { (void)embedded_location_index(); });
  if (!loaded) {
    co_return base::fail(ServiceError::message("blocking worker unavailable")
                             .context("load destination location data"));
  }

  auto token = load_ipc_token(context.environment);
  if (!token.ok()) co_return base::fail(token.error());
  if (token->size() < kShortestIpcToken) co_return base::fail(ServiceError::message(kIpcTokenTooShort));

  auto state = create_v1_service_state(std::move(token.value()));
  state->route_runtime = v1_route_runtime_of(runtime);

  tcp::acceptor acceptor(strand);
  boost::system::error_code error;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), kLocalCommandPort);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return base::fail(system_failure(error));

  auto server = std::make_shared<LocalCommandServer>(strand, std::move(acceptor), state,
                                                     context.identity);
  // The stop message is awaited on the server's strand for as long as it serves.
  base::TaskGroup stopping;
  stopping.spawn(strand, stop_on_message(shutdown->subscribe(), server));
  // The games-watch refresher lives exactly as long as the serving: started once the listener
  // is bound, cancelled and awaited when serving ends (a failed serving included, so no task of
  // this run outlives it).
  base::TaskGroup watch;
  watch.spawn(strand, refresh_v1_game_watch(state, state->route_runtime->blocking));
  if (context.listening) context.listening();
  auto served = co_await server->serve();
  stopping.cancel_all();
  watch.cancel_all();
  co_await stopping.wait_empty();
  co_await watch.wait_empty();
  if (served.ok()) {
    if (auto ended = stop_route_task(*state, "service_shutdown")) {
      co_await end_stopped_route(*state, std::move(*ended));
    }
  }
  // A route that did not end within its teardown limit, or that a failed serving left, is
  // cancelled: no route task outlives the run.
  state->route_runtime->routes->cancel_all();
  co_await state->route_runtime->routes->wait_empty();
  co_return served;
}

base::Result<void, ServiceError> run_blocking(base::Runtime& runtime,
                                              std::shared_ptr<V1StopMessage> shutdown,
                                              const V1RunContext& context) {
  auto strand = asio::make_strand(runtime.io());
  std::promise<base::Result<void, ServiceError>> done;
  auto result = done.get_future();
  asio::co_spawn(strand, run_body(runtime, strand, shutdown, context),
                 [&done](std::exception_ptr failure, base::Result<void, ServiceError> value) {
                   if (failure) value = base::fail(ServiceError::message("development run failed"));
                   done.set_value(std::move(value));
                 });
  return result.get();
}

}  // namespace

base::Result<void, ServiceError> run_v1_dev_service(base::Runtime& runtime,
                                                    std::shared_ptr<V1StopMessage> shutdown,
                                                    const V1RunContext& context) {
  return run_blocking(runtime, std::move(shutdown), context);
}

base::Result<void, ServiceError> run_v1_console_service(base::Runtime& runtime,
                                                        const V1RunContext& context) {
  auto shutdown = std::make_shared<V1StopMessage>();
  asio::signal_set interrupt(runtime.io(), SIGINT);
  interrupt.async_wait([shutdown](const boost::system::error_code& error, int) {
    if (!error) shutdown->send();
  });
  auto result = run_blocking(runtime, shutdown, context);
  boost::system::error_code ignored;
  interrupt.cancel(ignored);
  return result;
}

}  // namespace quorvan::v1_client_service
