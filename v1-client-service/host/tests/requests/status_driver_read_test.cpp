// The status of a ready game read from the modelled driver: the scope published there, its
// grant status read through the device the service opens, and the acknowledgement the host
// assembles from it with what the scope's UDP worker published.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "acknowledgement_assembly.hpp"
#include "status_applications.hpp"
#include "support/engine_rig.hpp"
#include "support/status_acknowledgement.hpp"
#include "v1_client_service/scope_enrollment.hpp"
#include "v1_client_service/udp_remote_table.hpp"

namespace quorvan::v1_client_service {
namespace {

using testing_support::DriverPublishedScope;

// The status of a ready game as a principal reads it: its scope's grant status read from the
// driver, with what the scope's UDP worker published (its relay path's ping and loss, the route
// entry of the remote it answered) in the live notice. Once the driver holds no grant for the
// scope, the game reads unavailable, though the scope's own grant deadline is still ahead.
TEST(ScopeEngineListener, TheStatusReadsTheGamesScopeFromTheDriverWithItsRelayQuality) {
  DriverPublishedScope published;
  ASSERT_EQ(published.start(), "");
  auto& scope = published.scope;
  scope->application_digest.fill(0x5a);
  const auto now = std::chrono::steady_clock::now();
  record_scope_grant(*scope, now + std::chrono::seconds(20), now, 1);
  scope->udp_started.send(true);
  const api_types::V1Gen2RelayMetrics metrics{12, 2, 5};
  record_scope_udp_quality(*scope, metrics, std::chrono::system_clock::now());
  publish_scope_udp_remotes(*scope, {{{"exit-a"}, udp_path_quality_word(metrics), 23, 1}});
  base::Broadcast<bool>::Sender retired(false);
  RegisteredScope entry{scope, retired.subscribe()};
  entry.game = ScopeGameName{"alpha", 4};
  // The status reads the families its owner enrolled.
  ApplicationEnrollment enrollment;
  enrollment.scope_table.emplace(enrollment_key(scope->application_digest, 4), entry);

  // The runner outlives the pool's jobs: a read's last wake holds the runner's strands.
  boost::asio::io_context runner;
  boost::asio::thread_pool pool(1);
  ScopeStatusReader reader;
  reader.blocking = [&pool](std::function<void()> job) {
    boost::asio::post(pool, std::move(job));
    return true;
  };
  auto status = [&] {
    return testing_support::sampled_status_acknowledgement(
        runner, status_applications({"alpha"}, {entry}), enrollment, reader);
  };

  auto ack = status();
  ASSERT_EQ(ack.wire.applications.size(), 1u);
  const auto* ready =
      std::get_if<api_types::V1Gen2TcpReadyRestartRequired>(&ack.wire.applications[0].status.value);
  ASSERT_NE(ready, nullptr);
  EXPECT_EQ(ready->remaining_ms, 1000u);
  EXPECT_EQ(ready->udp_guard, api_types::V1Gen2UdpGuard::guard_present_bounded);
  ASSERT_TRUE(ack.wire.notice);
  ASSERT_EQ(ack.wire.notice->relay_quality.size(), 1u);
  EXPECT_EQ(ack.wire.notice->relay_quality[0].slug, "alpha");
  EXPECT_EQ(ack.wire.notice->relay_quality[0].metrics, metrics);
  ASSERT_EQ(ack.wire.notice->udp_routes.count("alpha"), 1u);
  const auto& route = ack.wire.notice->udp_routes.at("alpha");
  EXPECT_EQ(route.relays, std::vector<std::string>{"exit-a"});
  EXPECT_EQ(route.direct_icmp_ms, std::optional<std::uint16_t>(23));
  EXPECT_EQ(route.destination, 1u);
  EXPECT_EQ(route.relay_metrics, std::optional(metrics));

  // The driver's grant gone (its revoke completes once the listener is closed): its status read
  // is refused, the scope stops and the game reads unavailable with no notice left.
  scope->native.grant_listener.reset();
  base::Result<void, ServiceError> revoked = base::fail(ServiceError::message("not attempted"));
  for (int attempt = 0; attempt < 250 && !revoked; ++attempt) {
    revoked = scope->native.grant->revoke();
    if (!revoked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(revoked.ok()) << revoked.error().display();
  ack = status();
  ASSERT_EQ(ack.wire.applications.size(), 1u);
  EXPECT_TRUE(
      std::holds_alternative<api_types::V1Gen2Unavailable>(ack.wire.applications[0].status.value));
  EXPECT_FALSE(ack.wire.notice);
  EXPECT_EQ(ack.wire.status_budget_ms, 0u);
  pool.join();
}

}  // namespace
}  // namespace quorvan::v1_client_service
