#include "v1_client_service/scope_tcp_lease.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/little_endian.hpp"
#include "platform/security/crypto.hpp"
#include "support/scope_event_wait.hpp"
#include "testing/rigs/gen2_endpoint_rig.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using testing::drain;
using testing::echo_destination;
using testing_support::wait_for_event;

struct LeaseTaskRig {
  testing::EndpointRig endpoint;
  std::shared_ptr<Gen2Scope> scope = std::make_shared<Gen2Scope>(7);
  std::shared_ptr<std::atomic<std::uint64_t>> acknowledged =
      std::make_shared<std::atomic<std::uint64_t>>(1);
  base::Broadcast<std::uint64_t>::Sender stop{0};
  std::optional<EndpointTaskOutcome> outcome;
  std::shared_ptr<v1_gen2_tcp::LeaseRenewal> lease;  // the opened endpoint's
  std::string failure;

  LeaseTaskRig() {
    scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
    grant();
  }
  void grant() {
    record_scope_grant(*scope, std::chrono::steady_clock::now() + 30s,
                       std::chrono::steady_clock::now());
  }
  // Opens the endpoint and runs the task beside `game`.
  void run(v1_gen2_tcp::PermitSource permits,
           std::function<asio::awaitable<void>(LeaseTaskRig&)> game) {
    if (!endpoint.divert_and_redeem()) {
      failure = endpoint.failure;
      return;
    }
    asio::co_spawn(endpoint.io, echo_destination(endpoint.destination), asio::detached);
    asio::co_spawn(endpoint.io, [this, permits, game]() -> asio::awaitable<void> {
      auto opened = co_await v1_gen2_tcp::open_relayed_endpoint(endpoint.opening(),
                                                                endpoint.credentials,
                                                                endpoint.clock);
      if (!opened) {
        failure = opened.error().message;
        co_return;
      }
      EndpointTaskInputs inputs{scope, stop.subscribe(), acknowledged,
                                std::make_shared<v1_gen2_tcp::RelayedEndpoint>(
                                    std::move(opened).value()),
                                permits, endpoint.blocking()};
      lease = inputs.endpoint->lease;
      asio::co_spawn(endpoint.io, [this, inputs]() -> asio::awaitable<void> {
        outcome = co_await tcp_endpoint_lease_task(inputs);
      }, asio::detached);
      co_await game(*this);
    }, asio::detached);
    endpoint.io.run();
  }
};

TEST(ScopeTcpLease, EveryNewGrantRenewsTheEndpointInBand) {
  LeaseTaskRig rig;
  std::string echoed;
  rig.run(rig.endpoint.permit_source(), [&](LeaseTaskRig& r) -> asio::awaitable<void> {
    error_code ec;
    co_await asio::async_write(r.endpoint.game, asio::buffer(std::string("a")),
                               asio::redirect_error(asio::use_awaitable, ec));
    for (std::uint64_t n = 1; n <= 2; ++n) {
      r.grant();
      co_await wait_for_event(*r.scope, "tcp_endpoint_renewed", n);
    }
    co_await asio::async_write(r.endpoint.game, asio::buffer(std::string("b")),
                               asio::redirect_error(asio::use_awaitable, ec));
    r.endpoint.game.shutdown(tcp::socket::shutdown_send);
    auto drained = co_await drain(r.endpoint.game);
    echoed = drained.first;
  });
  ASSERT_EQ(rig.failure, "");
  EXPECT_EQ(echoed, "ab");
  ASSERT_TRUE(rig.outcome.has_value());
  EXPECT_EQ(rig.outcome->end, EndpointTaskEnd::session_ended);
  EXPECT_EQ(rig.outcome->session, v1_gen2_tcp::PumpOutcome::completed);
  EXPECT_EQ(rig.acknowledged->load(), 3u);
  EXPECT_EQ(rig.endpoint.relay.counters().renewals_acknowledged, 2u);
  const auto events = rig.scope->events.snapshot();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events.back().details.find("\"current_permit\":{"), std::string::npos);
  EXPECT_NE(events.back().details.find("\"sequence\":3"), std::string::npos);
  // The service's journal names the endpoint as renewed: its destination, sequence, exit and
  // digest, with the permit diagnostics as the evidence.
  ASSERT_TRUE(rig.lease);
  const auto renewed = rig.lease->current_record();
  const auto journal = rig.scope->events.journal();
  ASSERT_FALSE(journal.events.empty());
  const auto& logged = journal.events.back().event;
  EXPECT_EQ(logged.kind, "tcp_endpoint_renewed");
  EXPECT_TRUE(logged.destination.has_value());
  EXPECT_EQ(logged.endpoint_sequence, base::load_le<std::uint64_t>(renewed.data() + 200));
  EXPECT_TRUE(std::equal(logged.physical_exit.begin(), logged.physical_exit.end(),
                         renewed.begin() + 344));
  EXPECT_EQ(logged.ticket_digest, std::optional(platform::sha256(renewed)));
  EXPECT_TRUE(logged.evidence.has_value());
}

// A game that ends its stream whole while a renewal is under way ended its own connection: the
// renewal that then finds the lease stopped is no failure of the endpoint.
TEST(ScopeTcpLease, AStreamCarriedWholeDuringARenewalEndsAsTheGameEndedIt) {
  LeaseTaskRig rig;
  auto real = rig.endpoint.permit_source();
  auto asked = std::make_shared<base::StopFlag::Sender>(false);
  // The permit is answered only once the lease has been stopped by the stream's end.
  v1_gen2_tcp::PermitSource held = [&rig, real, asked](const std::array<std::uint8_t, 448>& record)
      -> asio::awaitable<base::Result<std::vector<std::uint8_t>, v1_gen2_tcp::PermitRefusal>> {
    asked->send(true);
    auto waker = std::make_shared<base::Waker>();
    auto changes = rig.lease->lease_state_handle();
    changes.add_waker(waker);
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (rig.lease->lease_renewal_live() && std::chrono::steady_clock::now() < give_up) {
      co_await base::wait_notified(waker, give_up);
    }
    co_return co_await real(record);
  };
  std::string echoed;
  rig.run(held, [&](LeaseTaskRig& r) -> asio::awaitable<void> {
    error_code ec;
    co_await asio::async_write(r.endpoint.game, asio::buffer(std::string("ab")),
                               asio::redirect_error(asio::use_awaitable, ec));
    r.grant();
    auto asking = asked->subscribe();
    co_await base::until_stopped(asking);
    r.endpoint.game.shutdown(tcp::socket::shutdown_send);
    echoed = (co_await drain(r.endpoint.game)).first;
  });
  ASSERT_EQ(rig.failure, "");
  EXPECT_EQ(echoed, "ab");
  ASSERT_TRUE(rig.outcome.has_value());
  EXPECT_EQ(rig.outcome->end, EndpointTaskEnd::session_ended) << rig.outcome->error;
  EXPECT_EQ(rig.outcome->session, v1_gen2_tcp::PumpOutcome::completed);
  // Nor does the journal record a renewal failure for it.
  for (const char* failed : {"tcp_renew_prepare_failed", "tcp_renew_permit_timeout",
                             "tcp_renew_permit_failed", "tcp_renew_commit_failed"}) {
    EXPECT_EQ(rig.scope->events.count(failed), 0u) << failed;
  }
}

// The backend refuses every permit with HTTP 409.
v1_gen2_tcp::PermitSource refusing_permits() {
  return
      [](const std::array<std::uint8_t, 448>&)
          -> asio::awaitable<base::Result<std::vector<std::uint8_t>, v1_gen2_tcp::PermitRefusal>> {
        co_return base::fail(v1_gen2_tcp::PermitRefusal{"endpoint permit refused", 409});
      };
}

TEST(ScopeTcpLease, ABackendRefusalEndsTheEndpointWithItsStatus) {
  LeaseTaskRig rig;
  error_code game_end;
  rig.run(refusing_permits(), [&](LeaseTaskRig& r) -> asio::awaitable<void> {
    r.grant();
    game_end = (co_await drain(r.endpoint.game)).second;
  });
  ASSERT_EQ(rig.failure, "");
  // The service ended the connection: the game sees a reset, never a clean end of stream.
  EXPECT_EQ(game_end, asio::error::connection_reset) << game_end.message();
  ASSERT_TRUE(rig.outcome.has_value());
  EXPECT_EQ(rig.outcome->end, EndpointTaskEnd::renewal_failed);
  EXPECT_EQ(rig.outcome->error, "endpoint permit refused");
  const auto events = rig.scope->events.snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "tcp_renew_permit_failed");
  EXPECT_EQ(events[0].code, 409);
}

TEST(ScopeTcpLease, WithoutAnAcknowledgedGrantTheTaskEndsSilently) {
  LeaseTaskRig rig;
  rig.acknowledged->store(0);
  rig.run(refusing_permits(),
          [](LeaseTaskRig& r) -> asio::awaitable<void> { co_await drain(r.endpoint.game); });
  ASSERT_EQ(rig.failure, "");
  ASSERT_TRUE(rig.outcome.has_value());
  EXPECT_EQ(rig.outcome->end, EndpointTaskEnd::renewal_failed);
  EXPECT_EQ(rig.outcome->error, "no acknowledged initial scope grant");
  EXPECT_TRUE(rig.scope->events.snapshot().empty());
}

TEST(ScopeTcpLease, TheStopSignalWins) {
  LeaseTaskRig rig;
  rig.run(refusing_permits(), [](LeaseTaskRig& r) -> asio::awaitable<void> {
    r.stop.send(1);
    co_await drain(r.endpoint.game);
  });
  ASSERT_EQ(rig.failure, "");
  ASSERT_TRUE(rig.outcome.has_value());
  EXPECT_EQ(rig.outcome->end, EndpointTaskEnd::stopped);
}

}  // namespace
}  // namespace quorvan::v1_client_service
