#include "v1_client_service/account_session.hpp"

#include <algorithm>
#include <charconv>

#include "base/hex.hpp"
#include "base/try.hpp"
#include "platform/security/crypto.hpp"
#include "route_rules/connect_assertion.hpp"

namespace quorvan::v1_client_service {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

bool live(const AccountSession& session) {
  return !session.stopped && session.running->load(std::memory_order_acquire);
}

base::Result<Bytes32> device_identifier(const Issued& issued) {
  auto binding = issued_installation_binding(issued);
  QUORVAN_TRY(binding);
  return binding->device;
}

v1_data_plane::TicketClockEstimate read_ticket_clock(const AccountSession& session) {
  return session.ticket_clock ? session.ticket_clock() : v1_data_plane::TicketClockEstimate{};
}

base::Status check_issued_against_binding(AccountSession& session) {
  if (!session.issued_installation) return {};
  auto checked = check_issued_identity_selection(**session.issued_installation,
                                                 expected_binding_of(session.backend_binding),
                                                 read_ticket_clock(session));
  QUORVAN_TRY(checked);
  return {};
}

// Only visible ASCII may travel in the Authorization header.
base::Status check_bearer_header(std::string_view bearer) {
  for (const char c : bearer) {
    if (c < 0x21 || c > 0x7E) return base::fail("authority request header");
  }
  return {};
}

}  // namespace

std::string_view refresh_failure_text(AuthorityRefreshFailure kind) {
  switch (kind) {
    case AuthorityRefreshFailure::OldProofExpired:
      return "old backend proof expired during refresh";
    case AuthorityRefreshFailure::CredentialsChanged:
      return "credentials changed during the authority check";
    case AuthorityRefreshFailure::Unavailable:
      return "authority temporarily unavailable";
    case AuthorityRefreshFailure::ClockDisagreement:
      return "control-plane time inconsistent with the previous authority reply";
    case AuthorityRefreshFailure::SessionStopped:
      return "account session stopped";
  }
  return "account session stopped";
}

std::string backend_failure_text(const BackendFailure& failure) {
  if (std::holds_alternative<BackendUnavailable>(failure)) {
    return "authority temporarily unavailable";
  }
  if (std::holds_alternative<AuthorityClockDisagreement>(failure)) {
    return "control-plane time inconsistent with the previous authority reply";
  }
  return std::get<base::Error>(failure).message;
}

void stop_account_session(AccountSession& session) {
  session.running->exchange(false, std::memory_order_acq_rel);
  session.stop_signal.send(true);
  session.stopped = true;
  session.bearer_credential.clear();
}

base::Result<std::optional<MonotonicInstant>> check_account_session_expiry(
    AccountSession& session) {
  if (!live(session)) return base::fail("account session stopped");
  const MonotonicInstant now = session.clock();
  const MonotonicInstant deadline = session.proof_deadline();
  if (now < deadline) return std::optional<MonotonicInstant>(deadline);
  if (now < deadline + kProofGrace) return std::optional<MonotonicInstant>();
  stop_account_session(session);
  return base::fail("account session stopped");
}

AccountProofState account_session_proof_state(AccountSession& session) {
  auto expiry = check_account_session_expiry(session);
  if (!expiry) return AccountProofState::stopped;
  return expiry->has_value() ? AccountProofState::valid : AccountProofState::grace;
}

base::Result<nanoseconds> account_session_proof_remaining(AccountSession& session) {
  if (!live(session)) return base::fail("account session stopped");
  if (auto issued = check_issued_against_binding(session); !issued)
    return base::fail(issued.error());
  const MonotonicInstant now = session.clock();
  if (now >= session.proof_deadline()) return base::fail("backend refresh required");
  return std::chrono::duration_cast<nanoseconds>(session.proof_deadline() - now);
}

base::Result<AuthorityRefreshRequest> prepare_authority_refresh(AccountSession& session,
                                                                const SessionPrincipal& principal,
                                                                std::string_view bearer) {
  if (session.stopped || principal.local_credential != session.local_credential ||
      principal.local_generation != session.local_generation) {
    return base::fail("session principal changed/stopped");
  }
  auto expiry = check_account_session_expiry(session);
  QUORVAN_TRY(expiry);
  if (bearer.empty() || bearer.size() > kMaxBearerCredential) {
    stop_account_session(session);
    return base::fail("credential shape");
  }
  if (auto header = check_bearer_header(bearer); !header) {
    stop_account_session(session);
    return base::fail(header.error());
  }
  AuthorityRefreshRequest request;
  request.bearer_credential = std::string(bearer);
  request.sequence_at_prepare = session.credential_sequence;
  request.deadline_at_prepare = *expiry;
  return request;
}

base::Result<void, AuthorityRefreshFailure> apply_authority_refresh(
    AccountSession& session, const AuthorityReply& reply, MonotonicInstant new_deadline,
    std::optional<MonotonicInstant> deadline_at_prepare, bool replace_credentials) {
  if (!live(session)) return base::fail(AuthorityRefreshFailure::SessionStopped);
  if (reply.sequence != session.credential_sequence) {
    return base::fail(AuthorityRefreshFailure::CredentialsChanged);
  }
  const MonotonicInstant now = session.clock();
  if (deadline_at_prepare && now >= *deadline_at_prepare) {
    return base::fail(AuthorityRefreshFailure::OldProofExpired);
  }
  if (now >= new_deadline) return base::fail(AuthorityRefreshFailure::OldProofExpired);
  session.set_proof_deadline(new_deadline);
  session.backend_binding = reply.binding;
  if (replace_credentials) {
    session.bearer_credential = reply.bearer_credential;
    ++session.credential_sequence;
  }
  session.clock_disagreements = 0;
  session.authority_not_before.reset();
  return {};
}

base::Result<void, ReportedRefreshFailure> apply_authority_status_result(
    AccountSession& session, std::uint64_t sequence_at_prepare,
    base::Result<AuthorityReply, BackendFailure> result,
    std::optional<MonotonicInstant> deadline_at_prepare, bool replace_credentials) {
  auto reported = [](AuthorityRefreshFailure kind, std::string text,
                     std::optional<seconds> retry = std::nullopt) {
    return base::fail(ReportedRefreshFailure{kind, retry, std::move(text)});
  };
  if (sequence_at_prepare != session.credential_sequence && live(session)) {
    return reported(AuthorityRefreshFailure::CredentialsChanged,
                    std::string(refresh_failure_text(AuthorityRefreshFailure::CredentialsChanged)));
  }
  auto late_grace_check = [&] {
    if (live(session) && session.clock() >= session.proof_deadline() + kProofGrace) {
      stop_account_session(session);
    }
  };
  if (result.ok()) {
    const AuthorityReply& reply = result.value();
    auto applied = apply_authority_refresh(session, reply, reply.deadline, deadline_at_prepare,
                                           replace_credentials);
    if (applied) return {};
    late_grace_check();
    return reported(applied.error(), std::string(refresh_failure_text(applied.error())));
  }
  const BackendFailure& failure = result.error();
  std::string text = backend_failure_text(failure);
  if (auto* unavailable = std::get_if<BackendUnavailable>(&failure)) {
    if (unavailable->retry_after) {
      session.authority_not_before = session.clock() + *unavailable->retry_after;
    }
    late_grace_check();
    return reported(AuthorityRefreshFailure::Unavailable, std::move(text),
                    unavailable->retry_after);
  }
  if (std::holds_alternative<AuthorityClockDisagreement>(failure)) {
    if (session.clock_disagreements < 255) ++session.clock_disagreements;
    if (session.clock_disagreements <= 2) {
      late_grace_check();
      return reported(AuthorityRefreshFailure::ClockDisagreement, std::move(text));
    }
    stop_account_session(session);
    return reported(AuthorityRefreshFailure::SessionStopped, std::move(text));
  }
  stop_account_session(session);
  return reported(AuthorityRefreshFailure::SessionStopped, std::move(text));
}

nanoseconds authority_attempt_time_limit(MonotonicInstant now,
                                         std::optional<MonotonicInstant> deadline,
                                         unsigned attempt) {
  using namespace std::chrono_literals;
  constexpr nanoseconds kCeiling = 5s;
  if (attempt > 3 || !deadline || *deadline <= now) return kCeiling;
  const nanoseconds r = std::chrono::duration_cast<nanoseconds>(*deadline - now) - 350ms;
  if (r <= nanoseconds::zero()) return kCeiling;
  constexpr std::array<nanoseconds, 4> kBase{250ms, 500ms, 1s, 2s};
  const nanoseconds b = kBase[attempt] * 5 / 4;
  const nanoseconds half = r / 2;
  if (half <= b + 350ms) return kCeiling;
  const nanoseconds tail = r > 2500ms ? r - 2500ms : nanoseconds::zero();
  return std::min(std::max(half, tail), kCeiling);
}

std::uint8_t authority_outcome_code(const ReportedRefreshFailure& failure,
                                    const BackendFailure* received) {
  switch (failure.kind) {
    case AuthorityRefreshFailure::Unavailable: {
      if (failure.retry_after) return 4;
      const auto* unavailable =
          received != nullptr ? std::get_if<BackendUnavailable>(received) : nullptr;
      const bool timeout_or_connect = unavailable != nullptr && unavailable->transport &&
                                      (*unavailable->transport == TransportFailureKind::timeout ||
                                       *unavailable->transport == TransportFailureKind::connect);
      return timeout_or_connect ? 2 : 3;
    }
    case AuthorityRefreshFailure::ClockDisagreement:
      return 5;
    case AuthorityRefreshFailure::OldProofExpired:
      return 6;
    case AuthorityRefreshFailure::CredentialsChanged:
      return 7;
    case AuthorityRefreshFailure::SessionStopped:
      return 8;
  }
  return 8;
}

base::Result<IssuedRequestBinding> bind_issued_installation_session(AccountSession& session,
                                                                    const Bytes32& first,
                                                                    const Bytes32& second,
                                                                    std::uint64_t value) {
  if (auto remaining = account_session_proof_remaining(session); !remaining) {
    return base::fail(remaining.error());
  }
  if (!session.issued_installation) return base::fail("issued installation required");
  if (auto issued = check_issued_against_binding(session); !issued)
    return base::fail(issued.error());
  auto device = device_identifier(**session.issued_installation);
  QUORVAN_TRY(device);
  return IssuedRequestBinding{*device, first, second, session.installation_id, session.generation,
                              value};
}

base::Result<IssuedRequestBinding> issued_installation_binding_of(const AccountSession& session) {
  if (!session.issued_installation) return base::fail("issued installation required");
  auto device = device_identifier(**session.issued_installation);
  QUORVAN_TRY(device);
  IssuedRequestBinding binding;
  binding.device_id = *device;
  binding.first.fill(0xFF);
  binding.second = platform::sha256(session.principal_text);
  binding.installation_id = session.installation_id;
  binding.generation = session.generation;
  return binding;
}

base::Status check_endpoint_record_session(AccountSession& session,
                                           const EndpointRecordBinding& record) {
  if (auto remaining = account_session_proof_remaining(session); !remaining) {
    return base::fail(remaining.error());
  }
  if (record.account_binding_kind != 2 || record.first_binding != session.account_id ||
      record.second_binding != session.installation_id || record.generation != session.generation) {
    return base::fail("native/backend account session mismatch");
  }
  return {};
}

base::Result<Bytes16> parse_account_key(std::string_view key) {
  if (key.size() < 5 || !key.starts_with("acct_")) return base::fail("account shape");
  auto bytes = base::hex_decode(key.substr(5));
  QUORVAN_TRY(bytes);
  if (bytes->size() != 16) return base::fail("hex text decodes to the wrong length");
  Bytes16 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

base::Result<std::string> assertion_account(std::string_view assertion) {
  auto subject = route_rules::read_assertion_subject(assertion);
  if (!subject) return base::fail("account shape");
  return std::move(subject).value();
}

BackendFailure classify_backend_status_failure(const BackendStatusReply& reply,
                                               std::string_view message) {
  if (reply.status != 429 && (reply.status < 500 || reply.status > 599)) {
    return base::Error{std::string(message)};
  }
  BackendUnavailable unavailable;
  unavailable.source = std::string(message) + " (HTTP " + std::to_string(reply.status) + ")";
  if (reply.retry_after_header) {
    std::string_view value = *reply.retry_after_header;
    const bool visible = std::all_of(value.begin(), value.end(),
                                     [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    value = first == std::string_view::npos ? std::string_view{}
                                            : value.substr(first, last - first + 1);
    if (value.starts_with('+')) value.remove_prefix(1);
    const bool digits = !value.empty() && std::all_of(value.begin(), value.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
    if (visible && digits) {
      // Long digit runs only cap; they never overflow.
      std::uint64_t number = 0;
      for (const char c : value) {
        number = std::min<std::uint64_t>(number * 10 + static_cast<unsigned>(c - '0'), 60);
      }
      unavailable.retry_after = seconds(number);
    }
  }
  return unavailable;
}

BackendFailure classify_backend_transport_failure(const TransportFailure& failure) {
  if (failure.kind == TransportFailureKind::other) return base::Error{failure.message};
  return BackendUnavailable{failure.message, std::nullopt, failure.kind};
}

base::Result<Bytes16> draw_session_entropy(const RandomFill& fill) {
  Bytes16 drawn{};
  if (!fill || !fill(drawn).ok() ||
      std::all_of(drawn.begin(), drawn.end(), [](std::uint8_t b) { return b == 0; })) {
    return base::fail("session entropy");
  }
  return drawn;
}

}  // namespace quorvan::v1_client_service
