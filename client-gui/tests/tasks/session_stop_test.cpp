/*
 * Runs the session stop and the ordered disconnect against fixture backends on loopback, and
 * checks both the returned outcome and the requests that arrived. The base fixture builds a client
 * context over an HTTPS backend; a test then signs in, sets a device id and changes the backend's
 * replies between stops. The derived fixture adds a plain HTTP backend in the place of the local
 * route service, so a test can tell which of the two stops went out. Context and request counts
 * carry over from step to step within a test, so the expected counts are running totals.
 */
#include "client_gui/tasks/session_stop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api_types/status/service_command.hpp"
#include "api_types/status/service_status.hpp"
#include "client_core/error_kinds.hpp"
#include "client_core/service/stop_lock.hpp"
#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

namespace cc = client_core;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::FixtureRequest;
using quorvan::testing::FixtureResponse;
using quorvan::testing::FixtureRouteKnobs;
using quorvan::testing::FixtureScheme;
using quorvan::testing::run_coroutine;

constexpr const char* kStop = FixtureAccountBackend::kSessionStop;

class SessionStop : public ::testing::Test {
 protected:
  // The backend is declared before the account fixture and the context, so it is already
  // constructed when they take its port and certificate here.
  SessionStop() : account(backend) {
    const std::string base = "https://127.0.0.1:" + std::to_string(backend.port()) + "/";
    // Returning true tells the client that the job was taken; the job itself runs later on the
    // pool's thread.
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
  // Declared ahead of the context, so the context, whose spawner posts here, is destroyed first.
  boost::asio::thread_pool pool{1};
  FixtureBackend backend;
  FixtureAccountBackend account;
  cc::ClientContext context;
};

TEST_F(SessionStop, SendsNothingWithoutADeviceAndNeedsASignInWithOne) {
  // With no registered device there is no session to name, so the stop succeeds even though nobody
  // has signed in.
  EXPECT_TRUE(stop());
  context.registered_device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto outcome = stop();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "sign in first");
  // The count of zero shows that the refusal was made in the client, before a request went out.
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
  // A refused request counts as well: the accepted stop was the first and this one is the second.
  auto busy = stop();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(std::holds_alternative<cc::RateLimited>(*busy.error().kind()))
      << busy.error().display();
  EXPECT_TRUE(route_rules::busy_gate_check(*context.routing_gate, cc::kRoutingService));
  EXPECT_EQ(account.requests(kStop), 2u);
  // The closed gate refuses the next stop before it is sent.
  account.set_knobs(kStop, {});
  // The fixture would accept again by now, so a failure with the count still at 2 can only come
  // from the gate.
  EXPECT_FALSE(stop());
  EXPECT_EQ(account.requests(kStop), 2u);

  account.set_knobs(kStop, FixtureRouteKnobs::refuse(500));
  // A fresh gate replaces the closed one; otherwise the stop would be refused locally and the 500
  // would never be seen.
  context.routing_gate = std::make_shared<route_rules::BusyGate>();
  auto failed = stop();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<cc::HttpStatusError>(*failed.error().kind()))
      << failed.error().display();
}

// The stop that a sign-out sends: a 401 rejects the routing access and retires its credential,
// and the next stop renews the sign-in before it goes.
TEST_F(SessionStop, A401RejectsTheRoutingAccessAndTheNextStopRenewsIt) {
  auto signed_in = run_coroutine(run_sign_in(context, "a@b.c", "pw"));
  ASSERT_TRUE(signed_in) << signed_in.error().display();
  context.registered_device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  account.set_knobs(kStop, FixtureRouteKnobs::refuse(401, std::nullopt, "revoked"));
  auto rejected = stop();
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(std::holds_alternative<cc::V1AccessRejected>(*rejected.error().kind()));
  EXPECT_EQ(rejected.error().display(), "Quorvan routing access needs renewing (revoked)");
  // The mark lies one above the acquisition number the context holds: for an acquisition of 1 it
  // would be 2.
  EXPECT_EQ(context.generation_floor->retired_mark(), context.credential_acquisition + 1);
  EXPECT_TRUE(context.access_token);  // still signed in

  account.set_knobs(kStop, {});
  ASSERT_TRUE(stop());
  // One refresh, made by the stop itself, moves the bearer from the first access token to the
  // second.
  EXPECT_EQ(account.requests(FixtureAccountBackend::kClientRefresh), 1u);
  EXPECT_EQ(account.last_request(kStop)->headers.at("authorization"),
            "Bearer " + account.access_token(2));
}

// The disconnect against a route service of our own on loopback that records its commands.
class OrderedDisconnect : public SessionStop {
 protected:
  OrderedDisconnect() : local(FixtureScheme::http) {
    local.route("POST", "/v1/command", [this](const FixtureRequest& request) {
      // Requests are handled outside the test's own flow, so the list is written and read under
      // the mutex.
      std::lock_guard lock(mutex);
      commands.push_back(api_types::read_v1_service_command(request.body).value());
      FixtureResponse reply;
      reply.body = api_types::write_v1_service_status_json(api_types::V1ServiceStatus{});
      return reply;
    });
    context.local_service_base =
        *route_rules::parse_api_url("http://127.0.0.1:" + std::to_string(local.port()) + "/");
    // The session stop needs both a sign-in and a device id, so each test of this fixture starts
    // with the two in place.
    auto signed_in = run_coroutine(run_sign_in(context, "a@b.c", "pw"));
    EXPECT_TRUE(signed_in) << signed_in.error().display();
    context.registered_device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  }
  // The mutex and the command list are declared after the backend and so are destroyed before it.
  // Stopping the backend here keeps its handler from using them once they are gone.
  ~OrderedDisconnect() override { local.stop(); }
  // Publishes a new intent order, which makes the orders taken before it out of date. A failure is
  // recorded and yields 0.
  std::uint64_t intent() {
    auto taken = cc::publish_connection_intent_order(context.route_client);
    EXPECT_TRUE(taken) << taken.error().message;
    return taken ? *taken : 0;
  }
  Disconnect disconnect(std::optional<std::uint64_t> order) {
    return run_coroutine(disconnect_in_order(context, order));
  }
  // Returns a copy, so the caller can look at the commands without holding the mutex.
  std::vector<api_types::V1ServiceCommand> sent() {
    std::lock_guard lock(mutex);
    return commands;
  }

  FixtureBackend local;
  std::mutex mutex;
  std::vector<api_types::V1ServiceCommand> commands;
};

TEST_F(OrderedDisconnect, StopsTheServiceThenTheSessionUnderTheCurrentIntentOnly) {
  const std::uint64_t first = intent();
  auto done = disconnect(first);
  ASSERT_TRUE(done.outcome) << done.outcome.error().display();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0], api_types::V1ServiceCommand{api_types::V1ServiceCommand::StopIntent{first}});
  EXPECT_EQ(account.requests(kStop), 1u);

  // A newer intent, or none, stops nothing.
  const std::uint64_t older = first;
  (void)intent();
  auto superseded = disconnect(older);
  ASSERT_FALSE(superseded.outcome);
  EXPECT_EQ(superseded.outcome.error().display(), kDisconnectSuperseded);
  auto unordered = disconnect(std::nullopt);
  ASSERT_FALSE(unordered.outcome);
  EXPECT_EQ(unordered.outcome.error().display(), kIntentOrderingUnavailable);
  // Both counts stay at 1: the order is checked before either the service or the backend is
  // contacted.
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(account.requests(kStop), 1u);

  // A route service that cannot be reached ends the disconnect before the session stop.
  context.local_service_base = *route_rules::parse_api_url("http://127.0.0.1:0/");
  // Takes a fresh intent, so that the failure comes from the unreachable service and not from a
  // superseded order.
  auto unanswered = disconnect(intent());
  ASSERT_FALSE(unanswered.outcome);
  // Empty means that the session stop was not attempted, which is different from an attempt that
  // failed.
  EXPECT_FALSE(unanswered.session_stop);
  EXPECT_EQ(account.requests(kStop), 1u);
}

TEST_F(OrderedDisconnect, WithTheStopLockHeldElsewhereTheStopStillGoesOutAndIsMarkedPending) {
  // The holder below keeps the lock during the whole disconnect, so this short wait is certain to
  // run out.
  context.stop_lock_wait = std::chrono::milliseconds(50);
  auto holder = run_coroutine(context.stop_lock->acquire_within(std::chrono::seconds(1)));
  ASSERT_TRUE(holder);
  auto pending = disconnect(intent());
  ASSERT_FALSE(pending.outcome);
  ASSERT_NE(pending.outcome.error().kind(), nullptr);
  EXPECT_TRUE(std::holds_alternative<cc::StopPending>(*pending.outcome.error().kind()));
  EXPECT_EQ(sent().size(), 1u);
  // Two levels: the optional says that the session stop was attempted, the result inside it that
  // it succeeded, although the disconnect as a whole reports a pending stop.
  ASSERT_TRUE(pending.session_stop);
  EXPECT_TRUE(*pending.session_stop);
  EXPECT_EQ(account.requests(kStop), 1u);
  EXPECT_TRUE(context.stop_pending->load());

  // Once the lock is free the next disconnect takes it and clears the mark.
  holder.reset();
  auto done = disconnect(intent());
  ASSERT_TRUE(done.outcome) << done.outcome.error().display();
  EXPECT_FALSE(context.stop_pending->load());
  EXPECT_EQ(account.requests(kStop), 2u);
}

}  // namespace
}  // namespace quorvan::client_gui
