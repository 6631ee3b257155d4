#include "host_table_queries.hpp"

#include <algorithm>
#include <iterator>

namespace quorvan::v1_client_service {

namespace {

bool deadline_pending(const GameRouter& router) {
  return router.deadline && shared_deadline_pending(*router.deadline);
}

template <class Keep>
std::vector<std::string> router_slugs_where(const GameRouterTable& routers, Keep keep) {
  std::vector<std::string> slugs;
  for (const auto& [slug, router] : routers) {
    if (keep(slug, *router)) slugs.push_back(slug);
  }
  return slugs;
}

bool listed_in(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

std::vector<std::string> expired_router_slugs(const GameRouterTable& routers) {
  return router_slugs_where(routers,
                            [](const auto&, const GameRouter& r) { return !deadline_pending(r); });
}

std::vector<std::string> idle_router_slugs(const GameRouterTable& routers) {
  return router_slugs_where(routers, [](const auto&, const GameRouter& r) {
    return !r.start && (!r.task || r.task->finished.borrow() || r.task->finished.sender_gone());
  });
}

std::vector<std::string> session_router_slugs(const GameRouterTable& routers,
                                              const RoutingOwner& owner) {
  return router_slugs_where(routers,
                            [&](const auto&, const GameRouter& r) { return r.owner == owner; });
}

std::vector<std::string> session_router_slugs_outside(const GameRouterTable& routers,
                                                      const RoutingOwner& owner,
                                                      const std::set<std::string>& kept) {
  return router_slugs_where(routers, [&](const std::string& slug, const GameRouter& r) {
    return r.owner == owner && !kept.contains(slug);
  });
}

std::vector<std::string> stale_router_slugs(const GameRouterTable& routers,
                                            const RouterPlanTable& plans,
                                            const RoutingOwner& owner) {
  return router_slugs_where(routers, [&](const std::string& slug, const GameRouter& r) {
    const auto plan = plans.find(slug);
    if (plan == plans.end()) return true;
    if (plan->second->identity != r.identity) return true;
    if (r.owner != owner) return true;
    return !deadline_pending(r);
  });
}

std::vector<AccountRouteKey> stopped_session_keys(const LocalSessionTable& accounts) {
  std::vector<AccountRouteKey> keys;
  for (const auto& [key, entry] : accounts) {
    if (!entry.running()) keys.push_back(key);
  }
  return keys;
}

base::Result<std::vector<TaskPermit>> reserve_game_task_permits(
    const std::shared_ptr<TaskPermits>& permits, std::size_t count) {
  std::vector<TaskPermit> taken;
  taken.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Those taken so far go back with `taken`.
    if (!permits || !permits->try_take(1)) return base::fail("service game task capacity");
    taken.emplace_back(permits);
  }
  return taken;
}

std::vector<std::string> flagged_texts(const std::vector<NoticeGameRecord>& records) {
  std::vector<std::string> texts;
  for (const auto& record : records) {
    if (record.flag != 0) texts.push_back(record.text);
  }
  return texts;
}

std::vector<std::string> texts_outside_list(const std::vector<NoticeGameRecord>& records,
                                            const std::vector<std::string>& listed) {
  std::vector<std::string> texts;
  for (const auto& record : records) {
    if (record.number != 0 && !listed_in(listed, record.text)) texts.push_back(record.text);
  }
  return texts;
}

std::vector<std::string> texts_in_neither(std::set<std::string> texts,
                                          const std::vector<std::string>& first,
                                          const std::vector<std::string>& second) {
  std::vector<std::string> kept;
  while (!texts.empty()) {
    auto node = texts.extract(texts.begin());
    if (!listed_in(first, node.value()) && !listed_in(second, node.value())) {
      kept.push_back(std::move(node.value()));
    }
  }
  return kept;
}

}  // namespace quorvan::v1_client_service
