#include "v1_client_service/backend_session.hpp"

#include <mutex>

#include "backend_client/async.hpp"
#include "base/try.hpp"

namespace quorvan::v1_client_service {

std::shared_ptr<const backend_client::Client> session_http_client(
    const std::shared_ptr<const backend_client::Client>& service_backend) {
  if (!service_backend) return nullptr;
  return std::make_shared<const backend_client::Client>(
      service_backend->endpoint(), service_backend->wrap(),
      backend_client::ClientBounds{kSessionConnectLimit, kSessionRequestLimit});
}

base::Result<SessionSnapshot> snapshot_account_session(
    LockedAccountSession& session, std::shared_ptr<const backend_client::Client> backend) {
  if (!backend) return base::fail(std::string(kBackendUnconfigured));
  std::lock_guard lock(session.lock);
  auto remaining = account_session_proof_remaining(session.session);
  QUORVAN_TRY(remaining);
  return SessionSnapshot{std::move(backend), session.session.bearer_credential,
                         session.session.proof_deadline(), session.session.running,
                         session.session.clock};
}

std::string backend_failure_message(const backend_client::Failure& failure) {
  if (failure.timed_out) return std::string(kDeadlineElapsed);
  switch (failure.step) {
    case backend_client::Step::trust:
      return "backend trust anchors: " + failure.detail;
    case backend_client::Step::connect:
      return "backend connect failed: " + failure.detail;
    case backend_client::Step::handshake:
      return "backend TLS handshake failed: " + failure.detail;
    case backend_client::Step::send:
      return "backend send failed: " + failure.detail;
    case backend_client::Step::receive:
      return "backend reply failed: " + failure.detail;
  }
  return failure.detail;
}

base::Status confirm_session_after_reply(const SessionSnapshot& snapshot,
                                         LockedAccountSession& session, std::string_view label) {
  if (account_proof_ended(snapshot)) {
    return base::fail("account proof ended during " + std::string(label));
  }
  return check_session_proof(session);
}

bool account_proof_ended(const SessionSnapshot& snapshot) {
  return !snapshot.running || !snapshot.running->load() ||
         snapshot.clock() >= snapshot.proof_deadline;
}

base::Status check_session_proof(LockedAccountSession& session) {
  std::lock_guard lock(session.lock);
  auto remaining = account_session_proof_remaining(session.session);
  QUORVAN_TRY(remaining);
  return {};
}

boost::asio::awaitable<base::Result<std::string>> run_session_request(
    const SessionSnapshot& snapshot, SessionRequest request) {
  const MonotonicInstant now = snapshot.clock();
  MonotonicInstant deadline = snapshot.proof_deadline;
  if (request.own_limit) deadline = std::min(deadline, now + *request.own_limit);
  if (request.outer_deadline) deadline = std::min(deadline, *request.outer_deadline);
  if (deadline <= now) co_return base::fail(std::string(kDeadlineElapsed));

  backend_client::Request http;
  http.method = request.method;
  http.target = request.path;
  http.headers.push_back({"Authorization", "Bearer " + snapshot.bearer});
  if (!request.body.empty()) http.headers.push_back({"Content-Type", "application/json"});
  if (request.udp_paths) http.headers.push_back({"x-quorvan-gen2-udp-paths", "1"});
  http.body = std::move(request.body);

  backend_client::Limits limits;
  limits.deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
  limits.body_limit = request.bound.bytes;
  auto reply = co_await backend_client::async_exchange(*snapshot.backend, std::move(http), limits);
  if (!reply) co_return base::fail(backend_failure_message(reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    co_return base::fail("backend request refused (HTTP " + std::to_string(reply->status) + ")");
  }
  if (reply->overflow != backend_client::Overflow::none) {
    co_return base::fail(std::string(request.bound.refusal));
  }
  // The checks after the body still run against the deadline.
  if (snapshot.clock() >= deadline) co_return base::fail(std::string(kDeadlineElapsed));
  co_return std::move(reply->body);
}

}  // namespace quorvan::v1_client_service
