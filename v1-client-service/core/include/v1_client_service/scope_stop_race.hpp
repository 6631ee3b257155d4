#pragma once

// A scope task's work raced against the scope's stop signal and its account's stop flag, both
// looked at before the work on every wake: a stop and a result ready at the same wake-up end in
// the stop. The scope's TCP and UDP workers share it; the caller's executor must be a strand.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async_wait.hpp"
#include "base/channel.hpp"
#include "base/first_of.hpp"
#include "base/result.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_gen2_tcp/relayed_endpoint.hpp"

namespace quorvan::v1_client_service {

// The text of the stop signal that changed, the scope's first; none while neither has.
inline std::optional<std::string> stop_changed(
    const base::Broadcast<std::uint64_t>::Receiver& scope, const base::StopFlag::Receiver& account,
    std::string_view scope_text, std::string_view account_text) {
  if (scope.has_changed() || scope.sender_gone()) return std::string(scope_text);
  if (account && (account.has_changed() || account.sender_gone())) {
    return std::string(account_text);
  }
  return std::nullopt;
}

// The text of the first stop signal to change since the receivers last looked, the scope's when
// both have.
inline boost::asio::awaitable<std::string> first_stop(
    base::Broadcast<std::uint64_t>::Receiver scope, base::StopFlag::Receiver account,
    std::string_view scope_text, std::string_view account_text) {
  auto changing = base::until_changed(scope, account);
  co_await std::move(changing);
  co_return *stop_changed(scope, account, scope_text, account_text);
}

// `work` raced against the scope's and the account's stop signals: its result, or the text of
// the stop that came first (the scope's when both did). The stops are looked at again when the
// work's result comes, so a stop that came with it wins over it.
template <typename T>
boost::asio::awaitable<base::Result<T>> race_stops(boost::asio::awaitable<base::Result<T>> work,
                                                   Gen2Scope& scope,
                                                   base::StopFlag::Receiver account,
                                                   std::string_view scope_text,
                                                   std::string_view account_text) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto scope_stop = scope.stop_signal.subscribe();
  // A stop that came before the subscriptions counts as well.
  if (scope_stopping(scope)) co_return base::fail(std::string(scope_text));
  if (account && base::stop_seen(account)) co_return base::fail(std::string(account_text));
  auto stopping = first_stop(scope_stop, account, scope_text, account_text);
  auto raced = std::move(stopping) || std::move(work);
  auto outcome = co_await std::move(raced);
  if (outcome.index() == 0) co_return base::fail(std::get<0>(std::move(outcome)));
  if (auto text = stop_changed(scope_stop, account, scope_text, account_text)) {
    co_return base::fail(std::move(*text));
  }
  co_return std::get<1>(std::move(outcome));
}

// Whether the scope stopped before `bound`; its stop is looked at before the bound.
inline boost::asio::awaitable<bool> stopped_before(std::shared_ptr<Gen2Scope> scope,
                                                   ScopeInstant bound) {
  auto stop = scope->stop_signal.subscribe();
  const auto stopped = [&] {
    return scope_stopping(*scope) || stop.has_changed() || stop.sender_gone();
  };
  if (stopped()) co_return true;
  if (std::chrono::steady_clock::now() >= bound) co_return false;
  auto stopping = base::until_changed(stop);
  auto bounded = base::pause_until(bound);
  (void)co_await base::first_of(std::move(stopping), std::move(bounded));
  co_return stopped();
}

using EndpointPermitReply = base::Result<std::vector<std::uint8_t>, v1_gen2_tcp::PermitRefusal>;
struct EndpointPermitStopped {};
struct EndpointPermitTimedOut {};
using EndpointPermitWait =
    std::variant<EndpointPermitStopped, EndpointPermitTimedOut, EndpointPermitReply>;

// The backend's answer to an endpoint's permit request within `bound`, or the scope's stop: a
// stop seen when the answer comes wins over it, so a stopping scope opens no endpoint.
inline boost::asio::awaitable<EndpointPermitWait> wait_endpoint_permit(
    std::shared_ptr<Gen2Scope> scope, boost::asio::awaitable<EndpointPermitReply> request,
    ScopeInstant bound) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto stop = stopped_before(scope, bound);
  auto raced = co_await (std::move(stop) || std::move(request));
  if (scope_stopping(*scope)) co_return EndpointPermitStopped{};
  if (raced.index() == 0) {
    if (std::get<0>(raced)) co_return EndpointPermitStopped{};
    co_return EndpointPermitTimedOut{};
  }
  co_return std::get<1>(std::move(raced));
}

}  // namespace quorvan::v1_client_service
