#include "host_table_queries.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "v1_client_service/controller_table_queries.hpp"

namespace quorvan::v1_client_service {
namespace {

using namespace std::chrono_literals;
using Slugs = std::vector<std::string>;

RoutingOwner new_owner() {
  auto owner = std::make_shared<Gen2AccountBackend>();
  owner->session = std::make_shared<LockedAccountSession>();
  return owner;
}

enum class Deadline { unset, passed, ahead };

std::unique_ptr<GameRouter> router(const RoutingOwner& owner, std::string identity,
                                   Deadline deadline) {
  auto r = std::make_unique<GameRouter>();
  r->owner = owner;
  r->identity = std::move(identity);
  if (deadline != Deadline::unset) {
    r->deadline = std::make_shared<SharedDeadlineCell>();
    r->deadline->deadline =
        std::chrono::steady_clock::now() + (deadline == Deadline::ahead ? 1h : -1s);
  }
  return r;
}

TEST(HostTableQueries, GameRouterSelectionRules) {
  const auto owner = new_owner();
  const auto other = new_owner();
  // Same content as `owner`, another object: another session.
  auto twin = std::make_shared<Gen2AccountBackend>();
  twin->session = owner->session;

  GameRouterTable table;
  table.emplace("a-current", router(owner, "plan-a", Deadline::ahead));
  table.emplace("b-unplanned", router(owner, "plan-b", Deadline::ahead));
  table.emplace("c-new-text", router(owner, "old", Deadline::ahead));
  table.emplace("d-other-owner", router(other, "plan-d", Deadline::ahead));
  table.emplace("e-passed", router(owner, "plan-e", Deadline::passed));
  table.emplace("f-never-set", router(owner, "plan-f", Deadline::unset));
  table.emplace("g-twin", router(twin, "plan-g", Deadline::ahead));

  GamePlanEntry a, c, d, e, f, g;
  a.identity = "plan-a";
  c.identity = "plan-c";
  d.identity = "plan-d";
  e.identity = "plan-e";
  f.identity = "plan-f";
  g.identity = "plan-g";
  const RouterPlanTable plans{{"a-current", &a}, {"c-new-text", &c},  {"d-other-owner", &d},
                              {"e-passed", &e},  {"f-never-set", &f}, {"g-twin", &g}};

  struct Case {
    const char* name;
    Slugs got;
    Slugs expected;
  };
  const Case cases[] = {
      {"expired", expired_router_slugs(table), {"e-passed", "f-never-set"}},
      {"of session",
       session_router_slugs(table, owner),
       {"a-current", "b-unplanned", "c-new-text", "e-passed", "f-never-set"}},
      {"of session, none kept",
       session_router_slugs_outside(table, owner, {}),
       {"a-current", "b-unplanned", "c-new-text", "e-passed", "f-never-set"}},
      {"of session outside kept",
       session_router_slugs_outside(table, owner, {"a-current", "e-passed", "d-other-owner"}),
       {"b-unplanned", "c-new-text", "f-never-set"}},
      {"twin session", session_router_slugs(table, twin), {"g-twin"}},
      {"stale",
       stale_router_slugs(table, plans, owner),
       {"b-unplanned", "c-new-text", "d-other-owner", "e-passed", "f-never-set", "g-twin"}},
      {"stale without plans",
       stale_router_slugs(table, {}, owner),
       {"a-current", "b-unplanned", "c-new-text", "d-other-owner", "e-passed", "f-never-set",
        "g-twin"}},
  };
  for (const auto& one : cases) EXPECT_EQ(one.got, one.expected) << one.name;
}

TEST(HostTableQueries, IdleRoutersHoldNoStartRecordAndNoRunningTask) {
  const auto owner = new_owner();
  base::Broadcast<bool>::Sender running(false), finished(false);
  auto gone = std::make_unique<base::Broadcast<bool>::Sender>(false);
  GameRouterTable table;
  auto add = [&](const char* slug, bool start, std::optional<ControllerTask> task) {
    auto r = router(owner, slug, Deadline::ahead);
    if (start) r->start.emplace();
    r->task = std::move(task);
    table.emplace(slug, std::move(r));
  };
  add("a-no-task", false, std::nullopt);
  add("b-running", false, ControllerTask{running.subscribe(), {}});
  add("c-finished", false, ControllerTask{finished.subscribe(), {}});
  add("d-sender-gone", false, ControllerTask{gone->subscribe(), {}});
  add("e-not-started", true, std::nullopt);
  finished.send(true);
  gone.reset();
  EXPECT_EQ(idle_router_slugs(table), (Slugs{"a-no-task", "c-finished", "d-sender-gone"}));
}

TEST(HostTableQueries, StoppedSessionsScopesAndWorkOfASession) {
  LocalSessionTable accounts;
  auto entry = [](bool has_account, bool running) {
    LocalSessionEntry e;
    if (has_account) {
      e.account = new_owner();
      e.account->session->session.running->store(running);
    }
    return e;
  };
  AccountRouteKey k1{}, k2{}, k3{};
  k1.logon_id = 1;
  k2.logon_id = 2;
  k3.logon_id = 3;
  accounts.emplace(k1, entry(true, true));
  accounts.emplace(k2, entry(true, false));
  accounts.emplace(k3, entry(false, false));
  EXPECT_EQ(stopped_session_keys(accounts), (std::vector<AccountRouteKey>{k2, k3}));

  const auto session = std::make_shared<LockedAccountSession>();
  const auto equal_content = std::make_shared<LockedAccountSession>();
  ControllerScopeTable scopes;
  using Digest = std::array<std::uint8_t, 32>;
  auto digest = [](std::uint8_t first, std::uint8_t last) {
    Digest d{};
    d[0] = first;
    d[31] = last;
    return d;
  };
  auto scope = [&](std::uint64_t number, std::shared_ptr<LockedAccountSession> owner,
                   std::optional<Digest> application) {
    RegisteredScope r;
    r.scope = std::make_shared<Gen2Scope>(number);
    r.session = std::move(owner);
    r.application = application;
    scopes.emplace(number, r);
    return r.scope;
  };
  const auto s9 = scope(9, session, digest(1, 0));
  const auto s5 = scope(5, equal_content, digest(1, 0));
  const auto s2 = scope(2, session, digest(2, 0));
  const auto s7 = scope(7, nullptr, digest(1, 1));  // differs in the last byte only
  const auto s4 = scope(4, session, std::nullopt);
  using Scopes = std::vector<std::shared_ptr<Gen2Scope>>;
  auto of = [](const std::vector<RegisteredScope>& found) {
    Scopes got;
    for (const auto& r : found) got.push_back(r.scope);
    return got;
  };
  EXPECT_EQ(of(scopes_of_session(scopes, session)), (Scopes{s2, s4, s9}));
  EXPECT_EQ(of(scopes_of_session(scopes, std::make_shared<LockedAccountSession>())), Scopes{});
  EXPECT_EQ(of(scopes_of_session_in_digest_set(scopes, {digest(1, 0), digest(1, 1)}, session)),
            (Scopes{s9}));
  EXPECT_EQ(of(scopes_of_session_in_digest_set(scopes, {}, session)), Scopes{});
  EXPECT_EQ(of(scopes_with_digest(scopes, digest(1, 0))), (Scopes{s5, s9}));
  EXPECT_EQ(of(scopes_with_digest(scopes, digest(1, 1))), (Scopes{s7}));
  // The enrolled table is keyed by digest and family; an entry whose scope is gone gives nothing.
  std::map<EnrollmentKey, RegisteredScope> enrolled;
  auto enroll = [&](const Digest& d, std::uint8_t family, std::shared_ptr<Gen2Scope> s,
                    std::shared_ptr<LockedAccountSession> owner) {
    enrolled.emplace(enrollment_key(d, family),
                     RegisteredScope{std::move(s), {}, std::move(owner)});
  };
  enroll(digest(2, 0), 6, s2, session);
  enroll(digest(2, 0), 4, s4, session);
  enroll(digest(1, 0), 4, s9, session);
  enroll(digest(1, 0), 6, s5, equal_content);
  enroll(digest(1, 1), 4, nullptr, session);
  std::vector<std::pair<Digest, std::shared_ptr<Gen2Scope>>> pairs;
  for (const auto& [d, r] : scopes_of_session_with_digests(enrolled, session)) {
    pairs.emplace_back(d, r.scope);
  }
  EXPECT_EQ(pairs, (std::vector<std::pair<Digest, std::shared_ptr<Gen2Scope>>>{
                       {digest(1, 0), s9}, {digest(2, 0), s4}, {digest(2, 0), s2}}));

  std::vector<SessionItem> items;
  auto item = [&](std::shared_ptr<LockedAccountSession> owner) {
    auto work = std::make_shared<int>(static_cast<int>(items.size()));
    items.push_back(SessionItem{std::move(owner), work});
    return std::shared_ptr<const void>(work);
  };
  const auto w0 = item(session);
  item(equal_content);
  const auto w2 = item(session);
  EXPECT_EQ(take_session_work_entries(items, session),
            (std::vector<std::shared_ptr<const void>>{w0, w2}));
  EXPECT_FALSE(items[0].live->load());
  EXPECT_TRUE(items[1].live->load());
  EXPECT_FALSE(items[2].live->load());
}

TEST(HostTableQueries, GameTaskPermitsAreAllOrNone) {
  auto permits = std::make_shared<TaskPermits>(3);
  {
    auto none = reserve_game_task_permits(permits, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  {
    auto two = reserve_game_task_permits(permits, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    EXPECT_EQ(permits->available(), 1u);
    auto more = reserve_game_task_permits(permits, 2);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().message, "service game task capacity");
    EXPECT_EQ(permits->available(), 1u);  // the one taken went back
  }
  EXPECT_EQ(permits->available(), 3u);  // dropping a permit releases it
  auto closed = reserve_game_task_permits(nullptr, 1);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "service game task capacity");
}

// Permits are dropped on whatever thread ends their work: taken and dropped from many threads
// at once, every unit comes back and none is handed out twice.
TEST(HostTableQueries, PermitsTakenAndDroppedFromManyThreadsAllComeBack) {
  constexpr std::size_t kPermits = 4;
  auto permits = std::make_shared<TaskPermits>(kPermits);
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!permits->try_take(1)) continue;
        TaskPermit permit(permits);
        const auto now = held.fetch_add(1) + 1;
        auto seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        held.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), kPermits);
  EXPECT_EQ(permits->available(), kPermits);
}

TEST(HostTableQueries, NoticeListSteps) {
  const std::vector<NoticeGameRecord> records{
      {"a", 0, 1}, {"b", 4, 0}, {"c", 2, 1}, {"d", 0, 0}, {"e", 7, 0}};
  EXPECT_EQ(flagged_texts(records), (Slugs{"a", "c"}));
  EXPECT_EQ(texts_outside_list(records, {}), (Slugs{"b", "c", "e"}));
  EXPECT_EQ(texts_outside_list(records, {"c", "d", "x"}), (Slugs{"b", "e"}));
  EXPECT_EQ(texts_in_neither({"z", "b", "m", "a"}, {}, {}), (Slugs{"a", "b", "m", "z"}));
  EXPECT_EQ(texts_in_neither({"z", "b", "m", "a"}, {"b"}, {"z", "q"}), (Slugs{"a", "m"}));
}

}  // namespace
}  // namespace quorvan::v1_client_service
