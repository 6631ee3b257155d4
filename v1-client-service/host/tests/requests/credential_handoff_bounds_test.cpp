// A credential handoff's time bounds on the request pipe, served by the real listener: the host
// must take it up within 12 s of the connection's start, and the connection waits for the host's
// answer until 14 s; requests whose connections have ended that way still fill the channel to
// the host. These tests take the real 12 to 14 s.
#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <set>
#include <thread>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "support/request_pipe.hpp"
#include "v1_client_service/host_actor.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace at = api_types;
using namespace std::chrono_literals;

std::vector<std::uint8_t> credentials_frame(std::uint64_t id, const Bytes16& epoch) {
  return test::frame(test::request_json(id, epoch, "credentials",
                                        R"({"refresh":false,"assertion":"a","bearer":"b"})"));
}

// The host's answer to a credential handoff comes 13 s after the connection's start: it is still
// written. No answer by 14 s: the connection closes without a reply, long before the client's
// own 30 s, and gives up waiting for the host.
TEST_F(RequestPipeHeld, ACredentialHandoffIsAnsweredUntilFourteenSecondsAfterItsStart) {
  testing::PipeClientProcess answered(test::kClientUid, v1_gen2_control::kGen2PipeName,
                                      credentials_frame(700, epoch_), 30s);
  testing::PipeClientProcess unanswered(test::kClientUid + 1, v1_gen2_control::kGen2PipeName,
                                        credentials_frame(701, epoch_), 30s);
  std::optional<PrincipalRequest> late;
  std::optional<PrincipalRequest> never;
  for (int i = 0; i < 2; ++i) {
    auto request = take_request();
    ASSERT_TRUE(request.has_value()) << i;
    (request->request.request_id == 700 ? late : never).emplace(std::move(*request));
  }
  ASSERT_TRUE(late && never);
  // The host's deadline is 12 s after the connection's start: the answer goes 1 s past it.
  std::this_thread::sleep_until(late->deadline + 1s);
  EXPECT_FALSE(late->reply.receiver_closed());
  refuse_principal_request(std::move(*late), epoch_);
  auto written = answered.finish();
  ASSERT_EQ(written.kind, testing::PipeClientOutcome::Kind::reply) << written.report;
  auto ack = at::read_v1_gen2_acknowledgement_json(written.reply);
  ASSERT_TRUE(ack.ok()) << written.reply;
  EXPECT_EQ(ack->request_id, 700u);

  auto dropped = unanswered.finish();
  EXPECT_TRUE(closed_without_reply(dropped.kind)) << dropped.report;
  EXPECT_TRUE(never->reply.receiver_closed());
}

// Credential handoffs are answered at once; a selection takes 13 s, holding the actor.
class SlowSelectionRouting : public AccountRouting {
 public:
  explicit SlowSelectionRouting(std::shared_ptr<std::atomic<int>> runs) : runs_(std::move(runs)) {}
  base::Result<HostAcknowledgement, ServiceError> run_command(const PrincipalRequest&) override {
    ++*runs_;
    return plain_acknowledgement(0, std::nullopt, {}, std::nullopt);
  }
  boost::asio::awaitable<base::Result<HostAcknowledgement, ServiceError>> run_command_async(
      const PrincipalRequest& request) override {
    if (!std::holds_alternative<at::V1Gen2Selection>(request.request.request.value)) {
      co_return run_command(request);
    }
    ++*runs_;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 13s);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return plain_acknowledgement(0, std::nullopt, {}, std::nullopt);
  }
  std::size_t routing_account_count() const override { return 1; }
  std::size_t start_account_session_checks() override { return 0; }
  void request_account_sessions_stop() override {}
  std::vector<std::shared_ptr<Gen2AccountBackend>> retire_stopped_account_sessions() override {
    return {};
  }
  AccountRoutingStatus routing_status() const override { return {}; }
  void stop_local_account_sessions() override {}
  bool game_routers_idle() const override { return true; }
  void maintain() override {}

 private:
  std::shared_ptr<std::atomic<int>> runs_;
};

// The host's request handling with real actors over that routing.
class RequestPipeSlowActor : public RequestPipe {
 protected:
  RequestPipeSlowActor() {
    make_actor_ = [this](AccountRouteKey key, CommandQueue::Receiver commands,
                         std::shared_ptr<PrincipalEntry> entry) {
      return run_host_actor(HostActorInputs{host_stop_.subscribe(), key, std::move(commands),
                                            std::move(entry),
                                            std::make_unique<SlowSelectionRouting>(runs_),
                                            epoch_, [] { return false; }});
    };
  }
  std::shared_ptr<std::atomic<int>> runs_ = std::make_shared<std::atomic<int>>(0);
};

// A credential handoff queued behind a 13 s command of the same principal is refused when the
// actor reaches it, past its 12 s, without being run; the refusal is written before the
// connection's 14 s.
TEST_F(RequestPipeSlowActor, ACredentialHandoffStillQueuedAfterTwelveSecondsIsRefusedUnrun) {
  // The first handoff makes the principal's actor.
  auto first = testing::run_pipe_client(test::kClientUid, v1_gen2_control::kGen2PipeName,
                                        credentials_frame(800, epoch_), 8s);
  ASSERT_EQ(first.kind, testing::PipeClientOutcome::Kind::reply) << first.report;
  ASSERT_EQ(runs_->load(), 1);

  testing::PipeClientProcess selection(
      test::kClientUid, v1_gen2_control::kGen2PipeName,
      test::frame(test::request_json(801, epoch_, "selection", R"({"revision":3,"games":[]})")),
      30s);
  const auto until = Clock::now() + 8s;
  while (runs_->load() < 2 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(runs_->load(), 2);

  auto handoff = testing::run_pipe_client(test::kClientUid, v1_gen2_control::kGen2PipeName,
                                          credentials_frame(802, epoch_), 30s);
  ASSERT_EQ(handoff.kind, testing::PipeClientOutcome::Kind::reply) << handoff.report;
  auto ack = at::read_v1_gen2_acknowledgement_json(handoff.reply);
  ASSERT_TRUE(ack.ok()) << handoff.reply;
  EXPECT_EQ(ack->request_id, 802u);
  EXPECT_EQ(ack->state, at::V1Gen2AcknowledgementState::refused);
  EXPECT_EQ(runs_->load(), 2);  // the late handoff was never processed
  EXPECT_EQ(selection.finish().kind, testing::PipeClientOutcome::Kind::reply);
}

// Sixteen credential handoffs that the host never takes fill its request channel; their
// connections close without a reply at 14 s, freeing the listener's places, and a request that
// comes then is refused at once by the full channel (a queued one would wait for the host's 15 s
// and close without a reply). The sixteen are still in the channel for the host to take.
TEST_F(RequestPipeHeld, SixteenRequestsLeftInTheChannelRefuseTheNextAtOnce) {
  std::vector<std::unique_ptr<testing::PipeClientProcess>> clients;
  for (unsigned i = 0; i < kRequestChannelCapacity; ++i) {
    // Two for each logon, the most one logon may hold.
    clients.push_back(std::make_unique<testing::PipeClientProcess>(
        test::kClientUid + i / 2, v1_gen2_control::kGen2PipeName,
        credentials_frame(800 + i, epoch_), 30s));
    ASSERT_GT(clients.back()->pid(), 0);
  }
  // No refusal: each was queued, and waited for the host until its 14 s.
  for (auto& queued : clients) {
    auto outcome = queued->finish();
    EXPECT_TRUE(closed_without_reply(outcome.kind)) << outcome.report;
  }

  auto next = testing::run_pipe_client(test::kClientUid + 8, v1_gen2_control::kGen2PipeName,
                                       test::frame(test::status_json(816, epoch_, 5)), 8s);
  expect_plain_refusal(next, 816, 5);

  std::set<std::uint64_t> waiting;
  while (auto request = unserved_->try_receive()) waiting.insert(request->request.request_id);
  std::set<std::uint64_t> expected;
  for (std::uint64_t i = 0; i < kRequestChannelCapacity; ++i) expected.insert(800 + i);
  EXPECT_EQ(waiting, expected);
}

}  // namespace
}  // namespace quorvan::v1_client_service
