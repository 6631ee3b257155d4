#pragma once

// The acknowledgement a status answer carries, built in a test from the status's applications:
// their families sampled through a reader, then the acknowledgement finished.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <utility>

#include "acknowledgement_assembly.hpp"
#include "status_applications.hpp"

namespace quorvan::v1_client_service::testing_support {

// Accepted data with `built`'s applications, and a live notice when `notice`, finished.
inline HostAcknowledgement finished_status_acknowledgement(StatusApplications built,
                                                           bool notice = false) {
  HostAcknowledgement ack;
  ack.wire.state = api_types::V1Gen2AcknowledgementState::accepted_data;
  ack.wire.applications = std::move(built.applications);
  if (notice) ack.wire.notice.emplace();
  ack.scope_samples = std::move(built.samples);
  finish_acknowledgement(ack);
  return ack;
}

// The same with a live notice, `built`'s enrolled families sampled through `reader` first on
// `runner`, which the caller keeps alive past the reader's blocking jobs (their last wake holds
// its strands).
inline HostAcknowledgement sampled_status_acknowledgement(boost::asio::io_context& runner,
                                                          StatusApplications built,
                                                          ApplicationEnrollment& enrollment,
                                                          ScopeStatusReader reader) {
  runner.restart();
  boost::asio::co_spawn(runner,
                        sample_status_families(built, enrollment, nullptr, std::move(reader)),
                        boost::asio::detached);
  runner.run();
  return finished_status_acknowledgement(std::move(built), true);
}

}  // namespace quorvan::v1_client_service::testing_support
