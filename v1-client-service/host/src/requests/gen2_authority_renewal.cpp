#include "gen2_authority_renewal.hpp"

#include "base/hex.hpp"
#include "base/run_blocking.hpp"
#include "base/try.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
namespace at = api_types;

namespace {

std::function<AuthorityResult()> authority_job(
    std::shared_ptr<const backend_client::Client> backend, AuthorityExchangeContext context,
    AuthorityRefreshRequest request) {
  return [backend = std::move(backend), context = std::move(context),
          request = std::move(request)]() -> AuthorityResult {
    auto reply = send_authority_status_request(*backend, context, request, kAuthorityExchangeLimit);
    // A session working with an issued identity also has the identity confirmed current.
    if (reply && context.issued && *context.issued) {
      auto confirmed = send_issued_identity_status_request(*backend, request.bearer_credential,
                                                           **context.issued, context.ticket_clock);
      QUORVAN_TRY(confirmed);
    }
    return reply;
  };
}

}  // namespace

asio::awaitable<AuthorityResult> AuthorityRenewal::authority_exchange(
    std::shared_ptr<const backend_client::Client> backend, AuthorityExchangeContext context,
    AuthorityRefreshRequest request) {
  if (!backend) {
    co_return base::fail(BackendFailure(base::Error{std::string(kBackendUnconfigured)}));
  }
  auto job = authority_job(std::move(backend), std::move(context), std::move(request));
  auto running = base::run_blocking(tables_.spawn, std::move(job));
  auto result = co_await std::move(running);
  if (!result) co_return base::fail(BackendFailure(base::Error{"service stopping"}));
  co_return std::move(*result);
}

asio::awaitable<CommandResult> AuthorityRenewal::refresh_authority_status(
    Gen2AccountBackend& account, const SessionPrincipal& principal, const std::string& bearer,
    bool replace_credentials) {
  AuthorityExchangeContext context;
  base::Result<AuthorityRefreshRequest> prepared = base::fail("account session stopped");
  {
    std::lock_guard lock(account.session->lock);
    auto& session = account.session->session;
    prepared = prepare_authority_refresh(session, principal, bearer);
    context = authority_exchange_context(session);
    context.control_plane_clock = tables_.host->inputs().control_plane_clock;
  }
  if (!prepared) co_return base::fail(text_error(prepared.error().message));
  auto reply = co_await authority_exchange(account.backend, context, *prepared);
  std::lock_guard lock(account.session->lock);
  auto applied = apply_authority_status_result(account.session->session,
                                               prepared->sequence_at_prepare, std::move(reply),
                                               prepared->deadline_at_prepare, replace_credentials);
  if (!applied) co_return base::fail(text_error(applied.error().reported));
  co_return empty_outcome();
}

asio::awaitable<CommandResult> AuthorityRenewal::renew_session(
    const CallerIdentity& caller, Gen2AccountBackend& account,
    const at::V1Gen2CredentialsRequest& credentials, bool replace_credentials) {
  SessionPrincipal principal{base::hex_encode(caller.sid), caller.logon_id};
  co_return co_await refresh_authority_status(account, principal, credentials.bearer,
                                              replace_credentials);
}

void AuthorityRenewal::maintain() {
  auto backend = tables_.host->inputs().backend;
  auto session = tables_.account_session();
  if (!backend || !session || renewal_running_->load()) return;
  AuthorityRefreshRequest request;
  AuthorityExchangeContext context;
  {
    std::lock_guard lock(session->lock);
    auto& s = session->session;
    auto expiry = check_account_session_expiry(s);
    if (!expiry || !*expiry) return;
    // A backend that asked for a pause (its Retry-After) is not asked again before it ends.
    if (s.authority_not_before && s.clock() < *s.authority_not_before) return;
    // A session that was replaced or retired first gets no refresh of its own.
    const bool first_due = first_refresh_ && first_refresh_->session.lock() == session &&
                           s.clock() >= first_refresh_->at;
    if (!first_due && **expiry - s.clock() > kAuthorityRenewalLead) return;
    first_refresh_.reset();
    request.bearer_credential = s.bearer_credential;
    request.sequence_at_prepare = s.credential_sequence;
    request.deadline_at_prepare = **expiry;
    context = authority_exchange_context(s);
    context.control_plane_clock = tables_.host->inputs().control_plane_clock;
  }
  renewal_running_->store(true);
  auto job = authority_job(std::move(backend), std::move(context), request);
  const bool taken = tables_.spawn([job = std::move(job), session, request,
                                    running = renewal_running_] {
    auto result = job();
    {
      std::lock_guard lock(session->lock);
      // A refused renewal is the session's own business: it counts or stops the session.
      (void)apply_authority_status_result(session->session, request.sequence_at_prepare,
                                          std::move(result), request.deadline_at_prepare, false);
    }
    running->store(false);
  });
  if (!taken) renewal_running_->store(false);
}

void AuthorityRenewal::expect_first_refresh(std::weak_ptr<LockedAccountSession> session,
                                            MonotonicInstant at) {
  first_refresh_ = FirstRefresh{std::move(session), at};
}

}  // namespace quorvan::v1_client_service
