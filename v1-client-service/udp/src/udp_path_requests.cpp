#include "udp_path_requests.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "v1_client_service/scope_stop_race.hpp"
#include "v1_client_service/exit_readiness.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;

namespace {

// Parameters by value: the task outlives the call that started it.
asio::awaitable<UdpExitTag> run_path_request(UdpPathAnswerer answer,
                                             v1_data_plane::RelaySessionHandle session,
                                             api_types::V1PathRequest request,
                                             std::shared_ptr<UdpSessionGroup> group,
                                             UdpExitTag exit, std::shared_ptr<Gen2Scope> scope,
                                             base::StopFlag::Receiver account_stop) {
  using namespace asio::experimental::awaitable_operators;
  auto scope_stop = scope->stop_signal.subscribe();
  // A failed answer reports itself to the session; a stop abandons it where it stands and the
  // session is told why, so that it stops waiting for the path.
  const auto seq = request.seq;
  auto answering = answer(session, request, std::move(group));
  auto stopping = first_stop(std::move(scope_stop), std::move(account_stop),
                             kPathRequestScopeStopped, kPathRequestAccountStopped);
  auto outcome = co_await (std::move(answering) || std::move(stopping));
  if (outcome.index() == 1) {
    // A session that has ended needs no refusal.
    auto refusal = report_path_request_failure(session, seq, std::get<1>(std::move(outcome)));
    co_await std::move(refusal);
  }
  co_return exit;
}

}  // namespace

void UdpPathRequests::start(const UdpExitTag& exit,
                            const v1_data_plane::RelaySessionHandle& session,
                            std::shared_ptr<UdpSessionGroup> group,
                            const api_types::V1PathRequest& request, std::uint64_t& last_seq) {
  if (running_.contains(exit) || request.connecting) return;
  if (request.seq <= last_seq) return;
  last_seq = request.seq;
  if (!answer_) return;
  running_.insert(exit);
  const auto id = tasks_.spawn(run_path_request(answer_, session, request, std::move(group), exit,
                                                scope_, account_stop_));
  ids_[id] = exit;
}

void UdpPathRequests::collect() {
  while (auto end = tasks_.take_finished()) {
    auto registered = ids_.find(end->task_id);
    if (registered == ids_.end()) continue;
    running_.erase(registered->second);
    ids_.erase(registered);
  }
}

}  // namespace quorvan::v1_client_service
