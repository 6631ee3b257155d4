#pragma once

// The task each open Gen2 TCP endpoint of a scope runs: the stream pump carrying the connection,
// and beside it the renewal loop that moves the endpoint to every new scope grant (native lease,
// fresh backend permit, in-band exchange with the relay) and reports each outcome as a scope
// event. The first of the stop signal, a failed renewal and the end of the session decides; the
// others are then ended and awaited. Include only in the scope code's sources and tests.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "v1_client_service/scope_record.hpp"
#include "v1_gen2_tcp/relayed_endpoint.hpp"

namespace quorvan::v1_client_service {

// The scope events that name an endpoint by its record (destination, sequence, physical exit,
// digest); a permit event adds the endpoint's permit diagnostics as its evidence and counts as 0.
void post_scope_endpoint_event(Gen2Scope& scope, std::string_view label, std::int32_t code,
                               const std::array<std::uint8_t, 448>& record);
void post_scope_permit_event(Gen2Scope& scope, std::string_view label,
                             const std::array<std::uint8_t, 448>& record,
                             const v1_gen2_tcp::EndpointPermitDiagnostics& permit,
                             const v1_gen2_tcp::EndpointReceiptDiagnostics& receipt);

enum class EndpointTaskEnd : std::uint8_t { stopped, renewal_failed, session_ended };

struct EndpointTaskOutcome {
  EndpointTaskEnd end = EndpointTaskEnd::stopped;
  std::string error;                                        // renewal_failed
  v1_gen2_tcp::PumpOutcome session = v1_gen2_tcp::PumpOutcome::stopped;  // session_ended
};

struct EndpointTaskInputs {
  std::shared_ptr<Gen2Scope> scope;
  // The worker's stop watch: any change, or its sender gone, ends the task.
  base::Broadcast<std::uint64_t>::Receiver stop;
  // The grant count the endpoint was opened or last renewed under; 0 for none.
  std::shared_ptr<std::atomic<std::uint64_t>> acknowledged_grant;
  std::shared_ptr<v1_gen2_tcp::RelayedEndpoint> endpoint;
  // The account's backend session's endpoint permits.
  v1_gen2_tcp::PermitSource permits;
  v1_gen2_tcp::BlockingSpawner blocking;
};

// The caller's executor must be a strand.
boost::asio::awaitable<EndpointTaskOutcome> tcp_endpoint_lease_task(EndpointTaskInputs inputs);

}  // namespace quorvan::v1_client_service
