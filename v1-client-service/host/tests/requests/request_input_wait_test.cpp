// The request-input task's wait on the request pipe of a temporary machine: which of its
// branches (the stop flag, an ended connection task, the end of the pause after a pipe error, a
// client) it takes when several are ready at its first look, and what alone can end it.
#include "request_input_wait.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "support/pipe_client.hpp"
#include "support/request_json.hpp"
#include "testing/run_coroutine.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/local_requests.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<PipeConnectionEnd> ended_connection() { co_return PipeConnectionEnd{}; }

// Whether `task` ran to its end.
asio::awaitable<bool> ran(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// One listener's sources over the first instance of the request pipe, on an I/O context this
// thread drives.
class RequestInputSources : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect clients under another uid";
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    open_pipe();
  }
  // The pipe's first instance, its arrivals and a stop flag that is down.
  void open_pipe() {
    auto first = v1_gen2_control::create_gen2_pipe_instance(true);
    ASSERT_TRUE(first.ok()) << first.error().text;
    current_.emplace(std::move(first).value());
    arrivals_.emplace(io_.get_executor(), *current_, waker_);
    stop_ = std::make_unique<StopFlag::Sender>(false);
    receiver_ = stop_->subscribe();
    receiver_.add_waker(waker_);
  }
  // Closes the pipe, so that the next case has a pipe of its own.
  void close_pipe() {
    waited_.reset();
    retry_at_.reset();
    while (connections_.take_finished()) {
    }
    arrivals_.reset();
    current_.reset();
  }

  std::unique_ptr<test::ReadyClient> ready_client() {
    auto client = std::make_unique<test::ReadyClient>(
        test::kClientUid, test::frame(test::status_json(1, Bytes16{}, 4)));
    EXPECT_TRUE(client->sent());
    return client;
  }
  // A connection task that has ended, its end not yet taken.
  void end_a_connection() {
    connections_.spawn(ended_connection());
    io_.poll();
    io_.restart();
  }
  // Enters the wait; it has ended when `waited_` holds its answer.
  void enter(const ConnectionPlaces* places = nullptr) {
    asio::co_spawn(asio::make_strand(io_),
                   wait_request_input(receiver_, connections_, retry_at_, *arrivals_, *current_,
                                      waker_, places),
                   [this](std::exception_ptr, RequestInputWait value) { waited_ = value; });
    io_.poll();
    io_.restart();
  }
  void run_until_ended() {
    const auto until = Clock::now() + 5s;
    while (!waited_ && Clock::now() < until) {
      io_.run_one_for(50ms);
    }
    io_.restart();
  }

  test::TemporaryMachine machine_;
  asio::io_context io_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  std::optional<platform::NamedPipeServer> current_;
  std::optional<platform::PipeArrivals> arrivals_;
  base::TaskSet<PipeConnectionEnd> connections_{io_.get_executor(), waker_};
  std::unique_ptr<StopFlag::Sender> stop_;
  StopFlag::Receiver receiver_;
  std::optional<Clock::time_point> retry_at_;
  std::optional<RequestInputWait> waited_;
};

TEST_F(RequestInputSources, TheFirstReadyBranchInItsOrderWins) {
  enum class Stop : std::uint8_t { none, raised, owner_gone };
  struct Case {
    const char* name;
    Stop stop;
    bool connection_ended;
    bool pause_over;
    RequestInputEvent event;
  };
  // A client is ready in every case.
  const Case cases[] = {
      {"everything", Stop::raised, true, true, RequestInputEvent::stop},
      {"everything, the stop flag's owner gone", Stop::owner_gone, true, true,
       RequestInputEvent::stop},
      {"a stop and a client", Stop::raised, false, false, RequestInputEvent::stop},
      {"an ended connection, the pause's end and a client", Stop::none, true, true,
       RequestInputEvent::connection_ended},
      {"an ended connection and a client", Stop::none, true, false,
       RequestInputEvent::connection_ended},
      {"the pause's end and a client", Stop::none, false, true, RequestInputEvent::pause_over},
      {"a client", Stop::none, false, false, RequestInputEvent::client},
  };
  close_pipe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_pipe();
    auto client = ready_client();
    if (c.connection_ended) end_a_connection();
    if (c.pause_over) retry_at_ = Clock::now() - 1ms;
    if (c.stop == Stop::raised) stop_->send(true);
    if (c.stop == Stop::owner_gone) stop_.reset();
    enter();
    ASSERT_TRUE(waited_.has_value());
    EXPECT_EQ(waited_->event, c.event);
    EXPECT_EQ(waited_->client_failure, std::nullopt);
    // Only the client branch takes the client: it is then the current instance's, opened.
    const auto verdict = client->verdict(c.event == RequestInputEvent::client ? 5s : 200ms);
    if (c.event == RequestInputEvent::client) {
      EXPECT_EQ(verdict, std::optional<std::uint32_t>(0));
    } else {
      EXPECT_EQ(verdict, std::nullopt);
    }
    if (c.event == RequestInputEvent::connection_ended) {
      EXPECT_TRUE(connections_.empty());
    }
    close_pipe();
  }
}

// With no connection task and the stop flag down, a wake-up for nothing does not end the wait:
// only the stop, a client, or the end of the pause (which a client waiting meanwhile does not
// cut short) end it.
TEST_F(RequestInputSources, WithNoConnectionsOnlyTheStopAClientOrThePausesEndEndIt) {
  enum class Then : std::uint8_t { stop, client, pause_over };
  struct Case {
    const char* name;
    Then then;
    RequestInputEvent event;
  };
  const Case cases[] = {
      {"the stop raised", Then::stop, RequestInputEvent::stop},
      {"a client", Then::client, RequestInputEvent::client},
      {"a pause, with a client ready before it ends", Then::pause_over,
       RequestInputEvent::pause_over},
  };
  close_pipe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_pipe();
    std::unique_ptr<test::ReadyClient> client;
    if (c.then == Then::pause_over) {
      client = ready_client();
      retry_at_ = Clock::now() + 100ms;
    }
    enter();
    EXPECT_FALSE(waited_.has_value());
    waker_->notify();
    io_.poll();
    io_.restart();
    EXPECT_FALSE(waited_.has_value());
    if (c.then == Then::stop) stop_->send(true);
    if (c.then == Then::client) client = ready_client();
    run_until_ended();
    ASSERT_TRUE(waited_.has_value());
    EXPECT_EQ(waited_->event, c.event);
    if (c.then == Then::pause_over) {
      EXPECT_EQ(client->verdict(200ms), std::nullopt);
    }
    close_pipe();
  }
}

// A client is taken only into a place taken for it first, which the wait hands over with it;
// one taken while no client has come goes back before the wait sleeps. While every place is
// taken, a client that has come is left unanswered until a place frees (its wake comes through
// the waker the wait left) or the hold runs out with none free, when it is taken without a place
// for the listener to drop as it would at once.
TEST_F(RequestInputSources, AClientIsTakenIntoAPlaceTakenForItOrAfterTheHold) {
  enum class Then : std::uint8_t { place_frees, hold_runs_out, client_comes };
  struct Case {
    const char* name;
    bool free;
    std::chrono::milliseconds hold;
    Then then;
  };
  const Case cases[] = {
      {"every place taken, then one frees", false, 10'000ms, Then::place_frees},
      {"every place taken throughout", false, 100ms, Then::hold_runs_out},
      {"a place free, no client yet", true, 10'000ms, Then::client_comes},
  };
  close_pipe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_pipe();
    bool free = c.free;
    int held = 0;  // places the gate has handed out and not had back
    std::shared_ptr<Waker> left;
    const ConnectionPlaces places{[&](const std::shared_ptr<Waker>& waker) {
                                    if (!free) left = waker;
                                    held += free ? 1 : 0;
                                    return free;
                                  },
                                  [&] { --held; }, c.hold};
    std::unique_ptr<test::ReadyClient> client;
    if (c.then != Then::client_comes) client = ready_client();
    const auto entered = Clock::now();
    enter(&places);
    if (c.then == Then::place_frees) {
      EXPECT_FALSE(waited_.has_value());
      EXPECT_EQ(client->verdict(200ms), std::nullopt);
      ASSERT_EQ(left, waker_);
      free = true;
      left->notify();
    }
    if (c.then == Then::client_comes) {
      waker_->notify();
      io_.poll();
      io_.restart();
      EXPECT_FALSE(waited_.has_value());
      EXPECT_EQ(held, 0);
      client = ready_client();
    }
    run_until_ended();
    ASSERT_TRUE(waited_.has_value());
    EXPECT_EQ(waited_->event, RequestInputEvent::client);
    EXPECT_EQ(client->verdict(5s), std::optional<std::uint32_t>(0));
    const bool into_a_place = c.then != Then::hold_runs_out;
    EXPECT_EQ(waited_->place_taken, into_a_place);
    EXPECT_EQ(held, into_a_place ? 1 : 0);
    if (!into_a_place) {
      EXPECT_GE(Clock::now() - entered, c.hold);
    }
    close_pipe();
  }
}

// The listener looks at its stop flag itself: a client that is ready when the task starts
// with its stop already raised is never taken, and its request never reaches the host.
TEST_F(RequestInputSources, AListenerStartedWithItsStopRaisedTakesNoReadyClient) {
  auto client = ready_client();
  arrivals_.reset();
  stop_->send(true);
  auto [sender, requests] = RequestChannel::make(kRequestChannelCapacity, waker_);
  EXPECT_TRUE(testing::run_coroutine(ran(serve_local_request_pipe(
      std::move(*current_), stop_->subscribe(), std::move(sender), Bytes16{}, nullptr,
      [] { return v1_gen2_control::create_gen2_pipe_instance(false); }))));
  current_.reset();
  EXPECT_FALSE(requests.try_receive().has_value());
  EXPECT_EQ(client->verdict(2s), std::nullopt);
}

}  // namespace
}  // namespace quorvan::v1_client_service
