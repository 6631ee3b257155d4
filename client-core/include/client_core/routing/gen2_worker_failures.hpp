#pragma once

// The Gen2 worker's small pure helpers: the player-facing status a failure maps to, and the
// fingerprint that tells whether a credential pair has changed.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "backend_client/backend_client.hpp"
#include "client_core/error_kinds.hpp"
#include "platform/io_error.hpp"

namespace quorvan::client_core {

// One layer of a failure, outermost first: a context text added around it, one of the client's
// named kinds, the HTTP client's own failure, or an I/O failure below them.
using FailureLayer = std::variant<std::string, SavedLoginExpired, AccessDenied, RateLimited,
                                  CredentialRetired, V1AccessRejected, HttpStatusError, ApiUnreachable,
                                  backend_client::Failure, platform::IoError, StopPending>;

// The worker status codes this produces.
inline constexpr std::uint8_t kWorkerSignInEnded = 6;
inline constexpr std::uint8_t kWorkerRoutingRefused = 9;
inline constexpr std::uint8_t kWorkerWaitBeyondSchedule = 11;
inline constexpr std::uint8_t kWorkerBackendBusy = 12;
inline constexpr std::uint8_t kWorkerBackendUnreachable = 13;

// Somewhere in the chain the backend could not be reached: the client's own unreachable kind,
// or an HTTP client failure that never connected or ran out of time (a reply with a status is
// neither).
bool failure_means_api_unreachable(std::span<const FailureLayer> chain);

// A failure that may pass by itself: a busy reply, or anywhere in the chain an unreachable
// backend, a time-out, a failed connection or a 5xx status; never a refusal.
bool is_transient(std::span<const FailureLayer> chain);

// An API call that may pass when tried again: anywhere in the chain an unreachable backend, or an
// HTTP client failure that ran out of time or never connected, or a 5xx status. A 4xx, a busy
// answer included, is not.
bool is_transient_api_failure(std::span<const FailureLayer> chain);

// Somewhere in the chain, outermost first, an operating-system error with the Windows code 5
// (access denied); errors of other kinds and other codes never match. The route service's
// development driver has its own test of that name over its single-text errors.
bool is_access_denied_error(std::span<const FailureLayer> chain);

// The failure itself (its first layer past the context texts) decides a sign-in that ended (6),
// a busy backend (12, or 11 when it asked for a longer wait than the client schedules) and any
// other refusal (9); else a backend that cannot be reached anywhere in the chain gives 13.
std::optional<std::uint8_t> classify_gen2_worker_failure(std::span<const FailureLayer> chain);

// SHA-256 over a fixed domain text, a zero byte, the first text's length (64-bit little-endian)
// and both texts.
std::array<std::uint8_t, 32> gen2_credentials_fingerprint(std::string_view first,
                                                          std::string_view second);

}  // namespace quorvan::client_core
