// The host's principal request handling, parked requests and the periodic step, with actors
// that hold their queue until released.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "base/async_wait.hpp"
#include "v1_client_service/host.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace at = api_types;
using namespace std::chrono_literals;

const Bytes16 kEpoch{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4};

struct Sent {
  PrincipalRequest request;
  ReplyReceiver reply;
};

Sent make(std::uint8_t user, std::uint64_t logon, at::V1Gen2ClientCommand command,
          std::uint64_t id = 1, std::optional<Bytes16> epoch = kEpoch, std::uint32_t session = 1) {
  auto [sender, receiver] = OneShot<HostAcknowledgement>::make();
  CallerIdentity caller;
  caller.sid = {1, 5, 0, 0, 0, 0, 0, 5, 21, user};
  caller.logon_id = logon;
  caller.session_id = session;
  PrincipalRequest request{
      caller, {id, epoch, std::move(command)}, std::move(sender), Clock::now() + 10s};
  return {std::move(request), std::move(receiver)};
}

at::V1Gen2ClientCommand credentials(bool refresh = false) {
  return {at::V1Gen2CredentialsRequest{refresh, "", "b"}};
}
at::V1Gen2ClientCommand status(std::uint64_t revision = 5) {
  return {at::V1Gen2StatusRequest{revision}};
}

// The acknowledgement, or none when the reply channel closed or nothing came.
std::optional<at::V1Gen2Acknowledgement> answer(ReplyReceiver& receiver,
                                                std::chrono::milliseconds wait = 1s) {
  std::optional<HostAcknowledgement> ack;
  if (receiver.wait_until(Clock::now() + wait, ack) != ReplyReceiver::Outcome::value) {
    return std::nullopt;
  }
  return ack->wire;
}

// An actor that holds its queue until released, then closes it: credentials count as run, the
// rest is handed back.
boost::asio::awaitable<ActorResult> held_actor(StopFlag::Receiver release,
                                               CommandQueue::Receiver queue) {
  auto waker = std::make_shared<Waker>();
  release.add_waker(waker);
  while (!release.borrow()) co_await base::wait_notified(waker, Clock::time_point::max());
  queue.close();
  std::vector<PrincipalRequest> left;
  while (auto r = queue.try_receive()) {
    if (std::holds_alternative<at::V1Gen2CredentialsRequest>(r->request.request.value)) {
      r->reply.send(
          plain_acknowledgement(r->request.request_id, std::nullopt, kEpoch, std::nullopt));
    } else {
      left.push_back(std::move(*r));
    }
  }
  co_return left;
}

// The host's tasks run on an I/O context with one worker thread; the test thread plays the main
// loop.
class HostRequests : public ::testing::Test {
 protected:
  HostRequests()
      : worker_([this] { io_.run(); }),
        host_(io_.get_executor(), loop_waker_, kEpoch,
              [release = release_.subscribe()](AccountRouteKey, CommandQueue::Receiver queue,
                                               std::shared_ptr<PrincipalEntry>) {
                return held_actor(release, std::move(queue));
              }) {}
  ~HostRequests() override {
    release_.send(true);
    drain();
    // Status requests still waiting for a fresh status end at their cancellation.
    host_.status_tasks.cancel_all();
    const auto until = Clock::now() + 5s;
    while (!host_.status_tasks.empty() && Clock::now() < until) {
      if (!host_.status_tasks.take_finished()) loop_waker_->wait_until(until);
    }
    guard_.reset();
    worker_.join();
  }

  // Takes every actor's end, as the main loop does; at most 5 s.
  std::vector<ActorEnd> drain() {
    std::vector<ActorEnd> ends;
    const auto until = Clock::now() + 5s;
    while (!host_.actors.empty() && Clock::now() < until) {
      if (auto end = host_.actors.take_finished()) {
        ends.push_back(std::move(*end));
        continue;
      }
      loop_waker_->wait_until(until);
    }
    return ends;
  }

  // Ends every actor and reports each end to the host, as the main loop does.
  void end_actors() {
    release_.send(true);
    for (auto& end : drain()) handle_request_input(host_, std::move(end));
  }

  void send(Sent& sent) { handle_principal_request(host_, std::move(sent.request)); }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{
      io_.get_executor()};
  std::thread worker_;
  std::shared_ptr<Waker> loop_waker_ = std::make_shared<Waker>();
  StopFlag::Sender release_{false};
  HostRecord host_;
};

TEST_F(HostRequests, RequestsOfAPrincipalWithoutAnActor) {
  struct Case {
    const char* what;
    at::V1Gen2ClientCommand command;
    std::uint64_t id;
    std::optional<Bytes16> epoch;
    std::optional<at::V1Gen2Refusal> refusal;
    std::optional<std::uint64_t> revision;
    const char* logged = "";  // the service log's reason for an envelope refusal
  };
  at::V1Gen2Selection stop_routing{3, {}};
  at::V1Gen2Selection with_game{4, {at::V1Gen2SelectedGame{"g", std::nullopt, {}, {"p"}}}};
  at::V1Gen2Direct direct{};
  direct.selection_revision = 6;
  at::V1Gen2DiagnosticRequest diagnostics{};
  diagnostics.selection_revision = 7;
  const Case cases[] = {
      {"request id 0", status(), 0, kEpoch, at::V1Gen2Refusal::request_refused, 5,
       "Gen2 request refused request_id=0 command=status reason=request correlation/epoch "
       "required\n"},
      {"stale epoch", status(), 1, Bytes16{9}, at::V1Gen2Refusal::request_refused, 5,
       "Gen2 request refused request_id=1 command=status reason=stale service epoch\n"},
      {"missing epoch", status(), 1, std::nullopt, at::V1Gen2Refusal::request_refused, 5,
       "Gen2 request refused request_id=1 command=status reason=stale service epoch\n"},
      {"refresh without epoch", credentials(true), 1, std::nullopt,
       at::V1Gen2Refusal::request_refused, std::nullopt,
       "Gen2 request refused request_id=1 command=credentials reason=stale service epoch\n"},
      {"refresh", credentials(true), 1, kEpoch, at::V1Gen2Refusal::no_session, std::nullopt},
      {"stop-routing selection", {stop_routing}, 1, kEpoch, std::nullopt, 3},
      {"selection with a game", {with_game}, 1, kEpoch, at::V1Gen2Refusal::no_session, 4},
      {"direct", {direct}, 1, kEpoch, at::V1Gen2Refusal::no_session, 6},
      {"status", status(), 1, kEpoch, at::V1Gen2Refusal::no_session, 5},
      {"diagnostics", {diagnostics}, 1, kEpoch, at::V1Gen2Refusal::request_refused, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sent = make(1, 1, c.command, c.id, c.epoch);
    ::testing::internal::CaptureStderr();
    send(sent);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged);
    auto ack = answer(sent.reply);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->request_id, c.id);
    EXPECT_EQ(ack->refusal, c.refusal);
    EXPECT_EQ(ack->state, c.refusal ? at::V1Gen2AcknowledgementState::refused
                                    : at::V1Gen2AcknowledgementState::accepted_data);
    EXPECT_EQ(ack->selection_revision, c.revision);
    EXPECT_EQ(ack->service_epoch, kEpoch);
    EXPECT_TRUE(host_.principals.empty());
  }
}

TEST_F(HostRequests, FirstCredentialsStartTheActorAndItsQueueHoldsEight) {
  auto first = make(1, 1, credentials(), 1, std::nullopt);
  send(first);
  ASSERT_EQ(host_.principals.size(), 1u);
  EXPECT_EQ(host_.actor_keys.size(), 1u);
  EXPECT_FALSE(answer(first.reply, 50ms).has_value());  // queued: the actor answers
  std::vector<Sent> more;
  for (int i = 0; i < 8; ++i) {
    more.push_back(make(1, 1, credentials(), 100 + i));
    send(more.back());
  }
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(answer(more[i].reply, 1ms).has_value()) << i;
  auto refused = answer(more[7].reply);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->request_id, 107u);
  EXPECT_EQ(refused->refusal, at::V1Gen2Refusal::request_refused);
  EXPECT_EQ(host_.actor_keys.size(), 1u);
}

TEST_F(HostRequests, NinthPrincipalRetiresTheIdlestAndParks) {
  std::vector<Sent> firsts;
  for (std::uint8_t user = 1; user <= 8; ++user) {
    firsts.push_back(make(user, 1, credentials()));
    send(firsts.back());
  }
  ASSERT_EQ(host_.principals.size(), 8u);
  std::uint64_t stamps[] = {9, 7, 3, 3, 8, 10, 11, 12};
  std::vector<AccountRouteKey> keys;
  int i = 0;
  for (auto& [key, row] : host_.principals) {
    row.entry->idle = true;
    row.last_use = stamps[i++];
    keys.push_back(key);
  }
  auto ninth = make(9, 1, credentials());
  send(ninth);
  ASSERT_TRUE(host_.retiring_principal.has_value());
  EXPECT_EQ(*host_.retiring_principal, keys[2]);
  EXPECT_TRUE(host_.principals.at(keys[2]).entry->retire.borrow());
  EXPECT_FALSE(host_.principals.at(keys[3]).entry->retire.borrow());
  EXPECT_EQ(host_.deferred_requests.size(), 1u);

  // While the retirement is under way, up to 32 requests wait; the 33rd is refused.
  std::vector<Sent> waiting;
  for (int n = 0; n < 32; ++n) {
    waiting.push_back(make(10, 1, credentials(), 200 + n));
    send(waiting.back());
  }
  EXPECT_EQ(host_.deferred_requests.size(), 32u);
  auto refused = answer(waiting.back().reply);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->request_id, 231u);
  run_host_periodic_step(host_);
  EXPECT_EQ(host_.deferred_requests.size(), 32u);
  EXPECT_FALSE(answer(ninth.reply, 1ms).has_value());
}

// The connections see the principal table through the directory: each row is listed with its
// entry as it is made and unlisted as it goes; a status request a connection answered beside
// the host counts as a use when the idlest principal is chosen.
TEST_F(HostRequests, TheDirectoryFollowsTheTableAndItsStatusUsesCount) {
  std::vector<Sent> firsts;
  for (std::uint8_t user = 1; user <= 8; ++user) {
    firsts.push_back(make(user, 1, credentials()));
    send(firsts.back());
  }
  ASSERT_EQ(host_.principals.size(), 8u);
  std::uint64_t stamps[] = {9, 7, 3, 4, 8, 10, 11, 12};
  std::vector<AccountRouteKey> keys;
  int i = 0;
  for (auto& [key, row] : host_.principals) {
    auto listed = host_.directory->find(key);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->entry, row.entry);
    EXPECT_EQ(host_.directory->status_use(key), 0u);
    row.entry->idle = true;
    row.last_use = stamps[i++];
    keys.push_back(key);
  }
  // The third row's last use the host saw is the oldest, but a connection answered its status
  // since: the fourth is the idlest.
  host_.directory->find(keys[2])->status_use->store(20);
  EXPECT_EQ(host_.directory->status_use(keys[2]), 20u);
  auto ninth = make(9, 1, credentials());
  send(ninth);
  ASSERT_TRUE(host_.retiring_principal.has_value());
  EXPECT_EQ(*host_.retiring_principal, keys[3]);

  end_actors();
  for (const auto& key : keys) {
    EXPECT_EQ(host_.directory->find(key).has_value(), host_.principals.contains(key));
  }
  forget_principals(host_);
  for (const auto& key : keys) EXPECT_FALSE(host_.directory->find(key).has_value());
}

TEST_F(HostRequests, PeriodicStepRefusesParkedRequestsNoLongerLive) {
  const auto now = Clock::now();
  auto expired = make(1, 1, status());
  expired.request.deadline = now;
  auto abandoned = make(1, 1, status(), 2);
  auto live = make(1, 1, status(), 3);
  AccountRouteKey key{};
  host_.deferred_requests.emplace_back(key, std::move(expired.request));
  host_.deferred_requests.emplace_back(key, std::move(abandoned.request));
  host_.deferred_requests.emplace_back(key, std::move(live.request));
  { auto gone = std::move(abandoned.reply); }
  run_host_periodic_step(host_, now);
  ASSERT_EQ(host_.deferred_requests.size(), 1u);
  EXPECT_EQ(host_.deferred_requests[0].second.request.request_id, 3u);
  auto ack = answer(expired.reply);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->refusal, at::V1Gen2Refusal::request_refused);
  // No retirement pending: the live request is not re-dispatched.
  EXPECT_FALSE(answer(live.reply, 1ms).has_value());

  // A retirement whose principal has gone: the next step re-dispatches what waits.
  host_.retiring_principal = AccountRouteKey{{7}, 7};
  run_host_periodic_step(host_, now);
  EXPECT_FALSE(host_.retiring_principal.has_value());
  EXPECT_TRUE(host_.deferred_requests.empty());
  auto redispatched = answer(live.reply);
  ASSERT_TRUE(redispatched.has_value());
  EXPECT_EQ(redispatched->refusal, at::V1Gen2Refusal::no_session);
}

TEST_F(HostRequests, EndedActorHandsBackItsQueueAndTheRowGoes) {
  auto first = make(1, 1, credentials());
  send(first);
  auto queued = make(1, 1, status(), 5);
  queued.request.request.request = at::V1Gen2ClientCommand{at::V1Gen2Selection{8, {}}};
  send(queued);
  ASSERT_EQ(host_.principals.size(), 1u);
  end_actors();
  EXPECT_TRUE(host_.principals.empty());
  EXPECT_TRUE(host_.actor_keys.empty());
  // Handed back, then dispatched again to a principal without an actor.
  auto ack = answer(queued.reply);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->state, at::V1Gen2AcknowledgementState::accepted_data);
  EXPECT_EQ(ack->selection_revision, 8u);
  auto ran = answer(first.reply);
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->selection_revision, std::nullopt);
}

TEST_F(HostRequests, SystemEventsRaiseTheMatchingEntries) {
  auto a = make(1, 1, credentials(), 1, kEpoch, 2);
  auto b = make(2, 1, credentials(), 1, kEpoch, 3);
  const auto key_a = account_route_key(a.request.caller);
  send(a);
  send(b);
  // A status request does not change the entry's session.
  auto s = make(1, 1, status(), 2, kEpoch, 3);
  send(s);
  struct Case {
    std::uint8_t kind;
    std::uint32_t session;
    std::size_t raised;
  };
  const Case cases[] = {{1, 2, 1}, {1, 3, 1}, {1, 4, 0}, {1, kNoSessionId, 0}, {0, 0, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(notify_principals_of_system_event(host_, c.kind, c.session), c.raised)
        << int(c.kind) << "/" << c.session;
  }
  auto& entry_a = *host_.principals.at(key_a).entry;
  EXPECT_TRUE(entry_a.logged_off.take());
  EXPECT_TRUE(entry_a.resumed.take());
  EXPECT_FALSE(entry_a.resumed.take());
}

// Where one actor tells it runs (on the first lane, on the second, on the host's workers), once,
// from its first step; it then holds until released.
enum class Place : std::uint8_t { first_lane, second_lane, host, nowhere };
struct ActorPlace {
  boost::asio::io_context::executor_type first_lane;
  boost::asio::io_context::executor_type second_lane;
  boost::asio::io_context::executor_type host;
  OneShot<Place>::Sender told;
  StopFlag::Receiver release;
  CommandQueue::Receiver queue;  // held, so that the host's request waits in it
};

boost::asio::awaitable<ActorResult> placed_actor(std::shared_ptr<ActorPlace> place) {
  Place here = Place::nowhere;
  if (place->first_lane.running_in_this_thread()) here = Place::first_lane;
  if (place->second_lane.running_in_this_thread()) here = Place::second_lane;
  if (place->host.running_in_this_thread()) here = Place::host;
  place->told.send(here);
  auto waker = std::make_shared<Waker>();
  place->release.add_waker(waker);
  while (!place->release.borrow()) co_await base::wait_notified(waker, base::kNoDeadline);
  co_return std::nullopt;
}

// A principal's actor starts beside the connection its first request came on, whatever other
// actors run and where, and on the host's workers when the request names no place.
TEST(HostActorPlace, AnActorStartsBesideItsFirstConnection) {
  boost::asio::io_context host_io;
  boost::asio::io_context first_lane;
  boost::asio::io_context second_lane;
  auto host_guard = boost::asio::make_work_guard(host_io);
  auto first_guard = boost::asio::make_work_guard(first_lane);
  auto second_guard = boost::asio::make_work_guard(second_lane);
  std::thread host_thread([&] { host_io.run(); });
  std::thread first_thread([&] { first_lane.run(); });
  std::thread second_thread([&] { second_lane.run(); });
  auto loop_waker = std::make_shared<Waker>();
  StopFlag::Sender release(false);
  std::vector<OneShot<Place>::Receiver> heard;
  {
    HostRecord host(
        boost::asio::make_strand(host_io), loop_waker, kEpoch,
        [&](AccountRouteKey, CommandQueue::Receiver queue, std::shared_ptr<PrincipalEntry>) {
          auto [told, hearing] = OneShot<Place>::make();
          heard.push_back(std::move(hearing));
          return placed_actor(std::make_shared<ActorPlace>(
              ActorPlace{first_lane.get_executor(), second_lane.get_executor(),
                         host_io.get_executor(), std::move(told), release.subscribe(),
                         std::move(queue)}));
        });
    auto where = [&](std::size_t actor) {
      std::optional<Place> told;
      EXPECT_EQ(heard.at(actor).wait_until(Clock::now() + 5s, told),
                OneShot<Place>::Receiver::Outcome::value);
      return told.value_or(Place::nowhere);
    };
    auto first_request = [&](std::uint8_t user, boost::asio::io_context* over) {
      auto sent = make(user, 1, credentials());
      if (over) sent.request.arrived_on = over->get_executor();
      handle_principal_request(host, std::move(sent.request));
    };
    struct Case {
      const char* what;
      std::uint8_t user;
      boost::asio::io_context* over;
      Place runs_on;
    };
    const Case cases[] = {
        {"first over a lane", 1, &first_lane, Place::first_lane},
        {"second over another lane", 2, &second_lane, Place::second_lane},
        {"third over the same lane", 3, &first_lane, Place::first_lane},
        {"named nowhere", 4, nullptr, Place::host},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].what);
      first_request(cases[i].user, cases[i].over);
      EXPECT_EQ(where(i), cases[i].runs_on);
    }
    release.send(true);
    const auto last = Clock::now() + 5s;
    while (!host.actors.empty() && Clock::now() < last) {
      if (!host.actors.take_finished()) loop_waker->wait_until(last);
    }
  }
  host_guard.reset();
  first_guard.reset();
  second_guard.reset();
  host_thread.join();
  first_thread.join();
  second_thread.join();
}

TEST(ConnectionSlots, TwoPerPrincipal) {
  auto counts = std::make_shared<ConnectionCounts>();
  AccountRouteKey key{{1}, 1};
  AccountRouteKey other_logon{{1}, 2};
  auto one = acquire_principal_connection_slot(counts, key);
  auto two = acquire_principal_connection_slot(counts, key);
  ASSERT_TRUE(one && two);
  EXPECT_FALSE(acquire_principal_connection_slot(counts, key).has_value());
  EXPECT_TRUE(acquire_principal_connection_slot(counts, other_logon).has_value());
  one.reset();
  EXPECT_TRUE(acquire_principal_connection_slot(counts, key).has_value());
}

}  // namespace
}  // namespace quorvan::v1_client_service
