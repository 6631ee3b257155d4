#pragma once

// The driver selections the service gives up while it runs. Each selection's scopes are asked to
// stop, then each is awaited until it retired and dropped from the controller; only then is the
// driver asked to unselect the application, an answer of ERROR_RETRY (1237) or ERROR_BUSY (170)
// sent again on doubling delays from 100 ms (capped at 5 s) for at most 30 s, no delay started
// that would end past that. The admission table forgets a selection once the driver agreed, and
// only while the table still holds that very selection; a failed unselect leaves the table as it
// was for the shutdown to release. A sweep then asks the driver for the selections it still holds
// for the same installation and user, and unselects once each one that neither the table nor a
// registered scope holds. The outcome is true only when a sweep was asked for, every unselect
// succeeded and the driver's list was read.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/channel.hpp"
#include "v1_client_service/gen2_controller.hpp"
#include "v1_client_service/scope_admission.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::chrono::seconds kUnselectBudget{30};

// One selection given up: the table key it was admitted under, its admission and the scopes that
// route under it, in order.
struct RetiringSelection {
  ApplicationDigest key{};
  std::shared_ptr<const ApplicationAdmission> admission;
  std::vector<RegisteredScope> scopes;
};

// The clock the retries are timed by and the pause between two of them; real time when not given.
struct RetirementClock {
  std::function<base::Clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause;
};

struct SelectionRetirement {
  std::vector<RetiringSelection> selections;
  bool sweep = false;
  std::shared_ptr<Gen2Controller> controller;
  v1_gen2_tcp::BlockingSpawner blocking;
  // Hears the outcome once, then closes; may be none.
  std::shared_ptr<base::Broadcast<std::optional<bool>>::Sender> outcome;
  RetirementClock clock;
};

// Whether the driver's answer asks for the request to be sent again: ERROR_RETRY or ERROR_BUSY.
bool unselect_asks_retry(const ServiceError& error);

// The selections `owner` holds under `keys` that a retirement of those keys gives up: the
// table's entry of each key that `owner` owns and every admission a registered scope of `owner`
// under the key routes under, each with the registered scopes that hold it.
std::vector<RetiringSelection> selections_of_session_for_keys(
    Gen2Controller& controller, const std::shared_ptr<LockedAccountSession>& owner,
    const std::set<ControllerKey>& keys);

// Every selection `owner` holds: the table's entries it owns and every admission a registered
// scope of it routes under, whatever their keys; taken before its scopes leave the controller.
std::vector<RetiringSelection> selections_of_session(
    Gen2Controller& controller, const std::shared_ptr<LockedAccountSession>& owner);

// The selection `replaced` stood for under `key` before a newer one took its table entry, with
// the registered scopes that hold it.
RetiringSelection replaced_selection(Gen2Controller& controller, const ApplicationDigest& key,
                                     std::shared_ptr<const ApplicationAdmission> replaced);

// The executor must be a strand.
boost::asio::awaitable<void> retire_selections_task(SelectionRetirement retirement);

// Asks every scope of `owner` registered under one of `keys` to stop, all before the first
// wait, then waits for each in table order to retire and drops it from the controller; then the
// owner's driver selections of those keys are given up. The executor must be a strand.
boost::asio::awaitable<void> stop_entry_scopes_task(std::shared_ptr<Gen2Controller> controller,
                                                    std::shared_ptr<LockedAccountSession> owner,
                                                    std::set<ControllerKey> keys);

}  // namespace quorvan::v1_client_service
