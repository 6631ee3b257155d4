// A principal's status answer from its actor's snapshot, wherever it is read (the host's status
// task or a request-pipe connection), and the directory the connections find principals in.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "v1_client_service/host_actor.hpp"
#include "v1_client_service/principal_status.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace at = api_types;
using namespace std::chrono_literals;

const Bytes16 kEpoch{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};

// A signed-in principal's snapshot of selection revision `revision`.
StatusSnapshot snapshot(std::uint64_t revision) {
  auto activity = std::make_shared<AccountActivity>();
  activity->active = true;
  AccountRoutingStatus status;
  status.selection_revision = revision;
  status.applications.emplace();
  status.activity = std::move(activity);
  return std::make_shared<const AccountRoutingStatus>(std::move(status));
}

class PrincipalStatus : public ::testing::Test {
 protected:
  ~PrincipalStatus() override {
    guard_.reset();
    worker_.join();
  }
  // Reads the status of revision 5 on a strand of the I/O context.
  std::future<HostAcknowledgement> read(Clock::duration deadline_in = 10s) {
    return boost::asio::co_spawn(
        boost::asio::make_strand(io_),
        read_principal_status(entry_, 77, 5, Clock::now() + deadline_in, kEpoch),
        boost::asio::use_future);
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
      io_.get_executor()};
  std::thread worker_{[this] { io_.run(); }};
  std::shared_ptr<PrincipalEntry> entry_ = std::make_shared<PrincipalEntry>();
};

TEST_F(PrincipalStatus, ABusyActorsSnapshotIsAnsweredAtOnce) {
  entry_->status.send(snapshot(5));
  entry_->busy = true;
  auto ack = read().get();
  EXPECT_EQ(ack.wire.request_id, 77u);
  EXPECT_EQ(ack.wire.state, at::V1Gen2AcknowledgementState::accepted_data);
  EXPECT_EQ(ack.wire.refusal, std::nullopt);
  // The actor was not asked for a fresh one.
  EXPECT_FALSE(entry_->status_wanted.take());
}

// An idle actor is asked for a fresh snapshot, and the answer is read from the one it publishes.
TEST_F(PrincipalStatus, AnIdleActorIsAskedAndItsFreshSnapshotAnswers) {
  entry_->status.send(snapshot(4));  // of another revision: refused if it were answered
  auto answer = read();
  const auto until = Clock::now() + 5s;
  while (!entry_->status_wanted.take() && Clock::now() < until) entry_->waker->wait_until(until);
  entry_->status.send(snapshot(5));
  auto ack = answer.get();
  EXPECT_EQ(ack.wire.state, at::V1Gen2AcknowledgementState::accepted_data);
}

// Without a fresh snapshot the answer comes from the one there is, once the wait for a fresh
// one is over; with none at all, at the request's deadline and with none.
TEST_F(PrincipalStatus, WithoutAFreshSnapshotTheWaitEnds) {
  struct Case {
    const char* what;
    StatusSnapshot existing;
    Clock::duration deadline_in;
    std::optional<at::V1Gen2Refusal> refusal;
    Clock::duration at_least;
  };
  const Case cases[] = {
      {"a snapshot: after the fresh wait", snapshot(5), 10s, std::nullopt, kFreshStatusWait},
      {"none: at the deadline", nullptr, 300ms, at::V1Gen2Refusal::no_session, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    entry_ = std::make_shared<PrincipalEntry>();
    if (c.existing) entry_->status.send(c.existing);
    const auto started = Clock::now();
    auto ack = read(c.deadline_in).get();
    EXPECT_GE(Clock::now() - started, c.at_least);
    EXPECT_EQ(ack.wire.refusal, c.refusal);
    EXPECT_TRUE(entry_->status_wanted.take());
  }
}

TEST(PrincipalDirectory, ListsFindsAndUnlists) {
  PrincipalDirectory directory;
  AccountRouteKey a{};
  a.logon_id = 1;
  AccountRouteKey b{};
  b.logon_id = 2;
  auto entry = std::make_shared<PrincipalEntry>();
  directory.list(a, entry);
  ASSERT_TRUE(directory.find(a).has_value());
  EXPECT_EQ(directory.find(a)->entry, entry);
  EXPECT_FALSE(directory.find(b).has_value());
  EXPECT_EQ(directory.status_use(b), 0u);

  const auto first = directory.next_use();
  EXPECT_GT(directory.next_use(), first);
  directory.find(a)->status_use->store(first);
  EXPECT_EQ(directory.status_use(a), first);
  // Listed again (a new row under the same key), it starts without a status use.
  directory.list(a, std::make_shared<PrincipalEntry>());
  EXPECT_EQ(directory.status_use(a), 0u);

  directory.unlist(a);
  EXPECT_FALSE(directory.find(a).has_value());
  directory.list(b, entry);
  directory.clear();
  EXPECT_FALSE(directory.find(b).has_value());
}

TEST(PrincipalDirectory, OnlyAStatusTheHostWouldPassOnIsAnsweredBesideIt) {
  auto request = [](std::uint64_t id, std::optional<Bytes16> epoch, at::V1Gen2ClientCommand c) {
    return at::V1Gen2ClientRequest{id, epoch, std::move(c)};
  };
  const at::V1Gen2ClientCommand status{at::V1Gen2StatusRequest{1}};
  const at::V1Gen2ClientCommand credentials{at::V1Gen2CredentialsRequest{false, "", "b"}};
  struct Case {
    const char* what;
    at::V1Gen2ClientRequest request;
    Bytes16 running;
    bool beside;
  };
  const Case cases[] = {
      {"status of this run", request(1, kEpoch, status), kEpoch, true},
      {"request id 0", request(0, kEpoch, status), kEpoch, false},
      {"no epoch", request(1, std::nullopt, status), kEpoch, false},
      {"another run's epoch", request(1, Bytes16{1}, status), kEpoch, false},
      {"no epoch of its own yet", request(1, Bytes16{}, status), Bytes16{}, false},
      {"credentials", request(1, kEpoch, credentials), kEpoch, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_status_for_principal(c.request, c.running), c.beside);
  }
}

}  // namespace
}  // namespace quorvan::v1_client_service
