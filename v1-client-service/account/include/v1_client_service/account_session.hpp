#pragma once

// An account session's backend proof: whether it is still usable, its two-minute grace after the
// proof deadline, the preparation and application of an authority refresh with the failure
// classes a refresh can meet, and the binding of requests to the issued installation. Every
// routine runs under the session's lock, held by the caller; none blocks.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "api_types/backend/authority_status.hpp"
#include "api_types/pipe/install_bindings.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "v1_client_service/issued_identity.hpp"
#include "v1_data_plane/configuration/ticket_time.hpp"

namespace quorvan::v1_client_service {

using api_types::InstallationBinding;
using api_types::Issued;
using MonotonicInstant = std::chrono::steady_clock::time_point;
using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

inline constexpr std::chrono::seconds kProofGrace{120};
inline constexpr std::size_t kMaxBearerCredential = 16384;
using api_types::kAuthorityStatusPath;

struct ProofWatchState {
  MonotonicInstant deadline{};
};

struct AuthorityOutcome {
  std::uint8_t code = 0;
  MonotonicInstant at{};
};

struct AccountSession {
  std::string local_credential;
  std::string principal_text;
  std::uint64_t local_generation = 0;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  bool stopped = false;
  // True once the session stops; a session that is gone counts as stopped. The session's tasks
  // and its scopes' workers subscribe to it.
  base::StopFlag::Sender stop_signal{false};
  // The proof deadline as last installed, kept only here; the session's waits subscribe to its
  // changes.
  base::Broadcast<ProofWatchState>::Sender proof_watch{ProofWatchState{}};
  MonotonicInstant proof_deadline() const { return proof_watch.borrow().deadline; }
  // Installs a new deadline and wakes every wait on it.
  void set_proof_deadline(MonotonicInstant deadline) {
    proof_watch.send(ProofWatchState{deadline});
  }
  std::optional<MonotonicInstant> authority_not_before;
  std::uint8_t clock_disagreements = 0;
  std::uint64_t credential_sequence = 0;
  std::string bearer_credential;
  InstallationBinding backend_binding;
  Bytes16 installation_id{};
  Bytes16 account_id{};
  // The session's own 16 random bytes, never all zero.
  Bytes16 entropy{};
  std::uint64_t generation = 0;
  std::optional<SharedIssued> issued_installation;

  // The ticket clock's estimate of now; unset reads as this PC's clock, never control-plane time.
  std::function<v1_data_plane::TicketClockEstimate()> ticket_clock;
  // The monotonic clock the routines read; replaceable so the boundaries can be exercised.
  std::function<MonotonicInstant()> clock = [] { return std::chrono::steady_clock::now(); };
};

enum class AccountProofState { valid, grace, stopped };

// The local principal that opened a session.
struct SessionPrincipal {
  std::string local_credential;
  std::uint64_t local_generation = 0;
};

enum class AuthorityRefreshFailure {
  OldProofExpired,
  CredentialsChanged,
  Unavailable,
  ClockDisagreement,
  SessionStopped,
};
std::string_view refresh_failure_text(AuthorityRefreshFailure kind);

// How a transport failure arose; time-outs and connection failures are told apart for the
// outcome codes.
enum class TransportFailureKind { timeout, connect, send, body, other };
struct TransportFailure {
  TransportFailureKind kind = TransportFailureKind::other;
  std::string message;
};

// A backend failure worth retrying; its text is "authority temporarily unavailable".
struct BackendUnavailable {
  std::string source;
  std::optional<std::chrono::seconds> retry_after;
  std::optional<TransportFailureKind> transport;  // set when the source is a transport failure
};
struct AuthorityClockDisagreement {};
using BackendFailure = std::variant<BackendUnavailable, AuthorityClockDisagreement, base::Error>;
std::string backend_failure_text(const BackendFailure& failure);

// The outcome of a failed refresh: its kind, the retry-after it carried, and the failure received.
struct ReportedRefreshFailure {
  AuthorityRefreshFailure kind;
  std::optional<std::chrono::seconds> retry_after;
  std::string reported;
};

struct AuthorityRefreshRequest {
  std::string path{kAuthorityStatusPath};
  std::string bearer_credential;
  std::uint64_t sequence_at_prepare = 0;
  std::optional<MonotonicInstant> deadline_at_prepare;
};

// A successful authority reply as the exchange hands it over.
struct AuthorityReply {
  std::uint64_t sequence = 0;  // the credential sequence the request was prepared under
  InstallationBinding binding;
  std::string bearer_credential;
  MonotonicInstant deadline{};
};

// The session and the lock its routines run under.
struct LockedAccountSession {
  // Still a lock, not a lane: its readers (the blocking pool's expiry check, a redeemed
  // connection's permit check, the principal's request tasks, the host port's proof check) are
  // synchronous and a lane's `call` would serve them too; they sit in four wings and have not yet
  // been moved to one.
  std::mutex lock;
  AccountSession session;
};

// Fills its span from a random generator; the system's for a session.
using RandomFill = std::function<base::Status(std::span<std::uint8_t>)>;
// A new session's entropy, drawn from `fill`: "session entropy" when the generator fails or
// gives 16 zero bytes.
base::Result<Bytes16> draw_session_entropy(const RandomFill& fill);

// Clears running, publishes the stop, sets stopped and empties the bearer credential.
void stop_account_session(AccountSession& session);

base::Result<std::optional<MonotonicInstant>> check_account_session_expiry(AccountSession& session);
AccountProofState account_session_proof_state(AccountSession& session);
base::Result<std::chrono::nanoseconds> account_session_proof_remaining(AccountSession& session);

base::Result<AuthorityRefreshRequest> prepare_authority_refresh(AccountSession& session,
                                                                const SessionPrincipal& principal,
                                                                std::string_view bearer);

base::Result<void, AuthorityRefreshFailure> apply_authority_refresh(
    AccountSession& session, const AuthorityReply& reply, MonotonicInstant new_deadline,
    std::optional<MonotonicInstant> deadline_at_prepare, bool replace_credentials);

base::Result<void, ReportedRefreshFailure> apply_authority_status_result(
    AccountSession& session, std::uint64_t sequence_at_prepare,
    base::Result<AuthorityReply, BackendFailure> result,
    std::optional<MonotonicInstant> deadline_at_prepare, bool replace_credentials);

std::chrono::nanoseconds authority_attempt_time_limit(MonotonicInstant now,
                                                      std::optional<MonotonicInstant> deadline,
                                                      unsigned attempt);

std::uint8_t authority_outcome_code(const ReportedRefreshFailure& failure,
                                    const BackendFailure* received);

// The issued-installation binding a session's request carries.
struct IssuedRequestBinding {
  Bytes32 device_id{};
  Bytes32 first{};
  Bytes32 second{};
  Bytes16 installation_id{};
  std::uint64_t generation = 0;
  std::uint64_t value = 0;

  friend bool operator==(const IssuedRequestBinding&, const IssuedRequestBinding&) = default;
};

base::Result<IssuedRequestBinding> bind_issued_installation_session(AccountSession& session,
                                                                    const Bytes32& first,
                                                                    const Bytes32& second,
                                                                    std::uint64_t value);
base::Result<IssuedRequestBinding> issued_installation_binding_of(const AccountSession& session);

// What the session check reads of a validated endpoint record.
struct EndpointRecordBinding {
  std::uint8_t account_binding_kind = 0;
  Bytes16 first_binding{};
  Bytes16 second_binding{};
  std::uint64_t generation = 0;
};

base::Status check_endpoint_record_session(AccountSession& session,
                                           const EndpointRecordBinding& record);

base::Result<Bytes16> parse_account_key(std::string_view key);
// The account text a sign-in's assertion names (the "sub" of its middle piece), for
// `parse_account_key`; "account shape" when the assertion cannot be read.
base::Result<std::string> assertion_account(std::string_view assertion);

// A reply with a status outside 200 to 299, as the classification reads it.
struct BackendStatusReply {
  unsigned status = 0;
  std::optional<std::string> retry_after_header;
};
BackendFailure classify_backend_status_failure(const BackendStatusReply& reply,
                                               std::string_view message);
BackendFailure classify_backend_transport_failure(const TransportFailure& failure);

}  // namespace quorvan::v1_client_service
