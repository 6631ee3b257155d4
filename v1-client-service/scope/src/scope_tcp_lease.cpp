#include "v1_client_service/scope_tcp_lease.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/async_wait.hpp"
#include "base/first_of.hpp"
#include "base/json/writer.hpp"
#include "base/little_endian.hpp"
#include "base/task_set.hpp"
#include "driver/endpoint_records.hpp"
#include "platform/security/crypto.hpp"
#include "scope_permit_diagnostics.hpp"

namespace quorvan::v1_client_service {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The endpoint named in an event: the digest of its current record.
std::string endpoint_details(const std::array<std::uint8_t, 448>& record) {
  const auto digest = platform::sha256(record);
  base::json::Writer w;
  w.begin_object();
  w.key("endpoint_digest");
  w.begin_array();
  for (std::uint8_t b : digest) w.unsigned_integer(b);
  w.end_array();
  w.end_object();
  return w.take();
}

// The journal names the endpoint by its destination, its sequence (bytes 200-207), its physical
// exit (bytes 344-359) and the digest of the record.
api_types::V1Gen2ServiceDiagnosticEvent endpoint_fields(
    const std::array<std::uint8_t, 448>& record) {
  api_types::V1Gen2ServiceDiagnosticEvent fields;
  if (auto parsed = driver::validate_epb(record)) {
    const auto& a = parsed->destination_address;
    fields.destination =
        parsed->family == 4
            ? api_types::SocketAddress::ipv4({a[0], a[1], a[2], a[3]}, parsed->destination_port)
            : api_types::SocketAddress::ipv6(a, parsed->destination_port);
  }
  fields.endpoint_sequence = base::load_le<std::uint64_t>(record.data() + 200);
  std::copy(record.begin() + 344, record.begin() + 360, fields.physical_exit.begin());
  fields.ticket_digest = platform::sha256(record);
  return fields;
}

struct Shared {
  base::StopFlag::Sender quit{false};  // raised when the task no longer wants renewals
  std::optional<std::string> renewal_failure;
  std::optional<v1_gen2_tcp::PumpOutcome> session;
};

// The event a failed renewal leaves in the scope's journal, by the stage it failed at.
void post_renewal_failure(Gen2Scope& scope, const v1_gen2_tcp::RenewalFailure& failure) {
  switch (failure.stage) {
    case v1_gen2_tcp::RenewalStage::prepare:
      post_scope_endpoint_event(scope, "tcp_renew_prepare_failed", 1, failure.record);
      break;
    case v1_gen2_tcp::RenewalStage::permit_timeout:
      post_scope_endpoint_event(scope, "tcp_renew_permit_timeout", 1, failure.record);
      break;
    case v1_gen2_tcp::RenewalStage::permit:
      post_scope_endpoint_event(scope, "tcp_renew_permit_failed",
                                failure.http_status != 0 ? failure.http_status : 1,
                                failure.record);
      break;
    case v1_gen2_tcp::RenewalStage::commit:
      post_scope_endpoint_event(scope, "tcp_renew_commit_failed", 1, failure.record);
      break;
  }
}

// Why the renewals ended: the text, and the renewal's own failure when one failed.
struct RenewalsEnded {
  std::string text;
  std::optional<v1_gen2_tcp::RenewalFailure> failure;
};

RenewalsEnded ended_by(std::string text) {
  RenewalsEnded ended;
  ended.text = std::move(text);
  return ended;
}

// Waits for grants and renews the endpoint for each; returns only with what ended it.
asio::awaitable<RenewalsEnded> renewal_loop(EndpointTaskInputs& in, std::shared_ptr<Shared> shared) {
  auto& scope = *in.scope;
  auto grants = scope.grant_sequence.subscribe();
  auto quit = shared->quit.subscribe();
  auto& lease = *in.endpoint->lease;
  for (;;) {
    const std::uint64_t acknowledged = in.acknowledged_grant->load();
    if (acknowledged == 0) co_return ended_by("no acknowledged initial scope grant");
    const std::uint64_t current = grants.borrow_and_update();
    if (current < acknowledged) co_return ended_by("scope grant sequence regressed");
    if (current == acknowledged) {
      if (grants.sender_gone()) co_return ended_by("channel closed");
      if (base::stop_seen(quit)) co_return ended_by("renewal stopped");
      auto changed = base::until_changed(grants, quit);
      co_await std::move(changed);
      continue;
    }
    if (!scope_grant_valid(scope)) co_return ended_by("scope ended before flow renewal");
    // Read before the permit is asked for: a grant that moves on while this renewal runs is
    // renewed again by the next pass.
    const std::uint64_t renewing_for = scope.grant_sequence.borrow();
    auto renewed = co_await v1_gen2_tcp::renew_endpoint_lease(lease, in.blocking, in.permits);
    if (!renewed) {
      auto ended = ended_by(renewed.error().text);
      ended.failure = renewed.error();
      co_return ended;
    }
    in.acknowledged_grant->store(renewing_for);
    // The lease now holds the renewed record: the event names the endpoint as it was renewed.
    const auto [permit, receipt] = lease.permit_diagnostics_snapshot();
    post_scope_permit_event(scope, "tcp_endpoint_renewed", lease.current_record(), permit, receipt);
  }
}

// The endpoint's session, carried until the pump ends.
asio::awaitable<bool> carry_session(EndpointTaskInputs& in, std::shared_ptr<Shared> shared,
                                    std::shared_ptr<base::StopFlag::Sender> pump_stop) {
  auto stop = pump_stop->subscribe();
  // The session's outcome is known once the pump has it: the ending that follows stops the
  // lease, and a renewal under way then fails only because the session ended.
  auto carrying = v1_gen2_tcp::carry_relayed_endpoint(
      *in.endpoint, std::move(stop), std::nullopt,
      [shared](v1_gen2_tcp::PumpOutcome pumped) { shared->session = pumped; });
  auto carried = co_await std::move(carrying);
  shared->session = std::move(carried);
  co_return true;
}

asio::awaitable<bool> keep_renewing(EndpointTaskInputs& in, std::shared_ptr<Shared> shared) {
  auto renewing = renewal_loop(in, shared);
  auto ended = co_await std::move(renewing);
  // A renewal that failed after the pump had ended failed because the session's end stopped the
  // lease: the session's outcome tells the end, and the journal records no renewal failure. A
  // lease that ran out is the exception: the renewal's failure says why it was not renewed.
  const bool after_session_end =
      shared->session && *shared->session != v1_gen2_tcp::PumpOutcome::lease_expired;
  if (after_session_end) co_return true;
  if (ended.failure) post_renewal_failure(*in.scope, *ended.failure);
  shared->renewal_failure = std::move(ended.text);
  co_return true;
}

}  // namespace

void post_scope_endpoint_event(Gen2Scope& scope, std::string_view label, std::int32_t code,
                               const std::array<std::uint8_t, 448>& record) {
  post_scope_journal_event(scope, label, code, endpoint_details(record), endpoint_fields(record),
                           code);
}

void post_scope_permit_event(Gen2Scope& scope, std::string_view label,
                             const std::array<std::uint8_t, 448>& record,
                             const v1_gen2_tcp::EndpointPermitDiagnostics& permit,
                             const v1_gen2_tcp::EndpointReceiptDiagnostics& receipt) {
  auto fields = endpoint_fields(record);
  fields.evidence = permit_event_evidence(permit, receipt);
  post_scope_journal_event(scope, label, 0, permit_event_details(permit, receipt),
                           std::move(fields), 0);
}

asio::awaitable<EndpointTaskOutcome> tcp_endpoint_lease_task(EndpointTaskInputs in) {
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>();
  // The pump ends through the lease's abort below, never through a stop of its own.
  auto pump_stop = std::make_shared<base::StopFlag::Sender>(false);
  // Both parts share `shared` with this task, so they run on its executor.
  base::TaskSet<bool> parts(executor, base::TaskExecutor::serial);
  parts.spawn(carry_session(in, shared, pump_stop));
  parts.spawn(keep_renewing(in, shared));

  EndpointTaskOutcome outcome;
  for (;;) {
    // Biased: the stop first, then the renewal loop, then the session.
    if (in.stop.has_changed() || in.stop.sender_gone()) {
      outcome.end = EndpointTaskEnd::stopped;
      break;
    }
    if (shared->renewal_failure) {
      outcome.end = EndpointTaskEnd::renewal_failed;
      outcome.error = *shared->renewal_failure;
      break;
    }
    if (shared->session) {
      outcome.end = EndpointTaskEnd::session_ended;
      outcome.session = *shared->session;
      break;
    }
    // The stop, or the end of a part (which set what it ended with); once both parts have
    // ended without a word, only the stop is left to wait for.
    auto stopping = base::until_changed(in.stop);
    if (parts.empty()) {
      co_await std::move(stopping);
      continue;
    }
    auto ending = parts.next_end();
    (void)co_await base::first_of(std::move(stopping), std::move(ending));
  }
  // The transport's abort ends the pump (its deadline is now) and any renewal waiting on the
  // exchange; then both are awaited.
  in.endpoint->lease->stop_lease_renewal();
  shared->quit.send(true);
  co_await parts.drain();
  co_return outcome;
}

}  // namespace quorvan::v1_client_service
