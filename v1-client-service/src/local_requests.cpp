#include "v1_client_service/local_requests.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <variant>

#include "api_types/gen2_diagnostics.hpp"
#include "base/async_wait.hpp"
#include "base/json/record.hpp"
#include "base/task_set.hpp"
#include "platform/async_named_pipe.hpp"
#include "v1_client_service/acknowledgement_assembly.hpp"
#include "v1_gen2_control/request_pipe.hpp"
#include "v1_gen2_control/request_pipe_io.hpp"

namespace quorvan::v1_client_service {

namespace at = api_types;
namespace gc = v1_gen2_control;

namespace {

bool all_zero(std::span<const std::uint8_t> bytes) {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

base::Result<void, ServiceError> refuse(const char* text) {
  return base::fail(ServiceError::message(text));
}

}  // namespace

base::Result<void, ServiceError> check_local_request_shape(const at::V1Gen2ClientCommand& command) {
  if (auto* c = std::get_if<at::V1Gen2CredentialsRequest>(&command.value)) {
    if (c->assertion.size() > kMostAssertionBytes || c->bearer.empty() ||
        c->bearer.size() > kMostBearerBytes) {
      return refuse("local credential shape");
    }
  } else if (auto* s = std::get_if<at::V1Gen2Selection>(&command.value)) {
    if (base::json::json_size(*s) > kMostSelectionBytes) {
      return refuse("local selection shape");
    }
  } else if (auto* d = std::get_if<at::V1Gen2Direct>(&command.value)) {
    if (all_zero(d->application) || d->selection_revision == 0 || d->selection_generation == 0 ||
        d->intent_revision == 0) {
      return refuse("local Direct shape");
    }
  } else if (auto* g = std::get_if<at::V1Gen2DiagnosticRequest>(&command.value)) {
    if (!at::is_valid_gen2_diagnostic_request(*g)) return refuse("local diagnostic shape");
  }
  return {};
}

boost::asio::awaitable<void> handle_local_connection(platform::NamedPipeServer pipe,
                                                     RequestChannel::Sender requests, Bytes16 epoch,
                                                     std::shared_ptr<ConnectionCounts> counts) {
  const auto started = Clock::now();
  auto frame = co_await gc::read_local_request_frame(pipe, started + kReadBudget);
  if (!frame.ok()) co_return;
  auto body = std::move(frame.value().body);
  auto parsed = at::read_v1_gen2_client_request_json(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!parsed.ok()) co_return;
  auto request = std::move(parsed).value();
  if (!check_local_request_shape(request.request).ok()) co_return;

  const bool credentials =
      std::holds_alternative<at::V1Gen2CredentialsRequest>(request.request.value);
  const auto echo = revision_echo(request.request);
  const auto request_id = request.request_id;
  const auto shaped = Clock::now();
  const auto host_deadline = credentials ? started + kCredentialsHostBudget : shaped + kHostBudget;
  const auto reply_deadline = credentials ? started + kCredentialsReplyBudget : host_deadline;

  const auto key = account_route_key(frame.value().principal);
  auto slot = acquire_principal_connection_slot(counts, key);
  auto [reply_sender, reply_receiver] = OneShot<HostAcknowledgement>::make();

  std::optional<HostAcknowledgement> ack;
  bool queued = false;
  if (slot && !(credentials && Clock::now() >= started + kCredentialsHostBudget)) {
    PrincipalRequest message{std::move(frame.value().principal), std::move(request),
                             std::move(reply_sender), host_deadline};
    queued = requests.try_send(message) == SendOutcome::accepted;
  }
  if (queued) {
    auto waker = std::make_shared<Waker>();
    reply_receiver.notify(waker);
    while (true) {
      auto outcome = reply_receiver.try_take(ack);
      if (outcome == ReplyReceiver::Outcome::value) break;
      if (outcome == ReplyReceiver::Outcome::closed || Clock::now() >= reply_deadline) co_return;
      co_await base::wait_notified(waker, reply_deadline);
    }
  } else {
    ack = plain_acknowledgement(request_id, echo, epoch, at::V1Gen2Refusal::request_refused);
  }
  finish_acknowledgement(*ack);
  auto encoded = at::encode_v1_gen2_acknowledgement_reply(ack->wire);
  if (!encoded.ok()) co_return;
  const auto& text = encoded.value();
  const auto write_deadline =
      credentials ? started + kCredentialsReplyBudget : Clock::now() + kWriteBudget;
  (void)co_await gc::write_local_reply_frame(
      pipe,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size()),
      write_deadline);
}

namespace {

// A connection task's value: none (its end is all the listener looks at).
struct ConnectionEnd {};

boost::asio::awaitable<ConnectionEnd> connection_task(platform::NamedPipeServer pipe,
                                                      RequestChannel::Sender sender, Bytes16 epoch,
                                                      std::shared_ptr<ConnectionCounts> counts) {
  co_await handle_local_connection(std::move(pipe), std::move(sender), epoch, std::move(counts));
  co_return ConnectionEnd{};
}

}  // namespace

boost::asio::awaitable<void> serve_local_request_pipe(platform::NamedPipeServer first,
                                                      StopFlag::Receiver stop,
                                                      RequestChannel::Sender requests,
                                                      Bytes16 epoch,
                                                      PipeInstanceFactory next_instance) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto waker = std::make_shared<Waker>();
  stop.add_waker(waker);
  auto current = std::make_unique<platform::NamedPipeServer>(std::move(first));
  auto counts = std::make_shared<ConnectionCounts>();
  // An ended connection wakes the listener, which takes its end before it waits again, so that
  // the count of running connections stays exact.
  base::TaskSet<ConnectionEnd> connections(executor, waker);
  platform::PipeArrivals arrivals(executor, *current, waker);
  ListenerBackoff backoff;
  std::optional<Clock::time_point> retry_at;

  // A cancellation of this task (the host gave up waiting for it) ends the loop like the stop
  // flag: the connection tasks are still cancelled and awaited below.
  try {
    while (true) {
      if (stop_seen(stop)) break;
      if (!connections.empty() && connections.take_finished()) continue;
      if (retry_at) {
        if (Clock::now() >= *retry_at) {
          retry_at.reset();
          backoff.paused();
          continue;
        }
        co_await base::wait_notified(waker, *retry_at);
        continue;
      }
      // Every client whose open has arrived is taken in one pass; the listener waits only when
      // none is ready, on one waker for clients, ended connections and the stop flag alike.
      auto connected = arrivals.try_connect(*current);
      if (connected.ok() && !connected.value()) {
        co_await arrivals.wait();
        continue;
      }
      if (connected.ok() || connected.error() == platform::pipe_error::kPipeConnected) {
        auto fresh = next_instance();
        if (!fresh.ok()) {
          current->disconnect();
          retry_at = Clock::now() + backoff.current();
          continue;
        }
        auto client = std::move(current);
        current = std::make_unique<platform::NamedPipeServer>(std::move(fresh).value());
        backoff.reset();
        while (!connections.empty() && connections.take_finished()) {
        }
        if (connections.size() >= kMostConnections) {
          client.reset();  // dropped without a reply
        } else {
          connections.spawn(connection_task(std::move(*client), requests, epoch, counts));
        }
        // The next client is taken after what this worker already has queued (the connections
        // just started, the host's answers): a backlog of clients is served in turn with the
        // work that ends connections, not ahead of all of it, or every client beyond the
        // sixteenth would be connected and dropped over and over.
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        continue;
      }
      // The wait for a client failed.
      auto fresh = next_instance();
      if (fresh.ok()) {
        current = std::make_unique<platform::NamedPipeServer>(std::move(fresh).value());
      } else {
        current->disconnect();
      }
      retry_at = Clock::now() + backoff.current();
    }
  } catch (const boost::system::system_error&) {
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  current.reset();
  connections.cancel_all();
  while (!connections.empty()) {
    if (connections.take_finished()) continue;
    co_await base::wait_notified(waker, Clock::time_point::max());
  }
}

}  // namespace quorvan::v1_client_service
