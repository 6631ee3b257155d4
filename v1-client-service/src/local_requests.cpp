#include "v1_client_service/local_requests.hpp"

#include <list>
#include <string>
#include <thread>
#include <variant>

#include "api_types/gen2_diagnostics.hpp"
#include "base/json/record.hpp"
#include "v1_client_service/acknowledgement_assembly.hpp"
#include "v1_gen2_control/request_pipe.hpp"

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

void handle_local_connection(platform::NamedPipeServer pipe, RequestChannel::Sender requests,
                             Bytes16 epoch, std::shared_ptr<ConnectionCounts> counts,
                             std::shared_ptr<const std::atomic<bool>> cancel) {
  const auto started = Clock::now();
  auto frame = gc::read_local_request_frame(pipe, started + kReadBudget);
  if (!frame.ok()) return;
  auto body = std::move(frame.value().body);
  auto parsed = at::read_v1_gen2_client_request_json(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!parsed.ok()) return;
  auto request = std::move(parsed).value();
  if (!check_local_request_shape(request.request).ok()) return;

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
    auto outcome = reply_receiver.wait_until(reply_deadline, cancel.get(), ack);
    if (outcome != ReplyReceiver::Outcome::value) return;
  } else {
    ack = plain_acknowledgement(request_id, echo, epoch, at::V1Gen2Refusal::request_refused);
  }
  finish_acknowledgement(*ack);
  auto encoded = at::encode_v1_gen2_acknowledgement_reply(ack->wire);
  if (!encoded.ok()) return;
  const auto& text = encoded.value();
  const auto write_deadline =
      credentials ? started + kCredentialsReplyBudget : Clock::now() + kWriteBudget;
  (void)gc::write_local_reply_frame(
      pipe,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size()),
      write_deadline);
}

namespace {

struct ConnectionTask {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

void serve_local_request_pipe(platform::NamedPipeServer first, StopFlag::Receiver stop,
                              RequestChannel::Sender requests, Bytes16 epoch,
                              PipeInstanceFactory next_instance) {
  using namespace std::chrono_literals;
  auto current = std::make_unique<platform::NamedPipeServer>(std::move(first));
  auto counts = std::make_shared<ConnectionCounts>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::list<ConnectionTask> connections;
  ListenerBackoff backoff;
  std::optional<Clock::time_point> retry_at;

  auto reap = [&] {
    bool any = false;
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = connections.erase(it);
        any = true;
      } else {
        ++it;
      }
    }
    return any;
  };

  while (true) {
    if (stop_seen(stop)) break;
    if (reap()) continue;
    if (retry_at) {
      auto now = Clock::now();
      if (now >= *retry_at) {
        retry_at.reset();
        backoff.paused();
        continue;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(*retry_at - now, 20ms));
      continue;
    }
    // Short waits for a client, so that the stop flag and ended tasks are seen promptly.
    auto connected = current->connect(Clock::now() + 20ms);
    if (!connected.ok() && connected.error() == platform::pipe_error::kSemTimeout) continue;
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
      if (connections.size() >= kMostConnections) {
        client.reset();  // dropped without a reply
        continue;
      }
      ConnectionTask task;
      auto done = task.done;
      task.thread = std::thread(
          [pipe = std::move(client), sender = requests, epoch, counts, cancel, done]() mutable {
            handle_local_connection(std::move(*pipe), std::move(sender), epoch, std::move(counts),
                                    std::move(cancel));
            done->store(true);
          });
      connections.push_back(std::move(task));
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
  current.reset();
  cancel->store(true);
  for (auto& task : connections) task.thread.join();
}

}  // namespace quorvan::v1_client_service
