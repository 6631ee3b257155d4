#include "v1_client_service/scope_tcp_dispatcher.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <deque>
#include <functional>
#include <mutex>

#include "base/async_wait.hpp"

namespace quorvan::v1_client_service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;

// One answer of a scripted listener: a connection (with its own socket when given), or a
// failure; a refused one is the checks' answer to a connection, any other the accept's.
struct Answer {
  std::optional<AcceptFailure> failure;
  std::optional<tcp::socket> socket;
};

// Answers accepts from a script, then awaits a connection that never comes.
class ScriptedListener final : public ScopeTcpListener {
 public:
  explicit ScriptedListener(std::deque<Answer> script, base::Status live = {})
      : script_(std::move(script)), live_(std::move(live)) {}
  base::Status live() override { return live_; }
  asio::awaitable<base::Result<tcp::socket, AcceptFailure>> next_connection() override {
    std::optional<Answer> next;
    {
      std::lock_guard lock(mutex_);
      ++accepts_;
      if (on_accept) on_accept(accepts_);
      if (!script_.empty()) {
        next = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (!next) {
      co_await base::wait_notified(std::make_shared<base::Waker>(),
                                   base::Clock::time_point::max());
    }
    if (next->failure && !next->failure->refused) co_return base::fail(*next->failure);
    {
      std::lock_guard lock(mutex_);
      checked_ = next->failure;
    }
    if (next->socket) co_return std::move(*next->socket);
    co_return tcp::socket(co_await asio::this_coro::executor);
  }
  base::Result<AcceptedConnection, AcceptFailure> check(tcp::socket socket) override {
    std::lock_guard lock(mutex_);
    if (checked_) return base::fail(*checked_);
    return AcceptedConnection{std::move(socket)};
  }
  std::size_t accepts() const {
    std::lock_guard lock(mutex_);
    return accepts_;
  }
  // Told the number of each accept as it is asked for (under the listener's lock).
  std::function<void(std::size_t)> on_accept;

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  base::Status live_;
  std::optional<AcceptFailure> checked_;
  std::size_t accepts_ = 0;
};

Answer failure(std::uint32_t code, bool refused = false) {
  return {AcceptFailure{code, refused, "accept failed"}, std::nullopt};
}
Answer connection() { return {}; }

// The answers own their sockets, so a script is moved together, never copied from a list.
template <class... Answers>
std::deque<Answer> script_of(Answers... answers) {
  std::deque<Answer> script;
  (script.push_back(std::move(answers)), ...);
  return script;
}

struct DispatcherRig {
  asio::io_context io;
  asio::thread_pool pool{1};
  std::shared_ptr<Gen2Scope> scope = std::make_shared<Gen2Scope>(9);
  std::shared_ptr<ScriptedListener> listener;
  bool dispatcher_done = false;

  explicit DispatcherRig(std::deque<Answer> script, bool granted = true,
                         base::Status live = {}) {
    scope->configuration_deadline = std::chrono::steady_clock::now() + 1h;
    if (granted) {
      record_scope_grant(*scope, std::chrono::steady_clock::now() + 1h,
                         std::chrono::steady_clock::now());
    }
    listener = std::make_shared<ScriptedListener>(std::move(script), std::move(live));
    scope->native.native_scope = std::make_shared<int>(1);
    scope->native.grant_listener = listener;
  }
  ~DispatcherRig() { pool.join(); }

  void run(ConnectionTask task) {
    DispatcherInputs inputs{scope, std::move(task), [this](std::function<void()> job) {
                              asio::post(pool, std::move(job));
                              return true;
                            }};
    asio::co_spawn(io, tcp_accept_dispatcher(std::move(inputs)),
                   [this](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                     dispatcher_done = true;
                   });
    io.run();
  }
  ScopeEndRecord end() const { return *scope->status.borrow(); }
};

// A connection task that never runs in these cases.
ConnectionTask no_connections() {
  return [](AcceptedConnection, std::shared_ptr<Gen2Scope>,
            base::Broadcast<std::uint64_t>::Receiver) -> asio::awaitable<void> { co_return; };
}

TEST(ScopeTcpDispatcher, AScopeThatCannotRouteIsStoppedBeforeAnyAccept) {
  struct Case {
    std::string name;
    bool granted;
    base::Status live;
  };
  const std::vector<Case> cases = {
      {"no grant", false, {}},
      {"grant not live", true, base::fail("native redemption unavailable/stale/invalid")},
  };
  for (const auto& c : cases) {
    DispatcherRig rig(script_of(connection()), c.granted, c.live);
    rig.run(no_connections());
    EXPECT_TRUE(rig.dispatcher_done) << c.name;
    EXPECT_EQ(rig.listener->accepts(), 0u) << c.name;
    EXPECT_EQ(rig.end().origin, ScopeStopOrigin::tcp_dispatcher) << c.name;
    EXPECT_EQ(rig.end().operation, ScopeStopOp::accept) << c.name;
  }
}

TEST(ScopeTcpDispatcher, RefusedAndPausedAcceptsAreEventsAndAFatalOneStopsTheScope) {
  DispatcherRig rig(script_of(failure(kConnectionReset), failure(0, true), failure(kNoBufferSpace),
                              failure(kConnectionAborted), failure(10022)));
  rig.run(no_connections());
  EXPECT_TRUE(rig.dispatcher_done);
  const auto events = rig.scope->events.snapshot();
  std::vector<std::pair<std::string, std::int32_t>> seen;
  for (const auto& e : events) seen.emplace_back(e.label, e.code);
  const std::vector<std::pair<std::string, std::int32_t>> expected = {
      {"tcp_accept_refused", 10054}, {"tcp_accept_refused", 0}, {"tcp_accept_paused", 10055},
      {"tcp_accept_refused", 10053}, {"scope_stop_requested", 0}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(rig.end().operation, ScopeStopOp::accept);
  EXPECT_EQ(rig.end().win32, std::optional<std::uint32_t>(10022));
  EXPECT_EQ(rig.listener->accepts(), 5u);
}

TEST(ScopeTcpDispatcher, EachConnectionGetsATaskAndTheDispatcherOutlivesThemAll) {
  DispatcherRig rig(script_of(connection(), connection(), connection()));
  int started = 0;
  int ended = 0;
  bool ended_before_dispatcher = false;
  rig.run([&](AcceptedConnection, std::shared_ptr<Gen2Scope> scope,
              base::Broadcast<std::uint64_t>::Receiver stop) -> asio::awaitable<void> {
    ++started;
    if (started == 3) request_scope_stop(*scope);
    // Each task lives until the scope's stop reaches it.
    auto waker = std::make_shared<base::Waker>();
    stop.add_waker(waker);
    while (!scope_stopping(*scope)) {
      co_await base::wait_notified(waker, std::chrono::steady_clock::now() + 20s);
    }
    ++ended;
    ended_before_dispatcher = !rig.dispatcher_done;
  });
  EXPECT_TRUE(rig.dispatcher_done);
  EXPECT_EQ(started, 3);
  EXPECT_EQ(ended, 3);
  EXPECT_TRUE(ended_before_dispatcher);
  EXPECT_EQ(rig.end().origin, ScopeStopOrigin::requested);
}

// With the scope's limit of connections running, the next accept waits until one of them ends.
TEST(ScopeTcpDispatcher, AtTheConnectionLimitTheNextAcceptWaitsForAConnectionToEnd) {
  std::deque<Answer> script;
  for (std::size_t i = 0; i <= kScopeConnectionLimit; ++i) script.push_back(connection());
  DispatcherRig rig(std::move(script));
  std::size_t started = 0;
  bool first_ended = false;
  std::optional<bool> first_ended_at_next_accept;
  rig.listener->on_accept = [&](std::size_t accept) {
    if (accept == kScopeConnectionLimit + 1) first_ended_at_next_accept = first_ended;
  };
  auto release_first = std::make_shared<base::Waker>();
  rig.run([&](AcceptedConnection, std::shared_ptr<Gen2Scope> scope,
              base::Broadcast<std::uint64_t>::Receiver stop) -> asio::awaitable<void> {
    const std::size_t number = ++started;
    if (number == kScopeConnectionLimit) release_first->notify();
    if (number == kScopeConnectionLimit + 1) request_scope_stop(*scope);
    if (number == 1) {
      co_await base::wait_notified(release_first, base::kNoDeadline);
      first_ended = true;
      co_return;
    }
    auto waker = std::make_shared<base::Waker>();
    stop.add_waker(waker);
    while (!scope_stopping(*scope)) co_await base::wait_notified(waker, base::kNoDeadline);
  });
  EXPECT_TRUE(rig.dispatcher_done);
  EXPECT_EQ(started, kScopeConnectionLimit + 1);
  EXPECT_EQ(first_ended_at_next_accept, std::optional<bool>(true));
}

TEST(ScopeTcpDispatcher, AnAcceptedSocketNoTaskTakesIsClosed) {
  asio::io_context sockets;
  tcp::acceptor acceptor(sockets, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket game_side(sockets);
  game_side.connect(acceptor.local_endpoint());
  DispatcherRig rig(script_of(Answer{std::nullopt, acceptor.accept()}));
  rig.run([](AcceptedConnection, std::shared_ptr<Gen2Scope> scope,
             base::Broadcast<std::uint64_t>::Receiver) -> asio::awaitable<void> {
    request_scope_stop(*scope);
    co_return;
  });
  ASSERT_TRUE(rig.dispatcher_done);
  // The other end sees the close as an end of stream, not as "nothing yet".
  char byte = 0;
  EXPECT_EQ(::recv(game_side.native_handle(), &byte, 1, MSG_DONTWAIT), 0);
}

}  // namespace
}  // namespace quorvan::v1_client_service
