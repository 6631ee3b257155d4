#include "v1_client_service/udp_session_path.hpp"

#include <mutex>

#include "base/try.hpp"
#include "v1_client_service/exit_readiness.hpp"
#include "v1_client_service/udp_capture_worker.hpp"
#include "v1_client_service/udp_ticket.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace dp = v1_data_plane;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The failure told to the session, then returned.
asio::awaitable<base::Status> reported(dp::RelaySessionHandle session, std::uint64_t seq,
                                       std::string reason) {
  co_await report_path_request_failure(session, seq, reason);
  co_return base::fail(std::move(reason));
}

}  // namespace

asio::awaitable<base::Status> request_udp_path(std::shared_ptr<const UdpSessionPathInputs> inputs,
                                               dp::RelaySessionHandle session,
                                               api_types::V1PathRequest request,
                                               std::shared_ptr<UdpSessionGroup> group) {
  const auto& in = *inputs;
  if (!scope_live(*in.scope)) co_return base::fail(std::string(kPathScopeStoppedBefore));
  auto prepared =
      check_udp_path_request(in.session.route, in.session.game.game_slug, group->claims, request);
  QUORVAN_CO_TRY(prepared);

  // The proof's end bounds the backend request; the lock is not held across it.
  std::string identity;
  SteadyClock::time_point proof_end{};
  {
    std::lock_guard lock(in.account->session->lock);
    auto& account = in.account->session->session;
    auto remaining = account_session_proof_remaining(account);
    QUORVAN_CO_TRY(remaining);
    identity = account_identity_text(account);
    proof_end = SteadyClock::now() + *remaining;
  }
  if (identity != group->account_identity) co_return base::fail(std::string(kPathAccountChanged));

  if (in.session.ticket_clock == nullptr) co_return base::fail("UDP path ticket clock missing");
  auto exchange =
      exchange_udp_path_request(*in.account, std::move(prepared).value(), in.account->network_map,
                                *in.session.ticket_clock, in.probing, {}, proof_end);
  auto reply = co_await std::move(exchange);
  QUORVAN_CO_TRY(reply);
  if (!scope_live(*in.scope)) co_return base::fail(std::string(kPathScopeStoppedDuring));

  const auto seq = request.seq;
  auto checked =
      check_udp_path_reply(*in.account, std::move(reply).value(), in.session, in.probing);
  if (!checked) {
    auto report = reported(session, seq, checked.error().message);
    co_return co_await std::move(report);
  }
  auto offer = std::move(checked->offer);

  auto registering = session.offer_path(seq, offer.ticket.claims.issued_at);
  auto registered = co_await std::move(registering);
  QUORVAN_CO_TRY(registered);

  const auto description = dp::describe_offer(offer);
  auto claims = offer.ticket.claims;
  auto connect = in.connect;
  auto connecting = connect(std::move(offer));
  auto transport = co_await std::move(connecting);
  if (!transport) {
    auto report = reported(session, seq, transport.error().message);
    co_return co_await std::move(report);
  }
  auto attaching = session.attach_path(std::move(transport).value(), description, true, seq);
  auto attached = co_await std::move(attaching);
  if (!attached) {
    auto report = reported(session, seq, attached.error().message);
    co_return co_await std::move(report);
  }
  group->claims = std::move(claims);
  co_return base::Status{};
}

}  // namespace quorvan::v1_client_service
