#include "client_gui/tasks/gen2_pipe_client.hpp"
#include "client_gui/tasks/gen2_credentials.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <thread>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

namespace p = platform;
using api_types::V1Gen2Acknowledgement;
using api_types::V1Gen2ClientRequest;

constexpr api_types::Bytes16 kEpoch{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A route service of the test's own on the request pipe: it answers each request with what
// `reply` makes of it (the reply frame's length, then its body).
class FakeRouteService {
 public:
  using Reply = std::function<std::pair<std::uint32_t, std::string>(const V1Gen2ClientRequest&)>;
  explicit FakeRouteService(Reply reply) : reply_(std::move(reply)) {
    auto access = p::object_security_from_sddl("D:P(A;;GA;;;WD)", 1);
    p::PipeInstanceOptions options;
    options.first_instance = true;
    options.access = *access;
    auto made = p::NamedPipeServer::create(api_types::kGen2PipeName, options);
    EXPECT_TRUE(made);
    if (!made) return;
    pipe_.emplace(std::move(made).value());
    server_ = std::thread([this] { serve(); });
  }
  ~FakeRouteService() {
    stopping_ = true;
    if (server_.joinable()) {
      // One last open wakes the server's wait.
      (void)p::NamedPipeClient::open(api_types::kGen2PipeName, p::kGenericRead | p::kGenericWrite,
                                     std::chrono::steady_clock::now() + std::chrono::seconds(5));
      server_.join();
    }
  }
  int connections() const { return connections_; }

 private:
  void serve() {
    // Each pass waits for a client first, so the destructor's wake-up open always finds one.
    for (;;) {
      if (!pipe_->connect(p::Deadline::max())) continue;
      if (stopping_) break;
      ++connections_;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      std::array<std::uint8_t, 4> length{};
      if (pipe_->read_exact(length, deadline)) {
        std::uint32_t n = length[0] | (length[1] << 8) | (length[2] << 16) |
                          (std::uint32_t{length[3]} << 24);
        std::vector<std::uint8_t> body(n);
        if (pipe_->read_exact(body, deadline)) {
          auto request = api_types::read_v1_gen2_client_request_json(
              std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
          EXPECT_TRUE(request);
          if (request) {
            auto [frame, text] = reply_(*request);
            std::array<std::uint8_t, 4> out{static_cast<std::uint8_t>(frame),
                                            static_cast<std::uint8_t>(frame >> 8),
                                            static_cast<std::uint8_t>(frame >> 16),
                                            static_cast<std::uint8_t>(frame >> 24)};
            (void)pipe_->write_all(out, deadline);
            (void)pipe_->write_all(
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                deadline);
          }
        }
      }
      pipe_->disconnect();
    }
  }

  Reply reply_;
  std::optional<p::NamedPipeServer> pipe_;
  std::thread server_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
};

// The answer the service gives a status request: accepted, for the request it read.
std::pair<std::uint32_t, std::string> accepted(const V1Gen2ClientRequest& request) {
  V1Gen2Acknowledgement ack;
  ack.request_id = request.request_id;
  ack.service_epoch = request.service_epoch.value_or(kEpoch);
  if (auto* status = std::get_if<api_types::V1Gen2StatusRequest>(&request.request.value)) {
    ack.selection_revision = status->selection_revision;
  }
  if (auto* diagnostics = std::get_if<api_types::V1Gen2DiagnosticRequest>(&request.request.value)) {
    ack.selection_revision = diagnostics->selection_revision;
  }
  auto text = api_types::encode_v1_gen2_acknowledgement_reply(ack);
  EXPECT_TRUE(text);
  return {static_cast<std::uint32_t>(text->size()), *text};
}

class Gen2PipeClientTest : public ::testing::Test {
 protected:
  Gen2PipeTarget target() {
    Gen2PipeTarget t;
    t.blocking_pool = [this](std::function<void()> job) {
      boost::asio::post(pool, std::move(job));
      return true;
    };
    // The proof of the registered service is its own module's; here the test's server stands.
    t.prove = [](const p::NamedPipeClient&) {
      return base::Result<client_core::PipeServerProof, client_core::AuthStep>(
          client_core::PipeServerProof{});
    };
    return t;
  }
  Gen2PipeResult status(std::uint64_t revision, api_types::Bytes16 epoch = kEpoch) {
    return testing::run_coroutine(request_gen2_status(target(), revision, epoch));
  }
  static std::string first_text(const Gen2StepFailure& failure) {
    return failure.chain.empty() ? "" : std::get<std::string>(failure.chain.front());
  }

  test::TemporaryMachine machine;
  boost::asio::thread_pool pool{1};
};

TEST_F(Gen2PipeClientTest, AStatusRequestIsAnsweredOverItsOwnConnection) {
  FakeRouteService service(accepted);
  auto reply = status(7);
  ASSERT_TRUE(reply) << first_text(reply.error());
  EXPECT_EQ(reply->acknowledgement.selection_revision, 7U);
  EXPECT_EQ(reply->acknowledgement.service_epoch, kEpoch);
  ASSERT_TRUE(status(8));
  EXPECT_EQ(service.connections(), 2);
}

// A newer service may add members the client does not list: where the reply's records allow
// it they are skipped, and the rest of the reply is taken.
TEST_F(Gen2PipeClientTest, MembersTheClientDoesNotListAreSkippedInsideTheNotice) {
  FakeRouteService service([](const V1Gen2ClientRequest& request) {
    auto [length, text] = accepted(request);
    text.pop_back();
    text += R"(,"notice":{"routing_paused":true,"later":{"x":[1]}}})";
    return std::pair<std::uint32_t, std::string>{static_cast<std::uint32_t>(text.size()), text};
  });
  auto reply = status(4);
  ASSERT_TRUE(reply) << first_text(reply.error());
  ASSERT_TRUE(reply->acknowledgement.notice);
  EXPECT_TRUE(reply->acknowledgement.notice->routing_paused);
}

TEST_F(Gen2PipeClientTest, WithNothingListeningTheRequestIsUnsubmitted) {
  auto reply = status(1);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().unsubmitted);
  EXPECT_EQ(first_text(reply.error()), "Gen2 request was not submitted");
}

TEST_F(Gen2PipeClientTest, RevisionZeroIsRefusedWithoutOpeningThePipe) {
  FakeRouteService service(accepted);
  auto reply = status(0);
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().unsubmitted);
  EXPECT_EQ(first_text(reply.error()), "accepted selection revision required");
  EXPECT_EQ(service.connections(), 0);
}

TEST_F(Gen2PipeClientTest, AReplyLengthOutsideItsBoundIsRefused) {
  for (std::uint32_t length : {0U, kGen2AcknowledgementLimit + 1}) {
    FakeRouteService service([length](const V1Gen2ClientRequest&) {
      return std::pair<std::uint32_t, std::string>{length, ""};
    });
    auto reply = status(3);
    ASSERT_FALSE(reply) << length;
    EXPECT_EQ(first_text(reply.error()), "Gen2 acknowledgment bound") << length;
  }
}

TEST_F(Gen2PipeClientTest, AnAnswerToAnotherRequestOrAZeroEpochIsRefused) {
  FakeRouteService service([](const V1Gen2ClientRequest& request) {
    V1Gen2ClientRequest other = request;
    other.request_id ^= 1;
    return accepted(other);
  });
  auto reply = status(3);
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().unsubmitted);
  EXPECT_FALSE(first_text(reply.error()).empty());

  auto zero = status(3, api_types::Bytes16{});
  ASSERT_FALSE(zero);
  EXPECT_EQ(first_text(zero.error()), "request correlation/epoch entropy");
}

TEST_F(Gen2PipeClientTest, ADiagnosticsRequestMustBeAnsweredWithItsPage) {
  FakeRouteService service(accepted);
  api_types::V1Gen2DiagnosticRequest request;
  request.selection_revision = 2;
  request.application[0] = 1;
  request.scope = 5;
  request.limit = 16;
  auto malformed = request;
  malformed.limit = 17;
  auto refused = testing::run_coroutine(request_gen2_diagnostics(target(), kEpoch, malformed));
  ASSERT_FALSE(refused);
  EXPECT_EQ(first_text(refused.error()), "diagnostic request bounds");
  EXPECT_EQ(service.connections(), 0);

  // The fake service answers without a page.
  auto missing = testing::run_coroutine(request_gen2_diagnostics(target(), kEpoch, request));
  ASSERT_FALSE(missing);
  EXPECT_EQ(first_text(missing.error()), "diagnostic data missing");
  EXPECT_EQ(service.connections(), 1);
}

// The credentials exchange asks the service manager whether the Install Resume service runs.
class Gen2CredentialsTest : public Gen2PipeClientTest {
 protected:
  Gen2PipeResult submit(bool refresh, std::optional<api_types::Bytes16> epoch,
                        RoutingCredentials credentials = {"assertion-1", "bearer-1"}) {
    return testing::run_coroutine(
        submit_gen2_credentials(target(), credentials, refresh, epoch));
  }
  test::ManagerProcess manager{machine.root(),
                               QUORVAN_BINARY_DIR "/platform/service-manager"};
};

TEST_F(Gen2CredentialsTest, WithoutAnInstallResumeServiceTheCredentialsGoStraightToTheService) {
  ASSERT_TRUE(manager.ready());
  std::optional<api_types::V1Gen2CredentialsRequest> seen;
  FakeRouteService service([&](const V1Gen2ClientRequest& request) {
    if (auto* c = std::get_if<api_types::V1Gen2CredentialsRequest>(&request.request.value)) seen = *c;
    EXPECT_FALSE(request.service_epoch);
    return accepted(request);
  });
  auto reply = submit(false, std::nullopt);
  ASSERT_TRUE(reply) << first_text(reply.error());
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->refresh);
  EXPECT_EQ(seen->assertion, "assertion-1");
  EXPECT_EQ(seen->bearer, "bearer-1");
  EXPECT_EQ(service.connections(), 1);
}

TEST_F(Gen2CredentialsTest, ARefusalOtherThanAPendingEnrollmentEndsTheSubmissionAtOnce) {
  ASSERT_TRUE(manager.ready());
  FakeRouteService service([](const V1Gen2ClientRequest& request) {
    V1Gen2Acknowledgement ack;
    ack.request_id = request.request_id;
    ack.service_epoch = kEpoch;
    ack.state = api_types::V1Gen2AcknowledgementState::refused;
    ack.refusal = api_types::V1Gen2Refusal::no_session;
    auto text = api_types::encode_v1_gen2_acknowledgement_reply(ack);
    return std::pair<std::uint32_t, std::string>{static_cast<std::uint32_t>(text->size()), *text};
  });
  auto reply = submit(false, std::nullopt);
  ASSERT_TRUE(reply) << first_text(reply.error());
  EXPECT_EQ(reply->acknowledgement.refusal, api_types::V1Gen2Refusal::no_session);
  EXPECT_FALSE(is_enrollment_pending(reply->acknowledgement));
  EXPECT_EQ(service.connections(), 1);
}

TEST_F(Gen2CredentialsTest, ARefreshIsSentOnceAndNeedsThePriorEpoch) {
  ASSERT_TRUE(manager.ready());
  auto without_epoch = submit(true, std::nullopt);
  ASSERT_FALSE(without_epoch);
  EXPECT_EQ(first_text(without_epoch.error()),
            "refresh requires the prior authenticated service epoch");
  // No route service: a refresh is not retried.
  auto undelivered = submit(true, kEpoch);
  ASSERT_FALSE(undelivered);
  EXPECT_TRUE(undelivered.error().unsubmitted);
}

TEST_F(Gen2CredentialsTest, CredentialsBeyondTheRequestBoundAreRefusedUnsent) {
  ASSERT_TRUE(manager.ready());
  FakeRouteService service(accepted);
  auto reply = submit(false, std::nullopt, {std::string(kGen2CredentialRequestLimit, 'a'), "b"});
  ASSERT_FALSE(reply);
  EXPECT_EQ(first_text(reply.error()), "Gen2 credential request bound");
  EXPECT_EQ(service.connections(), 0);
}

}  // namespace
}  // namespace quorvan::client_gui
