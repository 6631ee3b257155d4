#include "v1_client_service/host.hpp"

#include <algorithm>
#include <string>

#include "base/async_wait.hpp"

#include "acknowledgement_assembly.hpp"
#include "platform/model/event_log.hpp"
#include "platform/files/machine_root.hpp"
#include "v1_client_service/service_event_log.hpp"
#include "v1_client_service/service_kinds.hpp"

namespace quorvan::v1_client_service {

namespace at = api_types;

// ---- Request handling -----------------------------------------------------------------------

namespace {

void answer(PrincipalRequest& request, const Bytes16& epoch,
            std::optional<at::V1Gen2Refusal> refusal) {
  request.reply.send(plain_acknowledgement(request.request.request_id,
                                           revision_echo(request.request.request), epoch, refusal));
}

void park_or_refuse(HostRecord& host, const AccountRouteKey& key, PrincipalRequest request) {
  if (host.deferred_requests.size() < kMostDeferredRequests) {
    host.deferred_requests.emplace_back(key, std::move(request));
  } else {
    refuse_principal_request(std::move(request), host.service_epoch);
  }
}

void capacity_procedure(HostRecord& host, const AccountRouteKey& key, PrincipalRequest request) {
  if (host.retiring_principal) {
    auto row = host.principals.find(*host.retiring_principal);
    if (row != host.principals.end() && row->second.entry->retire.borrow()) {
      park_or_refuse(host, key, std::move(request));
      return;
    }
    host.retiring_principal.reset();
  }
  PrincipalRow* victim = nullptr;
  const AccountRouteKey* victim_key = nullptr;
  std::uint64_t victim_use = 0;
  for (auto& [row_key, row] : host.principals) {
    if (!row.entry->idle.load() || row.commands.closed()) continue;
    // A status request answered beside the host is a use as much as one the host saw.
    const auto use = std::max(row.last_use, host.directory->status_use(row_key));
    if (!victim || use < victim_use) {
      victim = &row;
      victim_key = &row_key;
      victim_use = use;
    }
  }
  if (!victim) {
    refuse_principal_request(std::move(request), host.service_epoch);
    return;
  }
  victim->entry->retire.send(true);
  host.retiring_principal = *victim_key;
  park_or_refuse(host, key, std::move(request));
}

}  // namespace

void handle_principal_request(HostRecord& host, PrincipalRequest request) {
  const auto& command = request.request.request;
  if (auto envelope = check_request_envelope(request.request, host.service_epoch); !envelope) {
    log_refused_request(request.request.request_id, command, envelope.error().message);
    refuse_principal_request(std::move(request), host.service_epoch);
    return;
  }
  auto* credentials = std::get_if<at::V1Gen2CredentialsRequest>(&command.value);
  const auto key = account_route_key(request.caller);
  auto row = host.principals.find(key);
  if (row == host.principals.end()) {
    if (credentials && credentials->refresh) {
      answer(request, host.service_epoch, at::V1Gen2Refusal::no_session);
      return;
    }
    if (auto* selection = std::get_if<at::V1Gen2Selection>(&command.value)) {
      answer(
          request, host.service_epoch,
          selection->games.empty() ? std::nullopt : std::optional(at::V1Gen2Refusal::no_session));
      return;
    }
    if (std::holds_alternative<at::V1Gen2Direct>(command.value) ||
        std::holds_alternative<at::V1Gen2StatusRequest>(command.value)) {
      answer(request, host.service_epoch, at::V1Gen2Refusal::no_session);
      return;
    }
    if (std::holds_alternative<at::V1Gen2DiagnosticRequest>(command.value)) {
      answer(request, host.service_epoch, at::V1Gen2Refusal::request_refused);
      return;
    }
  } else if (std::holds_alternative<at::V1Gen2StatusRequest>(command.value)) {
    row->second.last_use = host.directory->next_use();
    host.status_tasks.spawn(
        answer_status_request(std::move(request), row->second.entry, host.service_epoch));
    return;
  }

  bool created = false;
  std::optional<CommandQueue::Receiver> receiver;
  if (row == host.principals.end()) {
    if (host.principals.size() >= kMostPrincipals) {
      capacity_procedure(host, key, std::move(request));
      return;
    }
    auto entry = std::make_shared<PrincipalEntry>();
    auto [sender, queue] = CommandQueue::make(kCommandQueueCapacity, entry->waker);
    receiver.emplace(std::move(queue));
    host.directory->list(key, entry);
    row = host.principals
              .emplace(key, PrincipalRow{std::move(sender), std::move(entry),
                                         host.directory->next_use()})
              .first;
    created = true;
  }
  row->second.entry->session_id.exchange(request.caller.session_id);
  if (created) {
    auto entry = row->second.entry;
    auto start = host.start_actor;
    auto body = start(key, std::move(*receiver), entry);
    std::uint64_t id = 0;
    // Beside the connection that asked (a lane): its status rounds then go to a thread that is
    // awake with its own connections rather than waking one of the host's workers for each, which
    // cost a fifth of the service's CPU per answer with eight principals on four lanes. A lane's
    // connections then wait behind its actors' work, so a principal's connections hold their
    // slots longer and more of a crowd beyond them is refused; still more are answered in all.
    // Without a place, on the host's workers.
    if (request.arrived_on) {
      id = host.actors.spawn_on(request.arrived_on, std::move(body));
    } else {
      id = host.actors.spawn(std::move(body));
    }
    host.actor_keys.emplace(id, key);
  }
  row->second.last_use = host.directory->next_use();
  switch (row->second.commands.try_send(request)) {
    case SendOutcome::accepted:
      return;
    case SendOutcome::full:
      refuse_principal_request(std::move(request), host.service_epoch);
      return;
    case SendOutcome::closed:
      park_or_refuse(host, key, std::move(request));
      return;
  }
}

void handle_request_input(HostRecord& host, ActorEnd end) {
  auto found = host.actor_keys.find(end.task_id);
  if (found == host.actor_keys.end()) return;
  const auto key = found->second;
  host.actor_keys.erase(found);
  std::vector<PrincipalRequest> requests;
  if (auto* normal = std::get_if<0>(&end.outcome); normal && *normal) {
    requests = std::move(**normal);
  }
  host.principals.erase(key);
  host.directory->unlist(key);
  if (host.retiring_principal == key) host.retiring_principal.reset();
  auto deferred = std::move(host.deferred_requests);
  host.deferred_requests.clear();
  for (auto& [k, r] : deferred) requests.push_back(std::move(r));
  for (auto& r : requests) handle_principal_request(host, std::move(r));
}

void forget_principals(HostRecord& host) {
  host.principals.clear();
  host.directory->clear();
}

std::size_t notify_principals_of_system_event(HostRecord& host, std::uint8_t kind,
                                              std::uint32_t session_id) {
  std::size_t raised = 0;
  if (kind == 0) {
    for (auto& [key, row] : host.principals) {
      row.entry->resumed.raise();
      ++raised;
    }
    return raised;
  }
  if (session_id == kNoSessionId) return 0;
  for (auto& [key, row] : host.principals) {
    if (row.entry->session_id.load() == session_id) {
      row.entry->logged_off.raise();
      ++raised;
    }
  }
  return raised;
}

void run_host_periodic_step(HostRecord& host, Clock::time_point now) {
  auto parked = std::move(host.deferred_requests);
  host.deferred_requests.clear();
  for (auto& [key, request] : parked) {
    if (!request.reply.receiver_closed() && now < request.deadline) {
      host.deferred_requests.emplace_back(key, std::move(request));
    } else {
      refuse_principal_request(std::move(request), host.service_epoch);
    }
  }
  if (!host.retiring_principal) return;
  auto row = host.principals.find(*host.retiring_principal);
  if (row != host.principals.end() && row->second.entry->retire.borrow()) return;
  host.retiring_principal.reset();
  auto again = std::move(host.deferred_requests);
  host.deferred_requests.clear();
  for (auto& [key, request] : again) handle_principal_request(host, std::move(request));
}

std::optional<ServiceError> log_native_epoch_poisoned(bool stopped) {
  if (!stopped) return std::nullopt;
  (void)write_service_event_log(
      platform::event_type::kWarning, event_id::kServiceWarning,
      "Gen2 native epoch poisoned; retiring it pid=" + std::to_string(platform::current_process_id()));
  return ServiceError::of(EpochPoisoned{});
}

// ---- Status task ----------------------------------------------------------------------------

boost::asio::awaitable<StatusAnswered> answer_status_request(PrincipalRequest request,
                                                             std::shared_ptr<PrincipalEntry> entry,
                                                             Bytes16 epoch) {
  auto* status = std::get_if<at::V1Gen2StatusRequest>(&request.request.request.value);
  if (!status) co_return StatusAnswered{};
  auto ack = co_await read_principal_status(std::move(entry), request.request.request_id,
                                            status->selection_revision, request.deadline, epoch);
  request.reply.send(std::move(ack));
  co_return StatusAnswered{};
}

}  // namespace quorvan::v1_client_service
