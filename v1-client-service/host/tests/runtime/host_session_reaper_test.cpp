#include "host_session_reaper.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <utility>
#include <vector>

#include "v1_client_service/scope_registry_double.hpp"

namespace quorvan::v1_client_service {
namespace {

using Signal = base::Broadcast<bool>;

AccountRouteKey key_of(std::uint8_t n) {
  AccountRouteKey key;
  key.digest[0] = n;
  key.logon_id = n;
  return key;
}

enum class Shape { live, not_live, stopped, not_running };

LocalSessionEntry entry_of(Shape shape) {
  LocalSessionEntry entry;
  entry.account = std::make_shared<Gen2AccountBackend>();
  entry.account->session = std::make_shared<LockedAccountSession>();
  auto& session = entry.account->session->session;
  session.bearer_credential = "bearer";
  entry.activity = std::make_shared<AccountActivity>();
  entry.activity->active = shape != Shape::not_live;
  if (shape == Shape::stopped) session.stopped = true;
  if (shape == Shape::not_running) session.running->store(false);
  return entry;
}

using Call = ScopeRegistryDouble::Call;

// The host's table on the controller's stand-in, which records what the sweep asks of it.
struct Sweep {
  std::shared_ptr<ScopeRegistryDouble> controller = std::make_shared<ScopeRegistryDouble>();
  std::shared_ptr<Gen2Host> host = host_of(controller);

  static std::shared_ptr<Gen2Host> host_of(std::shared_ptr<ScopeRegistry> controller) {
    Gen2HostInputs in;
    in.controller = std::move(controller);
    return std::make_shared<Gen2Host>(std::move(in));
  }
  void add(std::uint8_t n, LocalSessionEntry entry) {
    host->sessions().register_account_session_handles(
        {entry.account->session->session.running, entry.account->session});
    host->with_tables([&](auto& accounts, auto& registry) {
      registry.current[key_of(n)] = n;
      accounts.insert_or_assign(key_of(n), std::move(entry));
    });
  }
  std::shared_ptr<LockedAccountSession> session_of(std::uint8_t n) {
    return host->with_tables([&](auto& accounts, auto&) -> std::shared_ptr<LockedAccountSession> {
      auto found = accounts.find(key_of(n));
      return found == accounts.end() ? nullptr : found->second.account->session;
    });
  }
  bool has(std::uint8_t n) {
    return host->with_tables([&](auto& accounts, auto&) { return accounts.contains(key_of(n)); });
  }
  bool has_selection(std::uint8_t n) {
    return host->with_tables(
        [&](auto&, auto& registry) { return registry.current.contains(key_of(n)); });
  }
};

TEST(LocalSessionSweep, TearsDownEveryEndedEntryAndKeepsTheLiveOne) {
  struct Case {
    Shape shape;
    bool stays;
  };
  const std::vector<Case> cases = {{Shape::live, true},
                                   {Shape::not_live, false},
                                   {Shape::stopped, false},
                                   {Shape::not_running, false}};
  Sweep sweep;
  std::vector<std::shared_ptr<LockedAccountSession>> sessions;
  std::vector<std::shared_ptr<Gen2AccountBackend>> ended;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto n = static_cast<std::uint8_t>(i + 1);
    auto entry = entry_of(cases[i].shape);
    if (!cases[i].stays) ended.push_back(entry.account);
    sweep.add(n, std::move(entry));
    sessions.push_back(sweep.session_of(n));
  }

  // The accounts it took out, whose routers the actor detaches next.
  EXPECT_EQ(reap_local_account_sessions(*sweep.host), ended);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto n = static_cast<std::uint8_t>(i + 1);
    const bool stays = cases[i].stays;
    EXPECT_EQ(sweep.has(n), stays) << i;
    EXPECT_EQ(sweep.has_selection(n), stays) << i;
    // A torn-down session is stopped by the controller (below); the live one is left as it was.
    if (!stays) continue;
    auto& session = sessions[i]->session;
    EXPECT_FALSE(session.stopped) << i;
    EXPECT_TRUE(session.running->load()) << i;
    EXPECT_FALSE(session.bearer_credential.empty()) << i;
    EXPECT_FALSE(session.stop_signal.borrow()) << i;
  }
  // Only the live session is still registered with the host; each torn-down session was stopped
  // at the controller, in table order, and not retired there (the sweep had no blocking pool).
  EXPECT_EQ(sweep.host->sessions().size(), 1u);
  EXPECT_EQ(sweep.controller->calls, (std::vector<Call>{{"stop_account_session", sessions[1]},
                                                        {"stop_account_session", sessions[2]},
                                                        {"stop_account_session", sessions[3]}}));
}

// A logon made of a process session whose only process has ended and been waited for.
std::uint64_t ended_process_logon() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return 0x200000000ull | static_cast<std::uint32_t>(child);
}

// A player's earlier logon ended without a logoff told (its pipe client gone with it): its entry
// leaves and its session is stopped at the controller, which frees the games its scopes held
// once they retired; the account's logon that is still there stays.
TEST(LocalSessionSweep, AnEntryWhoseLogonEndedIsTornDownAndFreesItsGames) {
  Sweep sweep;
  auto ended = entry_of(Shape::live);
  ended.principal.logon_id = ended_process_logon();
  auto current = entry_of(Shape::live);
  current.principal.logon_id = 0x200000000ull | static_cast<std::uint32_t>(::getsid(0));
  sweep.add(1, std::move(ended));
  sweep.add(2, std::move(current));
  const auto held = sweep.session_of(1);

  reap_local_account_sessions(*sweep.host);

  EXPECT_FALSE(sweep.has(1));
  ASSERT_TRUE(sweep.has(2));
  EXPECT_EQ(sweep.controller->calls, (std::vector<Call>{{"stop_account_session", held}}));
}

TEST(LocalSessionSweep, LooksEachKeyUpAgainAfterTheEntryBeforeIt) {
  Sweep sweep;
  sweep.add(1, entry_of(Shape::not_live));
  sweep.add(2, entry_of(Shape::not_live));
  sweep.add(3, entry_of(Shape::stopped));
  // Seen stopped when the sweep began, then replaced too: the new sign-in is not torn down.
  sweep.add(4, entry_of(Shape::not_running));
  auto first = sweep.session_of(1);
  auto removed = sweep.session_of(2);
  // While the first entry is torn down, another path drops the second and new sign-ins
  // replace the third and the fourth with live sessions.
  auto fresh = entry_of(Shape::live);
  auto fresh_session = fresh.account->session;
  auto fourth = entry_of(Shape::live);
  auto fourth_session = fourth.account->session;
  bool replaced = false;
  sweep.controller->on_call = [&](const Call&) {
    if (std::exchange(replaced, true)) return;
    sweep.host->with_tables([&](auto& accounts, auto&) {
      accounts.erase(key_of(2));
      accounts.insert_or_assign(key_of(3), fresh);
      accounts.insert_or_assign(key_of(4), fourth);
    });
  };

  reap_local_account_sessions(*sweep.host);

  EXPECT_FALSE(sweep.has(1));
  EXPECT_FALSE(sweep.has(2));
  // The skipped entry was not torn down by the sweep.
  EXPECT_FALSE(removed->session.stopped);
  ASSERT_TRUE(sweep.has(3));
  EXPECT_EQ(sweep.session_of(3), fresh_session);
  EXPECT_TRUE(fresh_session->session.running->load());
  ASSERT_TRUE(sweep.has(4));
  EXPECT_EQ(sweep.session_of(4), fourth_session);
  EXPECT_TRUE(fourth_session->session.running->load());
  // Only the first entry's session was stopped at the controller.
  EXPECT_EQ(sweep.controller->calls, (std::vector<Call>{{"stop_account_session", first}}));
}

// An entry that can start its session's tasks is retired at the controller (which releases its
// Direct leases and selections and takes its scopes out once retired) through the entry's own
// starter, rather than only stopped; its route refresh task is waited for.
TEST(LocalSessionSweep, AnEndedSessionsLeaseIsReleasedAndItsRouteRefreshWaitedFor) {
  Sweep sweep;
  boost::asio::io_context io;
  auto entry = entry_of(Shape::stopped);
  Signal::Sender refresh(false);
  entry.session_task = ControllerTask{refresh.subscribe(), {}};
  entry.start_task = [&io](boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(io, std::move(task), boost::asio::detached);
  };
  sweep.add(1, std::move(entry));
  const auto session = sweep.session_of(1);

  reap_local_account_sessions(*sweep.host, [](std::function<void()> job) {
    job();
    return true;
  });
  EXPECT_FALSE(sweep.has(1));
  EXPECT_EQ(sweep.controller->calls, (std::vector<Call>{{"retire_account_session", session}}));
  EXPECT_FALSE(sweep.host->route_refreshes_ended(key_of(1)));
  EXPECT_TRUE(sweep.host->route_refreshes_ended(key_of(2)));

  // The retirement's task runs where the entry's starter put it.
  EXPECT_EQ(*sweep.controller->retirement_tasks_run, 0u);
  io.run();
  EXPECT_EQ(*sweep.controller->retirement_tasks_run, 1u);
  EXPECT_FALSE(sweep.host->route_refreshes_ended(key_of(1)));
  refresh.send(true);
  EXPECT_TRUE(sweep.host->route_refreshes_ended(key_of(1)));
}

}  // namespace
}  // namespace quorvan::v1_client_service
