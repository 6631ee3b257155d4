#include "v1_gen2_tcp/epb_exit_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include <atomic>
#include <future>

#include "testing/rigs/gen2_endpoint_rig.hpp"
#include "testing/rigs/gen2_permits.hpp"
#include "testing/fixtures/test_relay_gen2.hpp"
#include "v1_gen2_tcp/stream_pump.hpp"

namespace quorvan::v1_gen2_tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using testing::drain;
using testing::echo_destination;
using testing::loopback;

struct ExitRig {
  ExitRig() {
    tls->add_certificate_authority(asio::buffer(relay.ca_pem()));
    tls->set_verify_mode(asio::ssl::verify_peer);
  }
  ~ExitRig() { pool.join(); }

  // A permit pinned to the test relay's certificate, naming the relay as its ingress.
  RelayPermit permit(bool registered) {
    auto fields = testing::good_permit_fields(8000);
    fields.ingress = loopback(relay.port());
    const auto der = relay.certificate_der();
    fields.exit_certificate = sha256_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
    const auto bytes = signer.sign(fields);
    if (registered) relay.register_endpoint(bytes, loopback(destination.local_endpoint().port()));
    auto shaped = check_relay_permit_shape(bytes);
    EXPECT_TRUE(shaped) << shaped.error().message;
    return shaped ? *shaped : RelayPermit{};
  }

  EpbExitInputs inputs(RelayPermit permit, std::optional<NativeGuard> guard) {
    tcp::socket socket(io);
    socket.open(tcp::v4());
    return EpbExitInputs{std::move(socket),
                         testing::TestRelayGen2::kTlsName,
                         std::move(permit),
                         std::chrono::steady_clock::now() + 30s,
                         socket_stop.subscribe(),
                         native_stop.subscribe(),
                         std::move(guard),
                         tls,
                         std::nullopt};
  }

  BlockingSpawner blocking() {
    return [this](std::function<void()> job) {
      asio::post(pool, std::move(job));
      return true;
    };
  }

  // Opens once and returns the failure text, or "opened" (the session is dropped at once).
  std::string open(EpbExitInputs in, NativeLeaseRefresh refresh) {
    std::string failure = "not finished";
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      auto opened = co_await open_epb_exit_session(std::move(in), blocking(), std::move(refresh));
      if (!opened) {
        failure = opened.error().message;
        co_return;
      }
      failure = "opened";
    }, asio::detached);
    io.run();
    io.restart();
    return failure;
  }

  testing::TestRelayGen2 relay;
  testing::PermitSigner signer;
  asio::io_context io;
  asio::thread_pool pool{1};
  tcp::acceptor destination{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<asio::ssl::context> tls =
      std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  base::StopFlag::Sender socket_stop{false};
  base::StopFlag::Sender native_stop{false};
};

NativeGuard guard_until(std::chrono::steady_clock::duration ahead, bool stopped = false) {
  NativeGuard guard{std::make_shared<SessionCell>(), std::make_shared<NativeLeaseHolder>()};
  guard.state->state.stopped = stopped;
  guard.state->state.native_deadline = std::chrono::steady_clock::now() + ahead;
  return guard;
}

TEST(EpbExitSession, CarriesAGameConnectionThroughTheExitAndBack) {
  ExitRig rig;
  tcp::acceptor listener(rig.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket game(rig.io);
  game.connect(listener.local_endpoint());
  tcp::socket accepted = listener.accept();

  std::atomic<int> refreshes{0};
  auto guard = guard_until(30s);
  NativeLeaseRefresh refresh = [&](v1_gen2_control::NativeEndpointLease&)
      -> base::Result<Instant> {
    ++refreshes;
    return std::chrono::steady_clock::now() + 5s;
  };
  std::string failure = "not finished";
  std::optional<PumpOutcome> outcome;
  std::pair<std::string, error_code> echoed;
  long group = 0;
  base::StopFlag::Sender stop(false);
  asio::co_spawn(rig.io, echo_destination(rig.destination), asio::detached);
  asio::co_spawn(rig.io, [&]() -> asio::awaitable<void> {
    auto opened = co_await open_epb_exit_session(rig.inputs(rig.permit(true), guard),
                                                 rig.blocking(), refresh);
    if (!opened) {
      failure = opened.error().message;
      co_return;
    }
    failure.clear();
    auto session = std::make_shared<EpbExitSession>(std::move(opened).value());
    group = SSL_get_negotiated_group(session->tls->native_handle());
    asio::co_spawn(rig.io, [&, session]() -> asio::awaitable<void> {
      PumpInputs in{nullptr, std::chrono::steady_clock::now() + 30s,
                                 stop.subscribe(), std::nullopt};
      outcome = co_await run_stream_pump(accepted, *session->tls, std::move(in));
      end_endpoint_lifetime(*session->lifetime);
      error_code ignored;
      session->tls->next_layer().close(ignored);
      accepted.close(ignored);
    }, asio::detached);
    error_code ec;
    co_await asio::async_write(game, asio::buffer(std::string("game bytes through the exit")),
                               asio::redirect_error(asio::use_awaitable, ec));
    game.shutdown(tcp::socket::shutdown_send, ec);
    echoed = co_await drain(game);
  }, asio::detached);
  rig.io.run();

  ASSERT_EQ(failure, "");
  // The exchange is X25519's whatever the machine's library defaults put first.
  EXPECT_EQ(group, NID_X25519);
  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_FALSE(guard.lease->lease.closed);
  EXPECT_EQ(echoed.first, "game bytes through the exit");
  EXPECT_EQ(echoed.second, asio::error::eof);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, PumpOutcome::completed);
  EXPECT_EQ(rig.relay.counters().opens, 1u);
}

// Without a guard the lease is never refreshed; each exit fault ends the opening with its text.
TEST(EpbExitSession, ExitFaultsEndTheOpening) {
  struct Case {
    const char* name;
    bool wrong_pin;
    bool cut_receipt;
    const char* expected;
  };
  for (const auto& c : {Case{"pin differs in one byte", true, false, "EPB exit pin"},
                        Case{"receipt one byte short", false, true, "early eof"}}) {
    SCOPED_TRACE(c.name);
    ExitRig rig;
    rig.relay.set_knobs({.cut_receipt = c.cut_receipt});
    auto permit = rig.permit(true);
    if (c.wrong_pin) permit.exit_certificate[31] ^= 0x01;
    std::atomic<int> refreshes{0};
    const auto failure =
        rig.open(rig.inputs(permit, std::nullopt),
                 [&](v1_gen2_control::NativeEndpointLease&) -> base::Result<Instant> {
                   ++refreshes;
                   return base::fail("refreshed without a guard");
                 });
    EXPECT_EQ(failure, c.expected);
    EXPECT_EQ(refreshes.load(), 0);
    // A wrong pin sends nothing: the relay never sees the open message.
    EXPECT_EQ(rig.relay.counters().opens, c.wrong_pin ? 0u : 1u);
  }
}

TEST(EpbExitSession, TheNativeGuardBoundsTheLeaseRefresh) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ahead;
    bool stopped;
    // What the refresh does to the guard and what it answers.
    bool stops_guard;
    bool fails;
    const char* expected;
    int refreshes;
  };
  for (const auto& c : {
           Case{"guard already stopped", 30'000ms, true, false, false, "native guard stopped", 0},
           Case{"guard deadline passed", -1ms, false, false, false, "native guard stopped", 0},
           Case{"guard stops during the refresh", 30'000ms, false, true, false,
                "native guard expired", 1},
           Case{"driver refuses the refresh", 30'000ms, false, false, true, "driver refused", 1},
       }) {
    SCOPED_TRACE(c.name);
    ExitRig rig;
    auto guard = guard_until(c.ahead, c.stopped);
    std::atomic<int> refreshes{0};
    const auto failure = rig.open(
        rig.inputs(rig.permit(false), guard),
        [&](v1_gen2_control::NativeEndpointLease&) -> base::Result<Instant> {
          ++refreshes;
          if (c.stops_guard) {
            std::lock_guard lock(guard.state->mutex);
            guard.state->state.stopped = true;
          }
          if (c.fails) return base::fail("driver refused");
          return std::chrono::steady_clock::now() + 5s;
        });
    EXPECT_EQ(failure, c.expected);
    EXPECT_EQ(refreshes.load(), c.refreshes);
    EXPECT_EQ(guard.lease->lease.closed, c.fails);
    EXPECT_EQ(rig.relay.counters().opens, 0u);
  }
}

TEST(EpbExitSession, ASlowDriverIsCutOffAtTheGuardsDeadline) {
  ExitRig rig;
  auto guard = guard_until(1s);
  std::promise<void> release;
  auto released = release.get_future().share();
  const auto failure = rig.open(
      rig.inputs(rig.permit(false), guard),
      [released](v1_gen2_control::NativeEndpointLease&) -> base::Result<Instant> {
        released.wait();
        return std::chrono::steady_clock::now() + 5s;
      });
  release.set_value();
  EXPECT_EQ(failure, "deadline has elapsed");
}

// A lease redeemed at the fake driver, held as the exit session holds it.
struct RedeemedLease {
  testing::EndpointRig rig;
  NativeLeaseHolder holder;
  bool redeemed = false;

  RedeemedLease() {
    if (!rig.failure.empty()) return;
    rig.divert();
    auto lease =
        v1_gen2_control::redeem_native_endpoint(rig.native_device, rig.redemption_request());
    if (!lease) return;
    holder.lease = std::move(lease).value();
    redeemed = true;
  }
};

// The refresh confirms the lease as redeemed: the record the permit names stays, nothing is
// renewed, and an answer about another record fails the lease.
TEST(EpbExitSession, TheDriverRefreshConfirmsTheLeaseOrClosesIt) {
  RedeemedLease good;
  ASSERT_TRUE(good.redeemed) << good.rig.failure;
  const auto record = driver::encode(good.holder.lease.record);
  const auto deadline = good.holder.lease.deadline;
  auto refreshed = refresh_native_lease(good.holder, driver_native_lease_refresh());
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().message;
  EXPECT_GT(*refreshed, std::chrono::steady_clock::now());
  EXPECT_EQ(good.holder.lease.deadline, deadline);
  EXPECT_EQ(driver::encode(good.holder.lease.record), record);
  EXPECT_FALSE(good.holder.lease.closed);
  EXPECT_EQ(good.rig.driver->refreshes(), 1u);
  EXPECT_EQ(good.rig.driver->renewals(), 0u);

  RedeemedLease changed;
  ASSERT_TRUE(changed.redeemed) << changed.rig.failure;
  changed.rig.driver->set_faults({.query_changes_record = true});
  auto refused = refresh_native_lease(changed.holder, driver_native_lease_refresh());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, v1_gen2_control::native_redemption_error().text);
  EXPECT_TRUE(changed.holder.lease.closed);
}

}  // namespace
}  // namespace quorvan::v1_gen2_tcp
