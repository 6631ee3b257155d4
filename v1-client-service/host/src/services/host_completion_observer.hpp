#pragma once

// The completion observer of the run phase: it keeps the runtime pipe served, one client at a
// time, for as long as the installation it belongs to is intact. Before every client it proves
// again the protected install store and the installed recovery program; a failure that lasts
// ends it with an error, which ends the run. Client failures never end it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "base/result.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "v1_client_service/host_sync.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

using migration::MigrationError;

inline constexpr std::chrono::milliseconds kObserverTransientPause{250};
inline constexpr std::chrono::seconds kCompletionClientLimit{10};

using StoreVerify = std::function<base::Result<void, MigrationError>()>;

struct CompletionObserverInputs {
  platform::NamedPipeServer first;
  // True, or its owner gone, asks the observer to end.
  StopFlag::Receiver stop;
  StoreVerify verify_store;
  // Opens and verifies the recovery program once; the answer is its re-check, which holds the
  // open program for as long as it lives.
  std::function<base::Result<StoreVerify, MigrationError>()> open_recovery_program;
  // One more instance of the runtime pipe (never the first).
  std::function<base::Result<platform::NamedPipeServer, MigrationError>()> create_instance;
  // Answers one connected client; blocking, with deadlines of its own.
  std::function<void(platform::NamedPipeServer&)> serve_client;
  // Runs a job on the blocking pool; false when the pool takes no more.
  std::function<bool(std::function<void()>)> spawn_blocking;
};

// Answers true at once when the flag is already true or its owner gone; otherwise waits until
// `delay` passes or the flag says stop, then answers the flag. The pause and the stop are of equal
// weight, yet which of them ends the wait changes nothing: the answer is the flag's value either
// way, so no order between them is needed. The executor must be a strand.
boost::asio::awaitable<bool> wait_or_stop(std::chrono::steady_clock::duration delay,
                                          StopFlag::Receiver& stop);

// None when it ended for the stop flag; otherwise the failure, a service failure of the
// installation stage. The executor must be a strand.
boost::asio::awaitable<std::optional<ServiceError>> precommit_completion_observer(
    CompletionObserverInputs inputs);

}  // namespace quorvan::v1_client_service
