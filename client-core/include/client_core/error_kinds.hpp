#pragma once

// The client's named failures: each kind is its own type, with the sentence the views and the log
// show (display) and its debug form (the kind's name, then its one field in parentheses or its
// named fields in braces). Code that must react to a failure recognises it by its type, never by
// its text. Only `Unsubmitted` and `AuthStep` carry a source: the error reached next when the
// chain is walked from them.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/io_error.hpp"
#include "route_rules/busy_gate.hpp"

namespace quorvan::client_core {

// The request was started under a sign-in that is no longer the current one.
struct CredentialRetired {
  std::string display() const;
  std::string debug() const { return "CredentialRetired"; }
};

// One routing credential: the identity bytes of its access token (a digest: the token itself is
// never kept), the running number of its acquisition and the account generation it was acquired
// under.
struct CredentialId {
  std::array<std::uint8_t, 32> token{};
  std::uint64_t acquisition = 0;
  std::uint64_t login = 0;
  bool operator==(const CredentialId&) const = default;
  // The token shows only as a short prefix.
  std::string debug() const;
};
// The identity bytes of an access token.
std::array<std::uint8_t, 32> token_identity(std::string_view access_token);

// Requests to the account server: sign-in refresh, account.
struct AccountSignInSlot {
  bool operator==(const AccountSignInSlot&) const = default;
};
// What authorises a request: nothing, the account sign-in, or a routing credential.
using CredentialSlot = std::variant<std::monostate, AccountSignInSlot, CredentialId>;
// "Quorvan account" for the account sign-in, "Quorvan routing" otherwise.
std::string_view server_of(const CredentialSlot& slot);

// The routing server refused a routing credential (401), or the client refused locally one the
// server refused before.
class V1AccessRejected {
 public:
  V1AccessRejected(std::string message, std::optional<std::array<std::uint8_t, 32>> token,
                   std::optional<CredentialId> credential)
      : message_(std::move(message)), token_(token), credential_(std::move(credential)) {}
  const std::string& message() const { return message_; }
  const std::optional<std::array<std::uint8_t, 32>>& token() const { return token_; }
  const std::optional<CredentialId>& credential() const { return credential_; }

  std::string display() const { return "Quorvan routing access needs renewing (" + message_ + ")"; }
  std::string debug() const;

 private:
  std::string message_;
  std::optional<std::array<std::uint8_t, 32>> token_;
  std::optional<CredentialId> credential_;
};

// The routing credentials the server refused, process-wide: the last 64 are kept.
inline constexpr std::size_t kRefusedCredentialsKept = 64;
void remember_refused_credential(const CredentialId& credential);
bool credential_was_refused(const CredentialId& credential);

// The backend refused the saved sign-in with 401; the sign-in has been ended.
struct SavedLoginExpired {
  std::string display() const { return "saved login expired; sign in again"; }
  std::string debug() const { return "SavedLoginExpired"; }
};

// The busy wait of a backend service is the failure the shared route rules raise; the client
// names it with its own.
using route_rules::kAccountService;
using route_rules::kRoutingService;
using route_rules::RateLimited;

// A step of proving the request pipe's server failed: a Windows call (with its error) or a
// validation (without one).
class AuthStep {
 public:
  explicit AuthStep(std::string operation, std::optional<platform::IoError> native = std::nullopt)
      : operation_(std::move(operation)), native_(std::move(native)) {}
  const std::string& operation() const { return operation_; }
  // The source in the chain, when the step was a Windows call.
  const std::optional<platform::IoError>& native() const { return native_; }

  std::string display() const;
  std::string debug() const;

 private:
  std::string operation_;
  std::optional<platform::IoError> native_;
};

// The install-authorization pipe refused this Windows user (error 5); the cause of an
// `Unsubmitted`.
struct InstalledByAnotherAccount {
  std::string display() const { return "the install host accepts only the Windows user who ran Setup"; }
  std::string debug() const { return "InstalledByAnotherAccount"; }
};

// A request on the Gen2 request pipe or the install-authorization pipe failed before the other
// side received it, so it may be sent again. Its cause is its source in the chain.
class Unsubmitted {
 public:
  using Cause = std::variant<platform::IoError, InstalledByAnotherAccount>;
  explicit Unsubmitted(Cause cause) : cause_(std::move(cause)) {}
  const Cause& cause() const { return cause_; }

  std::string display() const { return "Gen2 request was not submitted"; }
  std::string debug() const;

 private:
  Cause cause_;
};

// A sentence of the update flow's own, shown as it is.
class UpdaterMessage {
 public:
  explicit UpdaterMessage(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::string display() const { return text_; }
  std::string debug() const;

 private:
  std::string text_;
};

// The player disconnected while a connection was still starting; the stop takes effect when the
// route service answers. The run of blanks is the system's own text.
struct StopPending {
  std::string display() const;
  std::string debug() const { return "StopPending"; }
};

// A backend reply with status 401, 402 or 403.
class AccessDenied {
 public:
  // The message is the reply body as UTF-8 (bad sequences replaced), trimmed of white space at
  // both ends, cut to its first 160 characters, with every control character among them dropped.
  static AccessDenied from_reply(std::uint16_t status, std::string_view body);
  std::uint16_t status() const { return status_; }
  const std::string& message() const { return message_; }

  std::string display() const;
  std::string debug() const;

 private:
  AccessDenied(std::uint16_t status, std::string message)
      : status_(status), message_(std::move(message)) {}
  std::uint16_t status_;
  std::string message_;
};

// A backend request could not be sent or got no reply; the text names no host.
class ApiUnreachable {
 public:
  explicit ApiUnreachable(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  std::string display() const { return "Quorvan API unreachable: " + text_; }
  std::string debug() const;

 private:
  std::string text_;
};

// A backend reply with a status from 400 to 599 that no other kind covers: the status, its
// reason phrase and the URL asked.
class HttpStatusError {
 public:
  HttpStatusError(std::uint16_t status, std::string url) : status_(status), url_(std::move(url)) {}
  std::uint16_t status() const { return status_; }
  std::string display() const;
  std::string debug() const { return "HttpStatusError(" + std::to_string(status_) + ")"; }

 private:
  std::uint16_t status_;
  std::string url_;
};

struct UpdaterStarting {
  std::string display() const { return "the Quorvan updater is still starting"; }
  std::string debug() const { return "UpdaterStarting"; }
};
struct UpdateNotChecked {
  std::string display() const { return "Quorvan hasn't checked for updates yet."; }
  std::string debug() const { return "UpdateNotChecked"; }
};
// The two below show one sentence yet stay different kinds.
struct UpdaterStopped {
  std::string display() const;
  std::string debug() const { return "UpdaterStopped"; }
};
struct UpdaterUnavailable {
  std::string display() const;
  std::string debug() const { return "UpdaterUnavailable"; }
};

// The earlier route service's conflict messages: true when the text holds one of its phrases
// (exact case).
bool is_old_service_conflict(std::string_view text);

}  // namespace quorvan::client_core
