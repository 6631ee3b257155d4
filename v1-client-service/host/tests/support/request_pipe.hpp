#pragma once

// The request pipe of a temporary machine served by the real listener, with a host side the
// test chooses: the host's request handling (principal requests with actors made by
// `make_actor_`, by default actors that end at once), or none, which keeps what reaches it
// unanswered. Both are coroutines on an I/O context with two worker threads.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "base/async_wait.hpp"
#include "support/pipe_client.hpp"
#include "support/request_json.hpp"
#include "testing/processes/pipe_client_process.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/host.hpp"
#include "v1_client_service/local_requests.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace quorvan::v1_client_service {

// A client's outcome is the plain refusal of its request: a reply, refused with
// "request_refused", carrying the request's id and revision.
inline void expect_plain_refusal(const testing::PipeClientOutcome& outcome,
                                 std::uint64_t request_id, std::uint64_t revision) {
  namespace at = api_types;
  ASSERT_EQ(outcome.kind, testing::PipeClientOutcome::Kind::reply) << outcome.report;
  auto ack = at::read_v1_gen2_acknowledgement_json(outcome.reply);
  ASSERT_TRUE(ack.ok()) << outcome.reply;
  EXPECT_EQ(ack->request_id, request_id);
  EXPECT_EQ(ack->state, at::V1Gen2AcknowledgementState::refused);
  EXPECT_EQ(ack->refusal, at::V1Gen2Refusal::request_refused);
  EXPECT_EQ(ack->selection_revision, revision);
}

// The host side of the main loop for these tests: principal requests, with actors that
// `make_actor` starts, and the status tasks' ends.
inline boost::asio::awaitable<void> serve_requests(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<Waker> waker,
                                                   RequestChannel::Receiver receiver,
                                                   StopFlag::Receiver stop, Bytes16 epoch,
                                                   std::shared_ptr<PrincipalDirectory> directory,
                                                   ActorStarter make_actor) {
  stop.add_waker(waker);
  HostRecord host(executor, waker, epoch, std::move(make_actor), std::move(directory));
  while (!stop_seen(stop)) {
    if (auto request = receiver.try_receive()) {
      handle_principal_request(host, std::move(*request));
      continue;
    }
    while (host.status_tasks.take_finished()) {
    }
    co_await base::wait_notified(waker, Clock::time_point::max());
  }
}

// The listener and the host's request handling on the request pipe of a temporary machine, both
// coroutines on an I/O context with two worker threads; the pipe is served by two listeners
// (one per worker), which share the connection cap and take turns at watching for clients.
class RequestPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run callers under another uid";
    ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
    epoch_[15] = 9;
    for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { io_.run(); });
    auto first = v1_gen2_control::create_gen2_pipe_instance(true);
    ASSERT_TRUE(first.ok()) << first.error().text;
    auto waker = std::make_shared<Waker>();
    auto [sender, receiver] = RequestChannel::make(channel_capacity_, waker);
    auto [listener_done, listener_end] = OneShot<bool>::make();
    listener_end_.emplace(std::move(listener_end));
    boost::asio::co_spawn(
        boost::asio::make_strand(io_),
        serve_local_request_pipe(std::move(first).value(), listener_stop_.subscribe(),
                                 std::move(sender), epoch_, directory_,
                                 [] { return v1_gen2_control::create_gen2_pipe_instance(false); },
                                 {io_.get_executor(), io_.get_executor()}),
        [done = std::make_shared<OneShot<bool>::Sender>(std::move(listener_done))](
            std::exception_ptr failure) { done->send(!failure); });
    if (!serve_host_) {
      unserved_waker_ = waker;
      unserved_.emplace(std::move(receiver));
      return;
    }
    auto [host_done, host_end] = OneShot<bool>::make();
    host_end_.emplace(std::move(host_end));
    boost::asio::co_spawn(boost::asio::make_strand(io_),
                          serve_requests(io_.get_executor(), waker, std::move(receiver),
                                         host_stop_.subscribe(), epoch_, directory_, make_actor_),
                          [done = std::make_shared<OneShot<bool>::Sender>(std::move(host_done))](
                              std::exception_ptr failure) { done->send(!failure); });
  }
  void TearDown() override {
    EXPECT_TRUE(stop_listener());
    host_stop_.send(true);
    std::optional<bool> ended;
    if (host_end_) (void)host_end_->wait_until(Clock::now() + std::chrono::seconds(5), ended);
    guard_.reset();
    for (auto& worker : workers_) worker.join();
  }
  // Raises the listener's stop flag; whether the listener then ended, having waited for its
  // connection tasks.
  bool stop_listener() {
    listener_stop_.send(true);
    if (!listener_end_) return true;
    std::optional<bool> ended;
    auto outcome = listener_end_->wait_until(Clock::now() + std::chrono::seconds(10), ended);
    listener_end_.reset();
    return outcome == OneShot<bool>::Receiver::Outcome::value && *ended;
  }

  test::TemporaryMachine machine_;
  Bytes16 epoch_{};
  std::shared_ptr<PrincipalDirectory> directory_ = std::make_shared<PrincipalDirectory>();
  bool serve_host_ = true;
  ActorStarter make_actor_ = [](auto, auto, auto)
      -> boost::asio::awaitable<ActorResult> { co_return ActorResult(); };
  std::size_t channel_capacity_ = kRequestChannelCapacity;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
      io_.get_executor()};
  std::vector<std::thread> workers_;
  StopFlag::Sender listener_stop_{false};
  StopFlag::Sender host_stop_{false};
  std::optional<OneShot<bool>::Receiver> listener_end_;
  std::optional<OneShot<bool>::Receiver> host_end_;
  std::shared_ptr<Waker> unserved_waker_;
  std::optional<RequestChannel::Receiver> unserved_;
};

// A listener whose host takes requests and never answers them.
class RequestPipeWithoutHost : public RequestPipe {
 protected:
  RequestPipeWithoutHost() { serve_host_ = false; }
};

// Requests that reach the host side are kept there, with their reply channels, unanswered: their
// connections stay held for the test's whole span.
class RequestPipeHeld : public RequestPipeWithoutHost {
 protected:
  static bool closed_without_reply(testing::PipeClientOutcome::Kind kind) {
    using Kind = testing::PipeClientOutcome::Kind;
    return kind == Kind::broken_pipe || kind == Kind::write_failed || kind == Kind::read_failed;
  }
  std::unique_ptr<testing::PipeClientProcess> client(unsigned uid, std::uint64_t request_id) {
    return std::make_unique<testing::PipeClientProcess>(
        uid, v1_gen2_control::kGen2PipeName,
        test::frame(test::status_json(request_id, epoch_, 4)), std::chrono::seconds(30));
  }
  // The next request to reach the host side within a bound; none when none came.
  std::optional<PrincipalRequest> take_request() {
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      if (auto request = unserved_->try_receive()) return request;
      unserved_waker_->wait_until(until);
    }
    return std::nullopt;
  }
};

}  // namespace quorvan::v1_client_service
