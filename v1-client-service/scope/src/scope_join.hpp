#pragma once

// The controller's join step: the scopes one owner has enrolled, grouped by application (both
// address families of a game form one family), one family task per application run at once and
// their outcomes taken in digest order. One failing family never hides the others. Include only
// in the scope code's sources and tests.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async_wait.hpp"
#include "base/task_set.hpp"
#include "v1_client_service/controller_table_queries.hpp"
#include "v1_client_service/scope_enrollment.hpp"

namespace quorvan::v1_client_service {

template <class Outcome>
struct FamilyJoinEntry {
  ApplicationDigest digest{};
  // The family task's result, or the text of the failure that ended the task itself
  // ("task panicked", "task cancelled").
  std::variant<base::Result<Outcome, ServiceError>, std::string> result;
};

namespace join_detail {

template <class Outcome>
using FamilyResult = std::optional<base::Result<Outcome, ServiceError>>;

template <class Outcome, class FamilyTask>
boost::asio::awaitable<FamilyResult<Outcome>> run_family(
    FamilyTask task, std::vector<std::shared_ptr<Gen2Scope>> scopes) {
  // The task reads the family from this frame, which outlives it.
  auto pending = task(scopes);
  auto result = co_await std::move(pending);
  co_return FamilyResult<Outcome>(std::move(result));
}

}  // namespace join_detail

// `family_task(const std::vector<std::shared_ptr<Gen2Scope>>&)` returns an awaitable of
// `base::Result<Outcome, ServiceError>`. The owner's scopes are copied out of the scope table in
// one job of the enrollment's lane.
template <class Outcome, class FamilyTask>
boost::asio::awaitable<void> run_controller_join_step(
    ApplicationEnrollment& enrollment, std::shared_ptr<LockedAccountSession> owner,
    FamilyTask family_task, std::vector<FamilyJoinEntry<Outcome>>& outcomes) {
  auto enrolled = enrollment.lane.call(
      [&] { return scopes_of_session_with_digests(enrollment.scope_table, owner); });
  std::map<ApplicationDigest, std::vector<std::shared_ptr<Gen2Scope>>> families;
  for (auto& [digest, entry] : enrolled) families[digest].push_back(std::move(entry.scope));
  if (families.empty()) co_return;

  auto executor = co_await boost::asio::this_coro::executor;
  base::TaskSet<join_detail::FamilyResult<Outcome>> tasks(executor);
  std::vector<std::pair<ApplicationDigest, std::uint64_t>> started;
  for (auto& [digest, scopes] : families) {
    auto body = join_detail::run_family<Outcome>(family_task, std::move(scopes));
    started.emplace_back(digest, tasks.spawn(std::move(body)));
  }

  using End = typename base::TaskSet<join_detail::FamilyResult<Outcome>>::End;
  std::map<std::uint64_t, End> ended;
  for (const auto& [digest, id] : started) {
    while (!ended.contains(id)) {
      auto next = tasks.next_end();
      auto end = co_await std::move(next);
      if (!end) break;
      const auto ended_id = end->task_id;
      ended.emplace(ended_id, std::move(*end));
    }
    End end = std::move(ended.at(id));
    ended.erase(id);
    if (auto* value = std::get_if<join_detail::FamilyResult<Outcome>>(&end.outcome);
        value != nullptr && value->has_value()) {
      outcomes.push_back(FamilyJoinEntry<Outcome>{digest, std::move(**value)});
    } else {
      std::string text =
          value != nullptr ? std::string("task panicked") : std::get<std::string>(end.outcome);
      outcomes.push_back(FamilyJoinEntry<Outcome>{digest, std::move(text)});
    }
  }
}

}  // namespace quorvan::v1_client_service
