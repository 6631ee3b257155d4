#include "client_gui/tasks/route_preparation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/fixtures/fixture_account_backend.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

namespace asio = boost::asio;
namespace cc = client_core;
using namespace std::chrono_literals;
using quorvan::testing::FixtureAccountBackend;
using quorvan::testing::FixtureBackend;
using quorvan::testing::run_coroutine;

// A preparation that ends with `text` after `after`.
RoutePreparer failing_after(std::chrono::milliseconds after, std::string text) {
  return [after, text](SharedContextHandle) -> asio::awaitable<ApiResult<Gen2RoutePreparation>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, after);
    auto waiting = timer.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
    co_return base::fail(ApiError{{cc::FailureLayer{text}}});
  };
}

std::optional<RoutePreparationAnswer> answer_of(RoutePreparer prepare,
                                                std::chrono::milliseconds limit) {
  auto [sender, receiver] = RoutePreparationChannel::make();
  run_coroutine(prepare_routes_with_deadline(
      nullptr, std::make_shared<RoutePreparationChannel::Sender>(std::move(sender)),
      std::move(prepare), limit));
  std::optional<RoutePreparationAnswer> answer;
  (void)receiver.try_take(answer);
  return answer;
}

TEST(TimedRoutePreparation, TheViewHearsThePreparationOrTheDeadlineWhicheverComesFirst) {
  auto finished = answer_of(failing_after(0ms, "not signed in"), 10s);
  ASSERT_TRUE(finished);
  ASSERT_EQ(finished->index(), 0u);
  EXPECT_EQ(std::get<0>(*finished).error().display(), "not signed in");

  auto late = answer_of(failing_after(1h, "never"), 20ms);
  ASSERT_TRUE(late);
  EXPECT_TRUE(std::holds_alternative<RoutePreparationTimedOut>(*late));

  // A view that has gone: the answer is dropped and the task ends all the same.
  auto [sender, receiver] = RoutePreparationChannel::make();
  { auto gone = std::move(receiver); }
  run_coroutine(prepare_routes_with_deadline(
      nullptr, std::make_shared<RoutePreparationChannel::Sender>(std::move(sender)),
      failing_after(0ms, "unheard"), 10s));
}

TEST(TimedRoutePreparation, APreparationNeedsASignInAndAsksForTheProbeCatalogueWithIt) {
  test::TemporaryMachine machine;
  FixtureBackend backend;
  FixtureAccountBackend account(backend);
  account.set_catalog({});
  const std::string base = "https://127.0.0.1:" + std::to_string(backend.port()) + "/";
  auto made = cc::new_client_context({base, base, backend.ca_pem(), {}}, true);
  ASSERT_TRUE(made) << made.error().message;
  auto context = std::make_shared<SharedContext>(std::move(*made));

  auto signed_out = run_coroutine(prepare_gen2_routes(context));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(account.requests(FixtureAccountBackend::kProbeCatalog), 0u);

  ASSERT_TRUE(run_coroutine(run_sign_in(context->unlocked(), "a@b.c", "pw")));
  auto prepared = run_coroutine(prepare_gen2_routes(context));
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(prepared->handle.bearer, account.access_token(1));
  EXPECT_EQ(account.requests(FixtureAccountBackend::kProbeCatalog), 1u);
}

// The catalogue goes by the routing request sender: a 401 to it is a rejected routing access,
// and the next preparation renews the sign-in's token before it asks again.
TEST(TimedRoutePreparation, ARefusedProbeCatalogueRenewsTheRoutingAccessForTheNextPreparation) {
  test::TemporaryMachine machine;
  FixtureBackend backend;
  FixtureAccountBackend account(backend);
  account.set_catalog({});
  const std::string base = "https://127.0.0.1:" + std::to_string(backend.port()) + "/";
  auto made = cc::new_client_context({base, base, backend.ca_pem(), {}}, true);
  ASSERT_TRUE(made) << made.error().message;
  auto context = std::make_shared<SharedContext>(std::move(*made));
  ASSERT_TRUE(run_coroutine(run_sign_in(context->unlocked(), "a@b.c", "pw")));

  account.set_knobs(FixtureAccountBackend::kProbeCatalog,
                    quorvan::testing::FixtureRouteKnobs::refuse(401));
  auto refused = run_coroutine(prepare_gen2_routes(context));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<cc::V1AccessRejected>(*refused.error().kind()))
      << refused.error().display();

  account.set_knobs(FixtureAccountBackend::kProbeCatalog, {});
  auto prepared = run_coroutine(prepare_gen2_routes(context));
  ASSERT_TRUE(prepared) << prepared.error().display();
  EXPECT_EQ(prepared->handle.bearer, account.access_token(2));
  EXPECT_EQ(account.requests(FixtureAccountBackend::kProbeCatalog), 2u);
}

}  // namespace
}  // namespace quorvan::client_gui
