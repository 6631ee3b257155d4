#include "client_gui/tasks/backend_requests.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "backend_client/async.hpp"
#include "base/async_wait.hpp"
#include "base/channel.hpp"
#include "base/run_blocking.hpp"
#include "client_core/settings/credentials.hpp"
#include "route_rules/network_map.hpp"

namespace quorvan::client_gui {

namespace asio = boost::asio;
namespace cc = client_core;
using backend_client::Request;
using backend_client::Response;

namespace {

template <class K>
ApiError error_of(K kind) {
  return ApiError{{cc::FailureLayer{std::move(kind)}}};
}
ApiError text_error(std::string text) { return error_of(std::move(text)); }

backend_client::Limits limits(std::chrono::nanoseconds deadline) {
  return {deadline, kApiReplyLimit};
}

void record_into(route_rules::BusyGate& gate, const ApiError& error) {
  if (const auto* busy = std::get_if<cc::RateLimited>(error.kind()))
    route_rules::record_busy_reply(gate, *busy);
}

std::string json_text(const base::json::ReadError& error) { return error.text(); }

// The refresh request running as its own task: its result waits here for whoever awaits it.
class RefreshTask final : public cc::PendingRefresh {
 public:
  struct State {
    std::mutex mutex;
    std::optional<ApiResult<api_types::LoginResponse>> outcome;
    std::shared_ptr<base::Waker> done = std::make_shared<base::Waker>();
  };

  RefreshTask() : state_(std::make_shared<State>()) {}
  void cancel() override { signal_.emit(asio::cancellation_type::terminal); }
  asio::cancellation_signal& signal() { return signal_; }
  const std::shared_ptr<State>& state() const { return state_; }
  bool finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcome.has_value();
  }

 private:
  asio::cancellation_signal signal_;
  std::shared_ptr<State> state_;
};

asio::awaitable<ApiResult<api_types::LoginResponse>> run_refresh_request(
    std::shared_ptr<const backend_client::Client> client, Request request,
    std::shared_ptr<route_rules::BusyGate> gate) {
  auto sent = co_await send_api_request(*client, std::move(request), limits(cc::kAccountRequestLimit),
                                        cc::AccountSignInSlot{});
  ApiResult<api_types::LoginResponse> outcome = [&]() -> ApiResult<api_types::LoginResponse> {
    if (!sent) return base::fail(std::move(sent.error()));
    auto login = api_types::read_login_response_json(sent->body);
    if (!login) return base::fail(text_error(json_text(login.error())));
    return std::move(*login);
  }();
  if (!outcome) record_into(*gate, outcome.error());
  co_return outcome;
}

std::string login_body(const cc::DeviceProof& proof, std::string email, std::string password) {
  std::string body;
  api_types::write_client_login_request({std::move(email), std::move(password), proof.device_hash,
                                         proof.install_key_hash},
                                        body);
  return body;
}

Request json_post(const route_rules::ApiUrl& url, std::string body) {
  Request request;
  request.method = "POST";
  request.target = url.path;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

ApiResult<Request> authorised(const ApiRequestHandle& handle, std::string method,
                              std::string_view path) {
  auto url = route_rules::join_api_url(handle.routing_base, path);
  if (!url) return base::fail(text_error(url.error().message));
  Request request;
  request.method = std::move(method);
  request.target = url->path;
  request.headers.push_back({"Authorization", "Bearer " + handle.bearer});
  return request;
}

}  // namespace

std::string ApiError::display() const {
  std::string out;
  for (const auto& layer : chain) {
    if (!out.empty()) out += ": ";
    out += std::visit(
        [](const auto& l) -> std::string {
          using L = std::remove_cvref_t<decltype(l)>;
          if constexpr (std::is_same_v<L, std::string>) {
            return l;
          } else if constexpr (std::is_same_v<L, backend_client::Failure>) {
            return l.detail;
          } else if constexpr (std::is_same_v<L, platform::IoError>) {
            return l.display();
          } else {
            return l.display();
          }
        },
        layer);
  }
  return out;
}

const cc::FailureLayer* ApiError::kind() const {
  for (const auto& layer : chain) {
    if (!std::holds_alternative<std::string>(layer)) return &layer;
  }
  return chain.empty() ? nullptr : &chain.front();
}

bool is_saved_login_expired(const ApiError& error) {
  const auto* kind = error.kind();
  return kind != nullptr && std::holds_alternative<cc::SavedLoginExpired>(*kind);
}

bool is_retryable_failure(const ApiError& error) {
  if (const auto* kind = error.kind()) {
    if (const auto* busy = std::get_if<cc::RateLimited>(kind)) return !busy->beyond();
    if (std::holds_alternative<cc::SavedLoginExpired>(*kind)) return false;
    if (std::holds_alternative<cc::AccessDenied>(*kind)) return false;
    if (std::holds_alternative<cc::V1AccessRejected>(*kind)) return false;
  }
  // The causes count only through the whole text.
  return !cc::is_old_service_conflict(error.display());
}

asio::awaitable<cc::DeviceProof> device_proof_of(const cc::ClientContext& context) {
  if (!context.blocking_pool) co_return cc::device_proof();
  auto job = [] { return cc::device_proof(); };
  auto proof = co_await base::run_blocking(context.blocking_pool, std::move(job));
  // A pool that refused the job leaves both values absent, as a failed query would.
  co_return proof.value_or(cc::DeviceProof{});
}

asio::awaitable<void> warm_device_fingerprint(const cc::ClientContext& context) {
  if (!context.blocking_pool) co_return;
  auto job = [] { (void)cc::cached_device_fingerprint(); };
  (void)co_await base::run_blocking(context.blocking_pool, std::move(job));
}

ApiResult<void> settle_route_credential_outcome(cc::ClientContext& context,
                                                ApiResult<void> outcome) {
  if (outcome) {
    // The route client's requests carry the token as the sign-in's routing credential, so they
    // pass the same local check as the shell's.
    if (context.access_token) {
      cc::set_api_session(context.route_client, *context.access_token,
                          cc::CredentialId{cc::token_identity(*context.access_token),
                                           context.credential_acquisition,
                                           context.credential_login});
    } else {
      cc::set_api_session(context.route_client, std::nullopt);
    }
    return outcome;
  }
  const auto* denied = std::get_if<cc::AccessDenied>(outcome.error().kind());
  if (denied == nullptr) return outcome;
  cc::set_api_session(context.route_client, std::nullopt);
  if (denied->status() == 401) {
    (void)cc::sign_out(context);
    return base::fail(error_of(cc::SavedLoginExpired{}));
  }
  return outcome;
}

ApiResult<Response> check_api_reply(Response response, const cc::CredentialSlot& slot,
                                    std::string_view url) {
  // The busy checks come first, so a 429 or a 503 with Retry-After is never a refusal.
  if (auto busy = route_rules::parse_busy_reply(response, cc::server_of(slot)))
    return base::fail(error_of(*busy));
  const unsigned status = response.status;
  if (status == 401 && !std::holds_alternative<cc::AccountSignInSlot>(slot)) {
    // A refused routing credential is remembered, so that no task sends it again.
    std::string message = cc::AccessDenied::from_reply(401, response.body).message();
    const auto* credential = std::get_if<cc::CredentialId>(&slot);
    if (credential == nullptr) {
      return base::fail(error_of(cc::V1AccessRejected(std::move(message), std::nullopt, std::nullopt)));
    }
    cc::remember_refused_credential(*credential);
    return base::fail(
        error_of(cc::V1AccessRejected(std::move(message), credential->token, *credential)));
  }
  if (status == 401 || status == 402 || status == 403) {
    return base::fail(error_of(
        cc::AccessDenied::from_reply(static_cast<std::uint16_t>(status), response.body)));
  }
  if (status >= 400 && status <= 599) {
    return base::fail(error_of(cc::HttpStatusError(static_cast<std::uint16_t>(status),
                                                   std::string(url))));
  }
  return response;
}

asio::awaitable<ApiResult<Response>> send_api_request(const backend_client::Client& client,
                                                      Request request,
                                                      backend_client::Limits request_limits,
                                                      const cc::CredentialSlot& slot) {
  const std::string url = "https://" + client.endpoint().host + request.target;
  auto sent = co_await backend_client::async_exchange(client, std::move(request), request_limits);
  if (!sent) {
    // The transport's own reason, without the URL.
    co_return base::fail(ApiError{{cc::ApiUnreachable(sent.error().detail), sent.error()}});
  }
  co_return check_api_reply(std::move(*sent), slot, url);
}

ApiResult<void> check_credential_not_refused(const ApiRequestHandle& handle,
                                             const cc::CredentialSlot& slot) {
  if (!handle.floor) return {};
  if (auto refused = cc::refuse_credential_locally(*handle.floor, handle.generation, slot)) {
    return base::fail(std::visit([](auto kind) { return error_of(std::move(kind)); },
                                 std::move(*refused)));
  }
  return {};
}

void retire_rejected_credential(const ApiRequestHandle& handle, const ApiError& error) {
  if (!handle.floor) return;
  const auto* rejected = std::get_if<cc::V1AccessRejected>(error.kind());
  if (rejected == nullptr || !rejected->credential()) return;
  cc::retire_credential(*handle.floor, *rejected->credential());
}

asio::awaitable<ApiResult<Response>> send_routing_request(const ApiRequestHandle& handle,
                                                          Request request,
                                                          const cc::CredentialSlot& slot,
                                                          backend_client::Limits request_limits) {
  if (!std::holds_alternative<std::monostate>(slot)) {
    if (auto checked = check_credential_not_refused(handle, slot); !checked) {
      co_return base::fail(std::move(checked.error()));
    }
  }
  const auto& gate = std::holds_alternative<cc::AccountSignInSlot>(slot) ? handle.account_gate
                                                                           : handle.routing_gate;
  if (gate) {
    if (auto busy = route_rules::busy_gate_check(*gate, cc::server_of(slot))) {
      co_return base::fail(error_of(*busy));
    }
  }
  auto sending = send_api_request(*handle.client, std::move(request), request_limits, slot);
  auto sent = co_await std::move(sending);
  if (!sent) {
    if (gate) record_into(*gate, sent.error());
    retire_rejected_credential(handle, sent.error());
  }
  co_return sent;
}

namespace {

// A token whose routing credential the backend refused is renewed like one near its end: kept,
// every routing request would fail before it is sent until the token expired.
bool held_token_usable(const cc::ClientContext& context) {
  return cc::access_token_fresh(context) &&
         (!context.generation_floor ||
          context.credential_acquisition >= context.generation_floor->retired_mark());
}

}  // namespace

asio::awaitable<ApiResult<void>> ensure_fresh_sign_in(cc::ClientContext& context) {
  const auto now = std::chrono::steady_clock::now();
  const bool retired = context.generation_floor &&
                       context.credential_acquisition < context.generation_floor->retired_mark();
  if (!context.refresh_task) {
    if (!retired && context.access_expires_at &&
        *context.access_expires_at > now + std::chrono::seconds(60)) {
      co_return ApiResult<void>{};
    }
    if (!context.refresh_token) co_return base::fail(text_error("sign in first"));
    const std::string refresh = *context.refresh_token;
    const cc::DeviceProof proof = co_await device_proof_of(context);
    if (auto busy = route_rules::busy_gate_check(*context.account_gate, cc::kAccountService)) {
      if (held_token_usable(context)) co_return ApiResult<void>{};
      co_return base::fail(error_of(*busy));
    }
    auto url = route_rules::join_api_url(context.api_base, "v1/auth/client-refresh");
    if (!url) co_return base::fail(text_error(url.error().message));
    std::string body;
    api_types::write_client_refresh_request({refresh, proof.device_hash, proof.install_key_hash},
                                            body);
    auto task = std::make_shared<RefreshTask>();
    auto executor = co_await asio::this_coro::executor;
    auto state = task->state();
    auto run_and_keep = [](std::shared_ptr<const backend_client::Client> client, Request request,
                           std::shared_ptr<route_rules::BusyGate> gate,
                           std::shared_ptr<RefreshTask::State> slot) -> asio::awaitable<void> {
      auto outcome = co_await run_refresh_request(std::move(client), std::move(request),
                                                  std::move(gate));
      {
        std::lock_guard lock(slot->mutex);
        slot->outcome = std::move(outcome);
      }
      slot->done->notify();
    };
    // The task is owned by its handle: a sign-in or sign-out cancels it, a caller awaits it.
    asio::co_spawn(executor,
                   run_and_keep(context.http_client, json_post(*url, std::move(body)),
                           context.account_gate, state),
                   asio::bind_cancellation_slot(task->signal().slot(), [state](std::exception_ptr failed) {
                     if (!failed) return;
                     {
                       std::lock_guard lock(state->mutex);
                       state->outcome = base::fail(text_error("the sign-in refresh stopped"));
                     }
                     state->done->notify();
                   }));
    context.refresh_task = task;
  }
  auto task = std::static_pointer_cast<RefreshTask>(context.refresh_task);
  if (held_token_usable(context) && !task->finished()) co_return ApiResult<void>{};

  // Wait for the one refresh in flight, then apply what it gave.
  while (!task->finished()) {
    co_await base::wait_notified(task->state()->done, base::kNoDeadline);
  }
  context.refresh_task.reset();
  ApiResult<api_types::LoginResponse> outcome = [&] {
    std::lock_guard lock(task->state()->mutex);
    return std::move(*task->state()->outcome);
  }();
  if (!outcome) {
    const auto* denied = std::get_if<cc::AccessDenied>(outcome.error().kind());
    if (denied != nullptr && denied->status() == 401) {
      (void)cc::sign_out(context);
      co_return base::fail(error_of(cc::SavedLoginExpired{}));
    }
    if (cc::is_transient(outcome.error().chain) && held_token_usable(context)) {
      co_return ApiResult<void>{};
    }
    auto error = std::move(outcome.error());
    co_return base::fail(std::move(error));
  }
  if (auto stored = cc::store_sign_in(context, *outcome); !stored) {
    co_return base::fail(text_error(stored.error().message));
  }
  co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<AccountRequest>> prepare_account_request(cc::ClientContext& context) {
  if (auto busy = route_rules::busy_gate_check(*context.account_gate, cc::kAccountService)) {
    co_return base::fail(error_of(*busy));
  }
  auto fresh = co_await ensure_fresh_sign_in(context);
  if (!fresh) co_return base::fail(std::move(fresh.error()));
  auto url = route_rules::join_api_url(context.api_base, "v1/account");
  if (!url) co_return base::fail(text_error(url.error().message));
  if (!context.access_token) co_return base::fail(text_error("sign in first"));
  Request request;
  request.target = url->path;
  request.headers.push_back({"Authorization", "Bearer " + *context.access_token});
  co_return AccountRequest{std::move(request), context.http_client, context.generation,
                           context.account_gate};
}

asio::awaitable<ApiResult<api_types::AccountResponse>> send_account_request(
    AccountRequest prepared) {
  auto sent = co_await send_api_request(*prepared.client, std::move(prepared.request),
                                        limits(cc::kAccountRequestLimit), cc::AccountSignInSlot{});
  ApiResult<api_types::AccountResponse> outcome = [&]() -> ApiResult<api_types::AccountResponse> {
    if (!sent) return base::fail(std::move(sent.error()));
    auto account = api_types::read_account_response_json(sent->body);
    if (!account) return base::fail(text_error(json_text(account.error())));
    return std::move(*account);
  }();
  if (!outcome) record_into(*prepared.gate, outcome.error());
  co_return outcome;
}

ApiResult<ApiRequestHandle> prepare_api_request(const cc::ClientContext& context) {
  if (!context.access_token) return base::fail(text_error("sign in first"));
  ApiRequestHandle handle;
  handle.bearer = *context.access_token;
  handle.routing_base = context.routing_api_base;
  handle.account_base = context.api_base;
  handle.cache_generation = route_rules::read_network_map_generation(*context.account_cache);
  handle.network_map_cache = context.account_cache;
  handle.client = context.routing_http_client;
  handle.account_gate = context.account_gate;
  handle.routing_gate = context.routing_gate;
  handle.floor = context.generation_floor;
  handle.generation = context.generation;
  handle.credential = cc::CredentialId{cc::token_identity(*context.access_token),
                                       context.credential_acquisition, context.credential_login};
  return handle;
}

ApiResult<void> check_current(const ApiRequestHandle& handle) {
  return check_credential_not_refused(handle, handle.credential);
}

asio::awaitable<ApiResult<api_types::PhysicalRelayProbeCatalogResponse>>
fetch_physical_relay_probe_catalog(const ApiRequestHandle& handle) {
  auto request = build_api_get(handle, "v1/physical-relays/probes");
  if (!request) co_return base::fail(std::move(request.error()));
  auto sending = send_routing_request(handle, std::move(*request), handle.credential,
                                      {cc::kClientRequestLimit, kApiReplyLimit});
  auto sent = co_await std::move(sending);
  if (!sent) co_return base::fail(std::move(sent.error()));
  auto catalog = api_types::read_physical_relay_probe_catalog_json(sent->body);
  if (!catalog) co_return base::fail(ApiError{{cc::FailureLayer{catalog.error().text()}}});
  co_return std::move(catalog).value();
}

ApiResult<Request> build_api_get(const ApiRequestHandle& handle, std::string_view path) {
  return authorised(handle, "GET", path);
}

ApiResult<Request> build_api_post(const ApiRequestHandle& handle, std::string_view path) {
  return authorised(handle, "POST", path);
}

asio::awaitable<ApiResult<api_types::AccountResponse>> run_sign_in(cc::ClientContext& context,
                                                                  std::string email,
                                                                  std::string password) {
  // Whatever the context held ends here: nothing the old sign-in started acts for the new one.
  cc::begin_sign_in_generation(context);
  if (context.refresh_task) {
    context.refresh_task->cancel();
    context.refresh_task.reset();
  }
  (void)cc::publish_connection_intent_order(context.route_client);
  cc::set_api_session(context.route_client, std::nullopt);
  context.access_token.reset();
  context.refresh_token.reset();
  context.access_expires_at.reset();
  route_rules::clear_account_cache(*context.account_cache);

  const cc::DeviceProof proof = co_await device_proof_of(context);
  auto url = route_rules::join_api_url(context.api_base, "v1/auth/client-login");
  if (!url) co_return base::fail(text_error(url.error().message));
  // The sign-in passes no busy gate and no reply check: a refused sign-in is the client's own
  // status error, and its body is not read.
  Request request = json_post(*url, login_body(proof, std::move(email), std::move(password)));
  auto sent = co_await backend_client::async_exchange(*context.http_client, std::move(request),
                                                      limits(cc::kClientRequestLimit));
  if (!sent) co_return base::fail(ApiError{{sent.error()}});
  if (sent->status >= 400 && sent->status <= 599) {
    co_return base::fail(error_of(cc::HttpStatusError(static_cast<std::uint16_t>(sent->status),
                                                      route_rules::format_api_url(*url))));
  }
  auto login = api_types::read_login_response_json(sent->body);
  if (!login) co_return base::fail(text_error(json_text(login.error())));
  if (auto stored = cc::store_sign_in(context, *login); !stored) {
    co_return base::fail(text_error(stored.error().message));
  }
  auto fetching = fetch_account(context);
  co_return co_await std::move(fetching);
}

asio::awaitable<ApiResult<api_types::AccountResponse>> fetch_account(cc::ClientContext& context) {
  auto prepared = co_await prepare_account_request(context);
  if (!prepared) co_return base::fail(std::move(prepared.error()));
  const std::uint64_t generation = prepared->generation;
  auto account = co_await send_account_request(std::move(*prepared));
  co_return settle_unauthorized(context, generation, std::move(account));
}

asio::awaitable<ApiResult<api_types::AccountResponse>> load_account(SharedContextHandle context) {
  auto locking = context->lock();
  auto held = co_await std::move(locking);
  auto fetching = fetch_account(*held);
  co_return co_await std::move(fetching);
}

asio::awaitable<ApiResult<api_types::AccountResponse>> refresh_account(
    SharedContextHandle context) {
  std::optional<ApiResult<AccountRequest>> prepared;
  {
    auto locking = context->lock();
    auto held = co_await std::move(locking);
    auto preparing = prepare_account_request(*held);
    auto result = co_await std::move(preparing);
    prepared.emplace(std::move(result));
  }
  if (!*prepared) co_return base::fail(std::move(prepared->error()));
  const std::uint64_t generation = (*prepared)->generation;
  auto sending = send_account_request(std::move(**prepared));
  auto account = co_await std::move(sending);
  auto locking = context->lock();
  auto held = co_await std::move(locking);
  co_return settle_unauthorized(*held, generation, std::move(account));
}

}  // namespace quorvan::client_gui
