#pragma once

// The client end of the route service's request pipe: each request opens a connection of its
// own, proves that the pipe's server is the registered route service, sends one request and
// reads one acknowledgement, checks that it answers the request, and closes the connection.
// Nothing here retries; callers decide. A failure that certainly did not reach the service is
// marked unsubmitted.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "api_types/pipe/gen2_pipe.hpp"
#include "base/blocking_spawner.hpp"
#include "base/result.hpp"
#include "client_core/error_kinds.hpp"
#include "client_core/routing/gen2_service_session.hpp"
#include "client_core/service/pipe_server_proof.hpp"
#include "client_gui/tasks/gen2_worker.hpp"

namespace quorvan::client_gui {

using Gen2Reply = client_core::Gen2ServiceSession;
using Gen2PipeResult = base::Result<Gen2Reply, Gen2StepFailure>;

inline constexpr std::size_t kGen2RequestLimit = 1'065'984;
inline constexpr std::size_t kGen2SelectionLimit = 1'048'576;
inline constexpr std::uint32_t kGen2AcknowledgementLimit = 131'072;
inline constexpr std::chrono::seconds kGen2ExchangeLimit{15};

struct Gen2PipeTarget {
  // The pipe I/O and the proof's service manager calls block: they run here.
  base::BlockingSpawner blocking_pool;
  std::string pipe_name = std::string(api_types::kGen2PipeName);
  using Prove = std::function<base::Result<client_core::PipeServerProof, client_core::AuthStep>(
      const platform::NamedPipeClient&)>;
  Prove prove = client_core::prove_route_service_pipe;
  std::chrono::milliseconds exchange_limit = kGen2ExchangeLimit;
};

boost::asio::awaitable<Gen2PipeResult> send_gen2_request(
    const Gen2PipeTarget& target, api_types::V1Gen2ClientCommand command,
    std::optional<api_types::Bytes16> service_epoch);
// "accepted selection revision required" for revision 0, without opening the pipe.
boost::asio::awaitable<Gen2PipeResult> request_gen2_status(const Gen2PipeTarget& target,
                                                           std::uint64_t accepted_revision,
                                                           api_types::Bytes16 service_epoch);
// "Gen2 selection request bound" for a selection encoded beyond 1,048,576 bytes.
boost::asio::awaitable<Gen2PipeResult> send_gen2_selection(const Gen2PipeTarget& target,
                                                           api_types::V1Gen2Selection selection,
                                                           api_types::Bytes16 service_epoch);

// "diagnostic request bounds" for a request of the wrong shape, without opening the pipe. The
// page that comes back answers this request or the reply is refused.
boost::asio::awaitable<Gen2PipeResult> request_gen2_diagnostics(
    const Gen2PipeTarget& target, api_types::Bytes16 service_epoch,
    api_types::V1Gen2DiagnosticRequest request);

}  // namespace quorvan::client_gui
