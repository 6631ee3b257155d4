#pragma once

// One attempt at retiring a scope's native objects: the blocking retirement run on the blocking
// pool, a native failure sample taken when it failed and the journal's sample gate allows one,
// and every way the attempt can end reduced to three outcomes. The scope's stop path decides from
// the outcome whether to try again. Include only in the scope code's sources and tests.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "v1_client_service/scope_record.hpp"
#include "v1_client_service/scope_retirement.hpp"
#include "v1_gen2_tcp/native_session.hpp"

namespace quorvan::v1_client_service {

struct NativeRetirementOutcome {
  enum class Kind : std::uint8_t { Retired, WindowsError, Failed };
  Kind kind = Kind::Failed;
  std::uint32_t windows_error = 0;  // for WindowsError

  friend bool operator==(const NativeRetirementOutcome&, const NativeRetirementOutcome&) = default;
};

// Forced, or when the journal's last sample is 10 s old or there is none: one sample taken and
// kept in the scope's journal. Nothing without a sampler. Blocking.
void record_native_failure_sample(Gen2Scope& scope, bool force,
                                  const NativeFailureSampler& sampler);

using NativeRetireStep = std::function<base::Result<void, RetirementFailure>()>;

// The attempt's end: success, the failure's Windows error, or Failed for a failure without one
// and for a blocking task that ended without a result.
NativeRetirementOutcome native_retirement_outcome(
    const std::optional<base::Result<void, RetirementFailure>>& ended);

// The blocking job of one attempt: `retire`, then on failure the unforced sample.
NativeRetireStep native_retirement_job(std::shared_ptr<Gen2Scope> scope, NativeRetireStep retire,
                                       NativeFailureSampler sampler);

// Runs the job on the blocking pool and waits for it; a pool that takes no work gives Failed.
// Dropped before it ends, the job still runs to its end and its result is discarded. The caller's
// executor must be a strand.
boost::asio::awaitable<NativeRetirementOutcome> retire_scope_native_blocking(
    std::shared_ptr<Gen2Scope> scope, NativeRetireStep retire, NativeFailureSampler sampler,
    v1_gen2_tcp::BlockingSpawner blocking);

// The attempt raced against the scope's retry deadline, the attempt checked first; none when the
// deadline came first.
boost::asio::awaitable<std::optional<NativeRetirementOutcome>> wait_native_retirement(
    std::shared_ptr<Gen2Scope> scope, NativeRetireStep retire, NativeFailureSampler sampler,
    v1_gen2_tcp::BlockingSpawner blocking, ScopeInstant retry_deadline);

}  // namespace quorvan::v1_client_service
