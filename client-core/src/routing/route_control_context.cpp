#include "client_core/routing/route_control_context.hpp"

#include <algorithm>
#include <deque>

#include "client_core/routing/connection_intent_order.hpp"
#include "client_core/error_kinds.hpp"
#include "platform/security/crypto.hpp"

namespace quorvan::client_core {

namespace {

std::mutex g_refused_lock;
std::deque<RefusedCredential> g_refused;
std::atomic<std::uint64_t> g_refused_sequence{0};

std::array<std::uint8_t, 16> token_digest(std::string_view access_token) {
  const auto digest = platform::sha256(access_token);
  std::array<std::uint8_t, 16> head{};
  std::copy_n(digest.begin(), head.size(), head.begin());
  return head;
}

}  // namespace

std::array<std::uint8_t, 16> remember_refused_credential(const ApiSession& session) {
  RefusedCredential entry;
  entry.identity = session.identity;
  entry.token_digest = token_digest(session.access_token);
  entry.sequence = g_refused_sequence.fetch_add(1) + 1;
  std::lock_guard lock(g_refused_lock);
  if (g_refused.size() == kRefusedCredentialLimit) g_refused.pop_front();
  g_refused.push_back(entry);
  return entry.token_digest;
}

std::vector<RefusedCredential> refused_credentials() {
  std::lock_guard lock(g_refused_lock);
  return {g_refused.begin(), g_refused.end()};
}

bool is_refused_credential(const ApiSession& session) {
  const auto digest = token_digest(session.access_token);
  std::lock_guard lock(g_refused_lock);
  return std::any_of(g_refused.begin(), g_refused.end(), [&](const RefusedCredential& entry) {
    return entry.identity == session.identity && entry.token_digest == digest;
  });
}

RouteControlContext new_route_control_context(
    std::string api_base_url, std::string local_service_base_url, std::string local_api_token,
    std::shared_ptr<const backend_client::Client> http_client,
    std::shared_ptr<route_rules::NetworkMapStore> network_map_store) {
  RouteControlContext context;
  context.api_base_url_ = std::move(api_base_url);
  context.local_service_base_url_ = std::move(local_service_base_url);
  context.local_api_token_ = std::move(local_api_token);
  context.http_client_ = std::move(http_client);
  context.cells_ = std::make_shared<RouteControlContext::Cells>();
  context.cells_->network_map_store = std::move(network_map_store);
  return context;
}

RouteControlContext clone_route_control_context(const RouteControlContext& context) {
  return context;
}

std::uint64_t current_route_generation(const RouteControlContext& context) {
  return context.cells().route_generation.load();
}

std::optional<ApiSession> snapshot_api_session(const RouteControlContext& context) {
  std::shared_lock lock(context.cells().session_lock);
  return context.cells().api_session;
}

void clear_route_client_state(const RouteControlContext& context) {
  auto& cells = context.cells();
  {
    std::lock_guard record(cells.route_record_slot);
    // From here every request scheduled under the old generation drops its work.
    cells.route_generation.fetch_add(1);
    cells.route_record.reset();
    std::lock_guard state(cells.route_state_slot);
    cells.route_state.reset();
    platform::secure_wipe(cells.route_state_buffer);
    cells.route_state_buffer.clear();
    cells.route_state_counters = {};
  }
  {
    std::lock_guard lock(cells.tasks_lock);
    for (auto& task : cells.request_tasks) task->abort();
    cells.request_tasks.clear();
  }
  {
    std::lock_guard lock(cells.pending_group_slot);
    cells.pending_group.reset();
  }
  {
    std::lock_guard lock(cells.keys_lock);
    cells.in_flight_request_keys.clear();
  }
  std::shared_ptr<RouteTaskHandle> task;
  {
    std::lock_guard lock(cells.task_slot);
    task = std::move(cells.task);
  }
  if (task) task->abort();
}

void store_api_session(const RouteControlContext& context, std::optional<ApiSession> session) {
  if (!session) clear_route_client_state(context);
  std::unique_lock lock(context.cells().session_lock);
  context.cells().api_session = std::move(session);
}

void set_api_session(const RouteControlContext& context, std::optional<std::string> access_token) {
  if (!access_token) return store_api_session(context, std::nullopt);
  ApiSession session;
  session.credential_kind = 0;
  session.access_token = std::move(*access_token);
  store_api_session(context, std::move(session));
}

void set_api_session(const RouteControlContext& context, std::string access_token,
                     CredentialId credential) {
  ApiSession session;
  session.credential_kind = 0;
  session.access_token = std::move(access_token);
  session.credential = credential;
  store_api_session(context, std::move(session));
}

base::Status check_request_session(const RouteControlContext& context, const ApiSession& captured) {
  const auto current = snapshot_api_session(context);
  const std::string ended = CredentialRetired{}.display();
  if (!current) return base::fail(ended);
  if (current->credential_kind == 0) {
    if (captured.credential_kind != 0 || current->access_token != captured.access_token) {
      return base::fail(ended);
    }
    return {};
  }
  // A device credential stays usable across renewals of its token while its identity does not
  // fall behind the current one; one the control plane refused is never sent again.
  if (captured.credential_kind != current->credential_kind) return base::fail(ended);
  if (is_refused_credential(captured)) return base::fail(std::string(kCredentialAlreadyRefused));
  if (captured.identity < current->identity) return base::fail(ended);
  return {};
}

void track_route_task(const RouteControlContext& context, std::shared_ptr<RouteTaskHandle> task) {
  auto& cells = context.cells();
  std::lock_guard lock(cells.tasks_lock);
  std::erase_if(cells.request_tasks, [](const auto& held) { return held->finished(); });
  cells.request_tasks.push_back(std::move(task));
}

void release_route_tasks(const RouteControlContext& context) {
  auto& cells = context.cells();
  std::lock_guard lock(cells.tasks_lock);
  for (auto& task : cells.request_tasks) task->abort();
  cells.request_tasks.clear();
}

base::Result<std::uint64_t> publish_connection_intent_order(const RouteControlContext& context) {
  auto& cells = context.cells();
  std::lock_guard lock(cells.intent_lock);
  auto order = next_connection_intent_order();
  cells.connection_intent_order.store(order ? static_cast<std::uint64_t>(*order) : 0);
  {
    std::lock_guard signal(cells.signal_lock);
    ++cells.intent_version;
  }
  cells.intent_signal.notify_all();
  if (!order) return base::fail(order.error());
  return static_cast<std::uint64_t>(*order);
}

bool is_current_connection_intent(const RouteControlContext& context, std::uint64_t order) {
  return context.cells().connection_intent_order.load() == order;
}

std::uint64_t wait_connection_intent_signal(const RouteControlContext& context,
                                            std::uint64_t version,
                                            std::chrono::milliseconds timeout) {
  auto& cells = context.cells();
  std::unique_lock lock(cells.signal_lock);
  cells.intent_signal.wait_for(lock, timeout, [&] { return cells.intent_version != version; });
  return cells.intent_version;
}

}  // namespace quorvan::client_core
