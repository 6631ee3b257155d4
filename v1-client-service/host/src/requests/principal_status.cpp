#include "v1_client_service/principal_status.hpp"

#include <algorithm>
#include <variant>

#include "acknowledgement_assembly.hpp"
#include "base/async_wait.hpp"
#include "v1_client_service/host_actor.hpp"

namespace quorvan::v1_client_service {

namespace at = api_types;

void PrincipalDirectory::list(const AccountRouteKey& key, std::shared_ptr<PrincipalEntry> entry) {
  auto next = std::make_shared<Listings>(*listed_.load());
  next->insert_or_assign(
      key, Listing{std::move(entry), std::make_shared<std::atomic<std::uint64_t>>(0)});
  listed_.store(std::move(next));
}

void PrincipalDirectory::unlist(const AccountRouteKey& key) {
  auto next = std::make_shared<Listings>(*listed_.load());
  if (next->erase(key) != 0) listed_.store(std::move(next));
}

void PrincipalDirectory::clear() { listed_.store(std::make_shared<const Listings>()); }

std::uint64_t PrincipalDirectory::status_use(const AccountRouteKey& key) const {
  const auto listed = listed_.load();
  auto found = listed->find(key);
  return found == listed->end() ? 0 : found->second.status_use->load(std::memory_order_relaxed);
}

std::optional<PrincipalDirectory::Listing> PrincipalDirectory::find(
    const AccountRouteKey& key) const {
  const auto listed = listed_.load();
  auto found = listed->find(key);
  if (found == listed->end()) return std::nullopt;
  return found->second;
}

bool is_status_for_principal(const at::V1Gen2ClientRequest& request, const Bytes16& epoch) {
  const bool epoch_set = std::any_of(epoch.begin(), epoch.end(), [](auto b) { return b != 0; });
  return std::holds_alternative<at::V1Gen2StatusRequest>(request.request.value) &&
         request.request_id != 0 && epoch_set && request.service_epoch == epoch;
}

boost::asio::awaitable<HostAcknowledgement> read_principal_status(
    std::shared_ptr<PrincipalEntry> entry, std::uint64_t request_id,
    std::uint64_t selection_revision, Clock::time_point deadline, Bytes16 epoch) {
  auto current = entry->status.borrow();
  if (!(current && entry->busy.load())) {
    auto waker = std::make_shared<Waker>();
    auto subscription = entry->status.subscribe();
    subscription.add_waker(waker);
    entry->status_wanted.raise();
    auto until = deadline;
    if (current) until = std::min(until, Clock::now() + kFreshStatusWait);
    // Under load the actor has usually published by the time the work already queued on this
    // strand's worker is done: two looks, each after that work, before a timed wait is armed (its
    // timer and the actor's wake through the wait cost more than the looks).
    for (int look = 0; look < 2 && !subscription.has_changed() && !subscription.sender_gone();
         ++look) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
    }
    while (!subscription.has_changed() && !subscription.sender_gone() && Clock::now() < until) {
      co_await base::wait_notified(waker, until);
    }
    current = entry->status.borrow();
  }
  co_return build_status_acknowledgement(current, request_id, selection_revision, epoch);
}

}  // namespace quorvan::v1_client_service
