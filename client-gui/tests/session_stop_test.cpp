#include "client_gui/session_stop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "client_core/error_kinds.hpp"
#include "testing/fixture_account_backend.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

namespace cc = client_core;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRouteKnobs;
using quorvan::testing::run_coroutine;

constexpr const char* kStop = FixtureAccountBackend::kSessionStop;

class SessionStop : public ::testing::Test {
 protected:
  SessionStop() : account(backend) {
    const std::string base = "https://127.0.0.1:" + std::to_string(backend.port()) + "/";
    auto spawner = [this](std::function<void()> job) {
      boost::asio::post(pool, std::move(job));
      return true;
    };
    auto made = cc::new_client_context({base, base, backend.ca_pem(), spawner}, true);
    EXPECT_TRUE(made) << made.error().message;
    context = std::move(*made);
  }
  ApiResult<void> stop() { return run_coroutine(stop_route_session(context)); }

  test::TemporaryMachine machine;
  boost::asio::thread_pool pool{1};
  FixtureBackend backend;
  FixtureAccountBackend account;
  cc::ClientContext context;
};

TEST_F(SessionStop, SendsNothingWithoutADeviceAndNeedsASignInWithOne) {
  EXPECT_TRUE(stop());
  context.registered_device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto outcome = stop();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "sign in first");
  EXPECT_EQ(account.requests(kStop), 0u);
}

TEST_F(SessionStop, NamesTheRegisteredDeviceAndABusyReplyClosesTheRoutingGate) {
  auto signed_in = run_coroutine(run_sign_in(context, "a@b.c", "pw"));
  ASSERT_TRUE(signed_in) << signed_in.error().display();
  context.registered_device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(stop());
  auto sent = account.last_request(kStop);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->headers.at("authorization"), "Bearer " + account.access_token(1));
  EXPECT_EQ(sent->body, R"({"device_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})");

  account.set_knobs(kStop, FixtureRouteKnobs::refuse(503, "120"));
  auto busy = stop();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(std::holds_alternative<cc::RateLimited>(*busy.error().kind()))
      << busy.error().display();
  EXPECT_TRUE(cc::busy_gate_check(*context.routing_gate, cc::kRoutingService));
  EXPECT_EQ(account.requests(kStop), 2u);
  // The closed gate refuses the next stop before it is sent.
  account.set_knobs(kStop, {});
  EXPECT_FALSE(stop());
  EXPECT_EQ(account.requests(kStop), 2u);

  account.set_knobs(kStop, FixtureRouteKnobs::refuse(500));
  context.routing_gate = std::make_shared<cc::BusyGate>();
  auto failed = stop();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<cc::HttpStatusError>(*failed.error().kind()))
      << failed.error().display();
}

}  // namespace
}  // namespace quorvan::client_gui
