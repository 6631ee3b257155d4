// The host's configuration fetch: bodies delivered to the loop's channel with a wait for room,
// the backend's body reaching the channel, and no download at all without a backend.
#include "host_configuration_fetch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "testing/fixtures/fixture_backend.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Body = std::vector<std::uint8_t>;

// A context the test drives with poll(): every ready step runs, nothing waits on the clock.
void settle(asio::io_context& io) {
  for (int i = 0; i < 100; ++i) io.poll();
}

asio::awaitable<void> deliver_three(v1_data_plane::ConfigurationDelivery deliver,
                                    std::vector<bool>* answers) {
  for (int n = 1; n <= 3; ++n) {
    // Built before the wait: a braced list inside a co_await trips the compiler.
    Body body(1, static_cast<std::uint8_t>(n));
    answers->push_back(co_await deliver(std::move(body)));
  }
}

TEST(ConfigurationDelivery, WaitsForRoomAndEndsOnceTheHostIsGone) {
  asio::io_context io;
  auto [sender, receiver] = ConfigurationChannel::make(1);
  std::optional<ConfigurationChannel::Receiver> host(std::move(receiver));
  auto deliver = deliver_to_configuration_channel(std::move(sender));
  std::vector<bool> answers;
  asio::co_spawn(
      asio::make_strand(io),
      deliver_three(deliver, &answers), asio::detached);
  settle(io);
  EXPECT_EQ(answers, std::vector<bool>{true});  // the second waits for room
  EXPECT_EQ(host->try_receive(), Body{1});
  settle(io);
  EXPECT_EQ(answers, (std::vector<bool>{true, true}));
  host.reset();  // the third waited; the host gone, it is refused
  settle(io);
  EXPECT_EQ(answers, (std::vector<bool>{true, true, false}));
}

class HostConfigurationFetch : public ::testing::Test {
 protected:
  void start(std::optional<v1_data_plane::DownloadSettings> source) {
    auto [sender, receiver] = ConfigurationChannel::make(1, waker_);
    receiver_.emplace(std::move(receiver));
    asio::co_spawn(asio::make_strand(io_),
                   run_host_configuration_fetch(std::move(sender), std::move(source)),
                   asio::bind_cancellation_slot(cancel_.slot(),
                                                [this](std::exception_ptr, ConfigurationFetchEnd) {
                                                  ended_ = true;
                                                }));
  }
  void cancel() {
    asio::post(io_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
  }

  asio::io_context io_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  std::optional<ConfigurationChannel::Receiver> receiver_;
  asio::cancellation_signal cancel_;
  bool ended_ = false;
};

TEST_F(HostConfigurationFetch, TheBackendsBodyReachesTheChannel) {
  testing::FixtureBackend backend;
  backend.route("GET", std::string(v1_data_plane::kApprovedConfigurationPath),
                [](const testing::FixtureRequest&) {
                  testing::FixtureResponse response;
                  response.body = "envelope";
                  return response;
                });
  v1_data_plane::DownloadSettings source;
  source.backend = {backend.host(), backend.port(), backend.ca_pem()};
  source.pause = std::chrono::hours(1);
  start(source);
  std::optional<Body> body;
  const auto until = Clock::now() + 20s;
  while (!body && Clock::now() < until) {
    io_.run_one_for(100ms);
    body = receiver_->try_receive();
  }
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(std::string(body->begin(), body->end()), "envelope");
  EXPECT_EQ(backend.requests_served(), 1u);
  cancel();
  while (!ended_ && Clock::now() < until) io_.run_one_for(100ms);
  EXPECT_TRUE(ended_);
}

TEST_F(HostConfigurationFetch, WithoutABackendNothingIsSentAndTheChannelStaysOpen) {
  start(std::nullopt);
  settle(io_);
  EXPECT_EQ(receiver_->try_receive(), std::nullopt);
  EXPECT_FALSE(receiver_->ended());
  EXPECT_FALSE(ended_);
  cancel();
  settle(io_);
  EXPECT_TRUE(ended_);
  // The task's end released the channel: the host sees it ended.
  EXPECT_TRUE(receiver_->ended());
}

}  // namespace
}  // namespace quorvan::v1_client_service
