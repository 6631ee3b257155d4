/*
 * Tests the state that route requests share: the current session, the route generation, running
 * tasks and keys in flight. Clones of a context see the same state, so the tests often write
 * through one handle and read through another. The order of connection intents reaches beyond the
 * process through a machine-wide mutex, which a forked child holds in one test. Refused
 * credentials are kept per process, not per context.
 */
#include "client_core/routing/route_control_context.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "client_core/routing/connection_intent_order.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/ipc/named_mutex.hpp"
#include "support/shared_machine_root.hpp"

namespace quorvan::client_core {
namespace {

using namespace std::chrono_literals;

// Stands in for a running request. Whether it is finished is fixed at construction, and abort only
// leaves a mark, so a test can tell which tasks were told to stop.
class FakeTask : public RouteTaskHandle {
 public:
  explicit FakeTask(bool finished = false) : finished_(finished) {}
  bool finished() const override { return finished_; }
  void abort() override { aborted = true; }
  bool aborted = false;

 private:
  bool finished_;
};

RouteControlContext fresh() {
  return new_route_control_context("https://api.example.test/", "http://127.0.0.1:0/",
                                   std::string(64, 'a'), nullptr);
}

TEST(RouteControlContext, ARefreshedTokenEndsTheScheduledRequest) {
  auto context = fresh();
  ApiSession none;
  EXPECT_EQ(check_request_session(context, none).error().message,
            "this request belongs to an Quorvan sign-in or routing access that has ended");
  set_api_session(context, "token-1");
  // A copy, as a scheduled request would hold it; it keeps token-1 when the session changes below.
  const auto captured = *snapshot_api_session(context);
  EXPECT_TRUE(check_request_session(context, captured).ok());
  // Set through a clone and seen through the original, which proves that the two share one
  // session.
  set_api_session(clone_route_control_context(context), "token-2");
  EXPECT_EQ(check_request_session(context, captured).error().message,
            "this request belongs to an Quorvan sign-in or routing access that has ended");
  EXPECT_EQ(current_route_generation(context), 0u);  // a new session alone resets nothing
}

TEST(RouteControlContext, ADeviceCredentialIsJudgedByItsIdentityAndTheRefusedList) {
  const std::string ended =
      "this request belongs to an Quorvan sign-in or routing access that has ended";
  // Builds a device session whose identity differs only in its first and last value. Identities
  // compare from the front: (2, 9) is older than (3, 5) although 9 is above 5, and (3, 4) is older
  // by its last value.
  auto device = [](std::uint8_t major, std::uint8_t minor, std::string token) {
    ApiSession session;
    session.credential_kind = 1;
    session.identity[0] = major;
    session.identity[39] = minor;
    session.access_token = std::move(token);
    return session;
  };
  auto context = fresh();
  store_api_session(context, device(3, 5, "token-a"));
  struct Case {
    const char* name;
    ApiSession captured;
    std::string error;  // empty: passes
  };
  // Has the same token text as the current credential but keeps the default kind. It must still be
  // turned away, so matching tokens are not enough.
  ApiSession token_sign_in;
  token_sign_in.access_token = "token-a";
  const std::vector<Case> cases = {
      {"the current credential", device(3, 5, "token-a"), ""},
      {"a renewed token of the same credential", device(3, 5, "token-b"), ""},
      {"a later identity", device(4, 0, "token-a"), ""},
      {"an older identity, last value", device(3, 4, "token-a"), ended},
      {"an older identity, first value", device(2, 9, "token-a"), ended},
      {"a token sign-in's request", token_sign_in, ended},
  };
  for (const auto& c : cases) {
    auto checked = check_request_session(context, c.captured);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << c.name << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok()) << c.name;
      EXPECT_EQ(checked.error().message, c.error) << c.name;
    }
  }
  // Refused once, never sent again, while the same identity with another token still passes.
  (void)remember_refused_credential(device(3, 5, "token-b"));
  EXPECT_EQ(check_request_session(context, device(3, 5, "token-b")).error().message,
            "this V1 credential was already refused");
  EXPECT_TRUE(check_request_session(context, device(3, 5, "token-a")).ok());
  // A device credential's request ends once a token sign-in is current.
  set_api_session(context, "token-a");
  EXPECT_EQ(check_request_session(context, device(3, 5, "token-a")).error().message, ended);
}

TEST(RouteControlContext, SigningOutResetsTheRouteState) {
  auto context = fresh();
  auto clone = clone_route_control_context(context);
  set_api_session(context, "token-1");
  auto running = std::make_shared<FakeTask>();
  auto done = std::make_shared<FakeTask>(true);
  track_route_task(clone, done);
  track_route_task(clone, running);
  // Not aborted by being tracked; tracking it is what clears out the finished task.
  auto later = std::make_shared<FakeTask>();
  track_route_task(clone, later);  // the finished one is dropped here
  EXPECT_EQ(context.cells().request_tasks.size(), 2u);
  context.cells().in_flight_request_keys.insert("group/1/7");
  context.cells().route_state_buffer = {1, 2, 3};

  // An empty token signs out. Unlike a change of token, this raises the generation, aborts the
  // tracked tasks and empties the keys and the buffer.
  set_api_session(context, std::nullopt);
  EXPECT_FALSE(snapshot_api_session(clone).has_value());
  EXPECT_EQ(current_route_generation(clone), 1u);
  EXPECT_TRUE(running->aborted);
  EXPECT_TRUE(later->aborted);
  // It had left the list before the sign-out, so nothing reached it.
  EXPECT_FALSE(done->aborted);
  EXPECT_TRUE(context.cells().request_tasks.empty());
  EXPECT_TRUE(context.cells().in_flight_request_keys.empty());
  EXPECT_TRUE(context.cells().route_state_buffer.empty());
  // The key can be started again right after.
  EXPECT_TRUE(context.cells().in_flight_request_keys.insert("group/1/7").second);
  // Raises the generation even though the state is already empty.
  clear_route_client_state(context);
  EXPECT_EQ(current_route_generation(context), 2u);
}

TEST(RouteControlContext, AFailedOrderPublishesZeroAndStillWakes) {
  const auto& root = test::shared_machine_root();
  (void)root;
  auto context = fresh();
  auto first = publish_connection_intent_order(context);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(is_current_connection_intent(context, *first));

  // Another process holds the machine-wide mutex past the wait.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto security = platform::object_security_from_sddl(kConnectionIntentMutexSecurity, 1);
    auto mutex = platform::NamedMutex::create(kConnectionIntentMutexName, *security);
    // Sends 'y' only if the mutex was both opened and acquired, so the parent does not go on with
    // a holder that holds nothing.
    char byte = mutex && mutex->wait(1s).ok() ? 'y' : 'n';
    [[maybe_unused]] auto w = ::write(ready[1], &byte, 1);
    // Blocks with the mutex held until the parent writes; the byte's value does not matter.
    [[maybe_unused]] auto r = ::read(go[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  // A zero wait simply reads the current version, the starting point for the waiter.
  const auto version = wait_connection_intent_signal(context, ~0ull, 0ms);
  std::uint64_t woken = version;
  // It does not matter whether this thread starts waiting before or after the publish, because the
  // wait compares against the version read earlier. The 30 seconds are only an upper bound.
  std::thread waiter([&] { woken = wait_connection_intent_signal(context, version, 30s); });
  auto failed = publish_connection_intent_order(context);
  waiter.join();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, kIntentOrderingBusy);
  // The failed attempt replaces the first order with 0, so the earlier intent is no longer current
  // either.
  EXPECT_TRUE(is_current_connection_intent(context, 0));
  EXPECT_EQ(woken, version + 1);
  // Lets the child go only after the checks; waiting for it then keeps it from staying behind as a
  // zombie.
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  ::waitpid(holder, nullptr, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST(RememberRefusedCredential, TheLast64AreKept) {
  const auto before = refused_credentials();
  // Earlier tests in this process may have left entries, so expected sequence numbers are counted
  // from the newest one found, or from 0 when there is none.
  const std::uint64_t start = before.empty() ? 0 : before.back().sequence;
  ApiSession session;
  std::array<std::uint8_t, 16> digest{};
  // One more than the limit of 64, so the first of these drops out: the oldest one kept is number
  // 2, and the newest number 65.
  for (int i = 1; i <= 65; ++i) {
    session.access_token = "token-" + std::to_string(i);
    session.identity[0] = static_cast<std::uint8_t>(i);
    digest = remember_refused_credential(session);
  }
  const auto kept = refused_credentials();
  ASSERT_EQ(kept.size(), kRefusedCredentialLimit);
  EXPECT_EQ(kept.front().sequence, start + 2);
  EXPECT_EQ(kept.front().identity[0], 2);
  EXPECT_EQ(kept.back().sequence, start + 65);
  EXPECT_EQ(kept.back().token_digest, digest);
}

}  // namespace
}  // namespace quorvan::client_core
