/*
 * Sorts a failure, given as a chain of layers, into answers the routing worker can act on: whether
 * it is transient, whether the API was unreachable, and which worker code it maps to. Plain text
 * layers are skipped to find the failure itself, whose type can settle the answer before deeper
 * layers are searched. The file also derives a fixed-size fingerprint from two credential strings.
 */
#include "client_core/routing/gen2_worker_failures.hpp"

#include <algorithm>
#include <string>

#include "base/little_endian.hpp"
#include "platform/security/crypto.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::client_core {

namespace {

constexpr std::string_view kFingerprintDomain = "quorvan-gen2-credentials-v1";

// Merges several lambdas into one visitor, and the guide below deduces their types. A lambda for
// an exact type is preferred over the generic one, which serves as the fallback.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

bool failure_means_api_unreachable(std::span<const FailureLayer> chain) {
  return std::any_of(chain.begin(), chain.end(), [](const FailureLayer& layer) {
    if (std::holds_alternative<ApiUnreachable>(layer)) return true;
    if (const auto* http = std::get_if<backend_client::Failure>(&layer)) {
      return http->step == backend_client::Step::connect || http->timed_out;
    }
    return false;
  });
}

// Counts everything that means unreachable and also any 5xx status, at whatever depth in the
// chain.
bool is_transient_api_failure(std::span<const FailureLayer> chain) {
  return std::any_of(chain.begin(), chain.end(), [](const FailureLayer& layer) {
    if (std::holds_alternative<ApiUnreachable>(layer)) return true;
    if (const auto* http = std::get_if<backend_client::Failure>(&layer)) {
      return http->timed_out || http->step == backend_client::Step::connect;
    }
    const auto* status = std::get_if<HttpStatusError>(&layer);
    return status != nullptr && status->status() >= 500 && status->status() <= 599;
  });
}

bool is_transient(std::span<const FailureLayer> chain) {
  // The first layer that is not text decides first. A refusal there is final even if a deeper
  // layer says the API was unreachable, while a rate limit is worth another try.
  const auto itself = std::find_if(chain.begin(), chain.end(), [](const FailureLayer& layer) {
    return !std::holds_alternative<std::string>(layer);
  });
  if (itself != chain.end()) {
    if (std::holds_alternative<AccessDenied>(*itself)) return false;
    if (std::holds_alternative<V1AccessRejected>(*itself)) return false;
    if (std::holds_alternative<RateLimited>(*itself)) return true;
  }
  if (failure_means_api_unreachable(chain)) return true;
  // Order matters: a timed-out IoError counts only after an HTTP client failure has been seen. A
  // Failure followed by that error is transient, but the error alone, say from a local file, is
  // not.
  bool inside_http_failure = false;
  for (const FailureLayer& layer : chain) {
    if (const auto* status = std::get_if<HttpStatusError>(&layer)) {
      if (status->status() >= 500 && status->status() <= 599) return true;
    }
    if (std::holds_alternative<backend_client::Failure>(layer)) inside_http_failure = true;
    // A time-out below the HTTP client's own failure is the request's time-out.
    const auto* io = std::get_if<platform::IoError>(&layer);
    if (inside_http_failure && io != nullptr && io->kind == platform::IoErrorKind::timed_out) {
      return true;
    }
  }
  return false;
}

// Looks for the Windows error code in the I/O layers; the AccessDenied layer type, which carries
// an HTTP status, does not count here.
bool is_access_denied_error(std::span<const FailureLayer> chain) {
  return std::ranges::any_of(chain, [](const FailureLayer& layer) {
    const auto* io = std::get_if<platform::IoError>(&layer);
    return io != nullptr && io->windows_error == platform::win32::kAccessDenied;
  });
}

std::optional<std::uint8_t> classify_gen2_worker_failure(std::span<const FailureLayer> chain) {
  const auto itself = std::find_if(chain.begin(), chain.end(), [](const FailureLayer& layer) {
    return !std::holds_alternative<std::string>(layer);
  });
  if (itself != chain.end()) {
    const auto code = std::visit(
        Overloaded{[](const SavedLoginExpired&) -> std::optional<std::uint8_t> {
                     return kWorkerSignInEnded;
                   },
                   [](const AccessDenied& denied) -> std::optional<std::uint8_t> {
                     // Status 401 means the sign-in has ended; any other denial is a refusal to
                     // route.
                     return denied.status() == 401 ? kWorkerSignInEnded : kWorkerRoutingRefused;
                   },
                   [](const V1AccessRejected&) -> std::optional<std::uint8_t> {
                     return kWorkerRoutingRefused;
                   },
                   [](const RateLimited& busy) -> std::optional<std::uint8_t> {
                     return busy.beyond() ? kWorkerWaitBeyondSchedule : kWorkerBackendBusy;
                   },
                   [](const auto&) -> std::optional<std::uint8_t> { return std::nullopt; }},
        *itself);
    if (code) return code;
  }
  // Reached only when the failure itself has no code of its own, so a refusal or rate limit is
  // never reported as unreachable. With nullopt the caller gets no classification.
  if (failure_means_api_unreachable(chain)) return kWorkerBackendUnreachable;
  return std::nullopt;
}

std::array<std::uint8_t, 32> gen2_credentials_fingerprint(std::string_view first,
                                                          std::string_view second) {
  // The hashed layout is the domain, a zero byte, the length of `first` as 8 little-endian bytes,
  // then both strings. The length keeps ("ab", "c") and ("a", "bc") apart, as it is 2 in one and 1
  // in the other. Changing any part changes every fingerprint.
  std::string message(kFingerprintDomain);
  message.push_back('\0');
  std::uint8_t length[8];
  base::store_le<std::uint64_t>(length, first.size());
  message.append(reinterpret_cast<const char*>(length), sizeof length);
  message.append(first);
  message.append(second);
  const auto digest = platform::sha256(message);
  // Must come after the hashing, which reads this same buffer.
  platform::secure_wipe({reinterpret_cast<std::uint8_t*>(message.data()), message.size()});
  std::array<std::uint8_t, 32> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

}  // namespace quorvan::client_core
