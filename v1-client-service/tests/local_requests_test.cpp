// The request pipe's connections: shape rules, frame bounds, caller identification and the
// listener's pause after pipe errors, served by the real listener and host request handling.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "api_types/gen2_acknowledgement.hpp"
#include "testing/temporary_machine.hpp"
#include "support/pipe_client.hpp"
#include "support/request_json.hpp"
#include "v1_client_service/host.hpp"
#include "v1_client_service/local_requests.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace at = api_types;
using namespace std::chrono_literals;

TEST(LocalRequestShape, BoundsAndZeroFields) {
  auto credentials = [](std::size_t assertion, std::size_t bearer) {
    return at::V1Gen2ClientCommand{
        at::V1Gen2CredentialsRequest{false, std::string(assertion, 'a'), std::string(bearer, 'b')}};
  };
  at::V1Gen2Direct direct{};
  direct.application[3] = 1;
  direct.selection_generation = direct.selection_revision = direct.intent_revision = 1;
  auto no_intent = direct;
  no_intent.intent_revision = 0;
  auto zero_app = direct;
  zero_app.application = {};
  at::V1Gen2DiagnosticRequest diagnostics{};
  diagnostics.selection_revision = 1;
  diagnostics.application[0] = 1;
  diagnostics.scope = 1;
  diagnostics.limit = 16;
  auto cursor_without_epoch = diagnostics;
  cursor_without_epoch.native_after = 5;
  auto cursor_with_epoch = cursor_without_epoch;
  cursor_with_epoch.driver_epoch = Bytes16{1};

  struct Case {
    const char* what;
    at::V1Gen2ClientCommand command;
    const char* refusal;  // nullptr: passes
  };
  const Case cases[] = {
      {"empty assertion, 1-byte bearer", credentials(0, 1), nullptr},
      {"2048-byte assertion, 8192-byte bearer", credentials(2048, 8192), nullptr},
      {"empty bearer", credentials(10, 0), "local credential shape"},
      {"2049-byte assertion", credentials(2049, 1), "local credential shape"},
      {"8193-byte bearer", credentials(0, 8193), "local credential shape"},
      {"direct", {direct}, nullptr},
      {"direct intent 0", {no_intent}, "local Direct shape"},
      {"direct zero application", {zero_app}, "local Direct shape"},
      {"diagnostics", {diagnostics}, nullptr},
      {"cursor without epoch", {cursor_without_epoch}, "local diagnostic shape"},
      {"cursor with epoch", {cursor_with_epoch}, nullptr},
      {"status of any shape", {at::V1Gen2StatusRequest{0}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto checked = check_local_request_shape(c.command);
    if (c.refusal) {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().display(), c.refusal);
    } else {
      EXPECT_TRUE(checked.ok()) << checked.error().display();
    }
  }
}

TEST(LocalRequestShape, SelectionBoundIsOnTheReencoding) {
  at::V1Gen2Selection selection{1, {at::V1Gen2SelectedGame{"g", std::nullopt, {}, {""}}}};
  const auto base = base::json::write_json(selection).size();
  selection.games[0].verified_paths[0] = std::string(kMostSelectionBytes - base, 'p');
  ASSERT_EQ(base::json::write_json(selection).size(), kMostSelectionBytes);
  EXPECT_TRUE(check_local_request_shape({selection}).ok());
  selection.games[0].verified_paths[0].push_back('p');
  auto refused = check_local_request_shape({selection});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "local selection shape");
}

TEST(ListenerBackoff, DoublesToTwoSecondsAndResets) {
  ListenerBackoff backoff;
  std::vector<long> pauses;
  for (int i = 0; i < 8; ++i) {
    pauses.push_back(backoff.current().count());
    backoff.paused();
  }
  EXPECT_EQ(pauses, (std::vector<long>{50, 100, 200, 400, 800, 1600, 2000, 2000}));
  backoff.reset();
  EXPECT_EQ(backoff.current().count(), 50);
}

// The listener and the host's request handling on the request pipe of a temporary machine.
class RequestPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run callers under another uid";
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    epoch_[15] = 9;
    auto first = v1_gen2_control::create_gen2_pipe_instance(true);
    ASSERT_TRUE(first.ok()) << first.error().text;
    auto waker = std::make_shared<Waker>();
    auto [sender, receiver] = RequestChannel::make(kRequestChannelCapacity, waker);
    listener_ = std::thread(
        [pipe = std::make_shared<platform::NamedPipeServer>(std::move(first).value()),
         stop = listener_stop_.subscribe(), sender = std::move(sender), epoch = epoch_]() mutable {
          serve_local_request_pipe(std::move(*pipe), std::move(stop), std::move(sender), epoch, [] {
            return v1_gen2_control::create_gen2_pipe_instance(false);
          });
        });
    host_loop_ = std::thread([this, waker, receiver = std::move(receiver)]() mutable {
      HostRecord host(waker, epoch_, [](auto, auto, auto) {
        return std::optional<std::vector<PrincipalRequest>>();
      });
      while (!done_.load()) {
        if (auto request = receiver.try_receive()) {
          handle_principal_request(host, std::move(*request));
          continue;
        }
        waker->wait_until(Clock::now() + 20ms);
      }
    });
  }
  void TearDown() override {
    listener_stop_.send(true);
    if (listener_.joinable()) listener_.join();
    done_ = true;
    if (host_loop_.joinable()) host_loop_.join();
  }

  test::TemporaryMachine machine_;
  Bytes16 epoch_{};
  StopFlag::Sender listener_stop_{false};
  std::atomic<bool> done_{false};
  std::thread listener_;
  std::thread host_loop_;
};

TEST_F(RequestPipe, FramesCallersAndAnswers) {
  struct Case {
    const char* what;
    bool as_user;
    std::vector<std::uint8_t> bytes;
    std::optional<at::V1Gen2Refusal> refusal;  // expected when a reply comes
    bool replies;
    std::optional<std::uint64_t> revision;
  };
  const Case cases[] = {
      {"status without a principal", true, test::frame(test::status_json(7, epoch_, 5)),
       at::V1Gen2Refusal::no_session, true, 5},
      {"stop-routing selection without a principal", true,
       test::frame(test::request_json(8, epoch_, "selection", "{\"revision\":3,\"games\":[]}")),
       std::nullopt, true, 3},
      {"stale epoch", true, test::frame(test::status_json(9, Bytes16{1}, 5)),
       at::V1Gen2Refusal::request_refused, true, 5},
      {"length 0", true, test::length_only(0), std::nullopt, false, std::nullopt},
      {"length above the bound", true, test::length_only(1065985), std::nullopt, false,
       std::nullopt},
      {"malformed body", true, test::frame("{\"request_id\":"), std::nullopt, false, std::nullopt},
      {"refused shape", true,
       test::frame(test::request_json(
           10, epoch_, "direct",
           "{\"selection_revision\":1,\"application\":[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
           "0,0,0,0,0,0,0,0,0,0],\"selection_generation\":1,\"intent_revision\":0}")),
       std::nullopt, false, std::nullopt},
      {"caller that is not an individual account", false,
       test::frame(test::status_json(11, epoch_, 5)), std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply =
        c.as_user ? test::exchange_as(test::kClientUid, c.bytes, 8s) : test::exchange(c.bytes, 8s);
    ASSERT_EQ(reply.has_value(), c.replies);
    if (!reply) continue;
    auto ack = at::read_v1_gen2_acknowledgement_json(*reply);
    ASSERT_TRUE(ack.ok()) << *reply;
    EXPECT_EQ(ack->refusal, c.refusal);
    EXPECT_EQ(ack->state, c.refusal ? at::V1Gen2AcknowledgementState::refused
                                    : at::V1Gen2AcknowledgementState::accepted_data);
    EXPECT_EQ(ack->selection_revision, c.revision);
    EXPECT_EQ(ack->service_epoch, epoch_);
  }
}

TEST_F(RequestPipe, LargestFrameIsReadWhole) {
  // A body of exactly the bound (a request padded with white space) is read whole and answered.
  std::string body(v1_gen2_control::kMostRequestFrameBytes, ' ');
  auto status = test::status_json(12, epoch_, 1);
  body.replace(0, status.size(), status);
  auto reply = test::exchange_as(test::kClientUid, test::frame(body), 8s);
  ASSERT_TRUE(reply.has_value());
  auto ack = at::read_v1_gen2_acknowledgement_json(*reply);
  ASSERT_TRUE(ack.ok());
  EXPECT_EQ(ack->request_id, 12u);
}

}  // namespace
}  // namespace quorvan::v1_client_service
