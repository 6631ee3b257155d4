// The completion observer over the real runtime pipe: clients answered one after another on the
// spare instance, integrity failures that end it (at start, on the first re-check, after the
// tolerated span), a transient failure it waits out, and the stop flag ending it without error.
#include "host_completion_observer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <thread>

#include "service_failure.hpp"
#include "testing/required.hpp"
#include "testing/machine/step_faults.hpp"
#include "testing/machine/temporary_machine.hpp"
#include "v1_client_service/runtime_pipe.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Check = base::Result<void, MigrationError>;

class CompletionObserverTest : public ::testing::Test {
 protected:
  // The inputs with a first instance, passing checks and a handler that counts clients.
  CompletionObserverInputs inputs() {
    auto first = create_runtime_pipe_instance(true);
    quorvan::testing::required(first);
    CompletionObserverInputs in{
        std::move(first).value(),
        stop_.subscribe(),
        [this]() -> Check {
          std::lock_guard lock(mutex_);
          ++store_checks_;
          if (store_answers_.empty()) return {};
          auto next = store_answers_.front();
          store_answers_.erase(store_answers_.begin());
          return next;
        },
        [this]() -> base::Result<StoreVerify, MigrationError> {
          if (refuse_recovery_open_) return base::fail(MigrationError::Binding);
          return StoreVerify([this]() -> Check {
            std::lock_guard lock(mutex_);
            if (recovery_changed_) return base::fail(MigrationError::Binding);
            return {};
          });
        },
        [] { return create_runtime_pipe_instance(false); },
        [this](platform::NamedPipeServer&) {
          std::lock_guard lock(mutex_);
          ++served_;
          checks_at_serve_.push_back(store_checks_);
          changed_.notify_all();
        },
        [this](std::function<void()> job) {
          std::lock_guard lock(mutex_);
          jobs_.emplace_back(std::move(job));
          return true;
        }};
    return in;
  }

  void start(CompletionObserverInputs in) {
    asio::co_spawn(asio::make_strand(io_), precommit_completion_observer(std::move(in)),
                   [this](std::exception_ptr failure, std::optional<ServiceError> end) {
                     std::lock_guard lock(mutex_);
                     ended_ = true;
                     panicked_ = failure != nullptr;
                     end_ = std::move(end);
                     changed_.notify_all();
                   });
    runner_ = std::thread([this] { io_.run(); });
  }

  // Waits (bounded) for `done`; whether it came.
  template <class Done>
  bool wait_for(Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, done);
  }

  // A client that connects and says nothing; kept open by the caller.
  static base::Result<platform::NamedPipeClient, std::uint32_t> connect_client() {
    return platform::NamedPipeClient::open(kRuntimePipeName, 0xC0000000,
                                           std::chrono::steady_clock::now() + 10s);
  }

  void TearDown() override {
    stop_.send(true);
    if (runner_.joinable()) runner_.join();
    for (auto& job : jobs_) job.join();
  }

  test::TemporaryMachine machine_;
  StopFlag::Sender stop_{false};
  asio::io_context io_;
  std::thread runner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Check> store_answers_;
  bool refuse_recovery_open_ = false;
  bool recovery_changed_ = false;
  int store_checks_ = 0;
  int served_ = 0;
  std::vector<int> checks_at_serve_;  // the integrity checks made before each client was served
  std::vector<std::thread> jobs_;
  bool ended_ = false;
  bool panicked_ = false;
  std::optional<ServiceError> end_;
};

TEST_F(CompletionObserverTest, ServesClientsOneAfterAnotherUntilTheStopFlag) {
  start(inputs());
  auto first = connect_client();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(wait_for([&] { return served_ == 1; }));
  // The next client connects to the spare instance made while the first was answered.
  auto second = connect_client();
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_TRUE(wait_for([&] { return served_ == 2; }));
  EXPECT_FALSE(ended_);
  stop_.send(true);
  ASSERT_TRUE(wait_for([&] { return ended_; }));
  EXPECT_FALSE(panicked_);
  EXPECT_FALSE(end_.has_value());
  // The integrity check ran before each client.
  EXPECT_EQ(checks_at_serve_, (std::vector<int>{1, 2}));
}

TEST_F(CompletionObserverTest, AStopAlreadyAskedEndsItBeforeAnyClient) {
  stop_.send(true);
  start(inputs());
  ASSERT_TRUE(wait_for([&] { return ended_; }));
  EXPECT_FALSE(end_.has_value());
  EXPECT_EQ(store_checks_, 1);
  EXPECT_EQ(served_, 0);
}

TEST_F(CompletionObserverTest, IntegrityFailuresThatEndIt) {
  struct Case {
    const char* name;
    bool refuse_open;
    std::vector<Check> store;
    bool recovery_changed;
    int checks;  // store checks made before the end
  };
  const Case cases[] = {
      {"recovery program refused at start", true, {}, false, 0},
      {"store file replaced", false, {base::fail(MigrationError::Binding)}, false, 1},
      {"recovery program changed", false, {}, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refuse_recovery_open_ = c.refuse_open;
    store_answers_ = c.store;
    recovery_changed_ = c.recovery_changed;
    store_checks_ = 0;
    ended_ = false;
    end_.reset();
    start(inputs());
    ASSERT_TRUE(wait_for([&] { return ended_; }));
    runner_.join();
    io_.restart();
    ASSERT_TRUE(end_.has_value());
    EXPECT_EQ(service_exit_code(*end_), 0x47320020u) << end_->display();
    EXPECT_EQ(store_checks_, c.checks);
    EXPECT_EQ(served_, 0);
  }
}

TEST_F(CompletionObserverTest, ATransientFailureIsWaitedOutAndTheClientServed) {
  store_answers_ = {base::fail(MigrationError::native("Store.Read", 32))};
  start(inputs());
  auto client = connect_client();
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(wait_for([&] { return served_ == 1; }));
  EXPECT_EQ(checks_at_serve_, std::vector<int>{2});
  EXPECT_FALSE(ended_);
}

// A failed wait for a client never ends the observer: it puts a fresh instance in place, pauses
// and serves the next client.
TEST_F(CompletionObserverTest, AFailedClientWaitGivesAFreshInstanceForTheNextClient) {
  const quorvan::testing::ArmedPipeFault fault(quorvan::testing::StepKind::accept, 1,
                                               platform::pipe_error::kBrokenPipe);
  start(inputs());
  auto refused = connect_client();  // its accept fails; the instance it reached is closed
  auto next = connect_client();
  ASSERT_TRUE(next.ok()) << next.error();
  ASSERT_TRUE(wait_for([&] { return served_ == 1; }));
  EXPECT_TRUE(fault.log().fault_met);
  EXPECT_FALSE(ended_);
  // Before the failed wait, and again after the pause.
  EXPECT_EQ(checks_at_serve_, std::vector<int>{2});
}

}  // namespace
}  // namespace quorvan::v1_client_service
