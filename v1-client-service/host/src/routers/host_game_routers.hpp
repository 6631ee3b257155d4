#pragma once

// The host actor's game routers: one per game that an account routes, refreshed from plan
// entries, retired when they stop being current (their application keys stay held until the
// retirement is seen finished), started once no retiring router still holds one of their
// applications, and the per-account record of each game's setup outcomes.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api_types/pipe/game_selection.hpp"
#include "api_types/pipe/gen2_acknowledgement.hpp"
#include "api_types/backend/route_plan.hpp"
#include "base/channel.hpp"
#include "base/result.hpp"
#include "gen2_request_task.hpp"
#include "host_restart_policy.hpp"
#include "task_permits.hpp"
#include "v1_client_service/account_session_registry.hpp"
#include "v1_client_service/scope_port.hpp"
#include "v1_client_service/udp_exit_plan.hpp"
#include "v1_data_plane/routing/destination_plan.hpp"

namespace quorvan::v1_client_service {

using ApplicationKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kGameTaskPermits = 64;
inline constexpr std::size_t kRouterStartPermits = 2;
inline constexpr std::size_t kMostSetupOutcomes = 64;

// How many retiring routers still hold each application key.
struct ApplicationHolds {
  // Owns `counts`: the retirement drains of every router set release keys from their own strands
  // while a starting router asks, in the middle of its step, whether its keys are held.
  ScopeLane lane;
  std::map<ApplicationKey, std::uint64_t> counts;
};
// In one job of its lane: each key's count lowered by one, a key at zero removed.
void release_shared_key_refs(ApplicationHolds& holds, const std::set<ApplicationKey>& keys);
// In one job of its lane: whether any of the keys is held.
bool any_application_held(ApplicationHolds& holds, const std::set<ApplicationKey>& keys);

// Written by the router's task before it ends and read only once its end has been seen, so the
// end's own signal orders the two.
struct GameFailureCell {
  std::optional<GameSetupFailure> failure;
};

// The record the router task starts the game from (host_dispatcher.hpp).
struct DispatchRecord;
using GameStartRecord = std::shared_ptr<const DispatchRecord>;

// A validated destination plan: what the routers, their exit choice and the plan updates share.
using SharedDestinationPlan = std::shared_ptr<v1_data_plane::routing::DestinationPlan>;
using RoutingOwner = std::shared_ptr<Gen2AccountBackend>;

// One selected game of one address family, as the plan step builds it for the routers.
struct GamePlanEntry {
  std::string game;
  std::string identity;
  std::vector<std::string> first_texts;
  std::vector<std::string> second_texts;
  std::optional<std::string> text;
  std::vector<SharedDestinationPlan> destination_plans;
  std::optional<GameStartRecord> start;
  std::shared_ptr<SharedDeadlineCell> deadline = std::make_shared<SharedDeadlineCell>();
  std::set<ApplicationKey> applications;
};

// The shared cells a router task reports through.
struct GameRouterFlags {
  std::shared_ptr<std::atomic<bool>> setup_ready = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> game_files_waiting =
      std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> previous_owner_waiting =
      std::make_shared<std::atomic<bool>>(false);
  // Read by the outcome record: the first is its first flag, the second tells that the game's
  // files were found missing.
  std::shared_ptr<std::atomic<bool>> outcome_first = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> files_missing = std::make_shared<std::atomic<bool>>(false);
};

// What a router task is started with.
struct GameRouterStart {
  GameStartRecord start;
  std::shared_ptr<ScopeRegistry> controller;
  RoutingOwner owner;
  std::shared_ptr<GameFailureCell> failure;
  base::Broadcast<bool>::Receiver stop;
  std::shared_ptr<TaskPermits> start_permits;
  GameRouterFlags flags;
  std::shared_ptr<base::Broadcast<std::string>::Sender> state;
  std::shared_ptr<GameRouterLink> link;
};
// Starts one router task; its handle.
using GameRouterTaskStarter = std::function<ControllerTask(GameRouterStart)>;

// Dropping a router stops it: `stop` turns true, a task still held is aborted, the permit goes
// back and both watches close.
struct GameRouter {
  GameRouter() = default;
  GameRouter(const GameRouter&) = delete;
  GameRouter& operator=(const GameRouter&) = delete;
  ~GameRouter();

  std::vector<std::string> first_texts;
  std::vector<std::string> second_texts;
  std::optional<std::string> text;
  std::string identity;
  std::vector<SharedDestinationPlan> destination_plans;
  std::optional<GameStartRecord> start;
  std::shared_ptr<SharedDeadlineCell> deadline;
  RoutingOwner owner;
  base::Broadcast<bool>::Sender stop{false};
  std::shared_ptr<GameFailureCell> failure = std::make_shared<GameFailureCell>();
  GameRouterFlags flags;
  std::shared_ptr<base::Broadcast<std::string>::Sender> state =
      std::make_shared<base::Broadcast<std::string>::Sender>(std::string{});
  TaskPermit permit;
  std::optional<ControllerTask> task;
  std::set<ApplicationKey> applications;
  bool waiting_reported = false;

  // The UDP road's exit choice for this router's flows; stopped with the router.
  std::shared_ptr<GameRouterLink> link = std::make_shared<GameRouterLink>();
};

enum class RetiredSlot : std::uint8_t { own_task = 0, stop_task = 1, empty = 2 };

struct RetiredGameRouter {
  std::unique_ptr<GameRouter> router;
  std::set<ApplicationKey> applications;
  std::optional<ControllerTask> task;
  RetiredSlot slot = RetiredSlot::empty;
};

struct GameSetupOutcome {
  std::optional<GameSetupFailure> failure;
  std::weak_ptr<Gen2AccountBackend> owner;
  std::optional<std::string> identity;
  std::uint16_t attempt = 1;
  bool first_flag = false;
  bool second_flag = false;
};

using GameRouterTable = std::map<std::string, std::unique_ptr<GameRouter>>;
using SetupOutcomeTable = std::map<std::string, GameSetupOutcome>;

struct GameRouterSet {
  std::vector<RetiredGameRouter> retired;
  std::shared_ptr<ApplicationHolds> application_holds;
  std::vector<base::Broadcast<bool>::Receiver> omitted_retirements;
  std::shared_ptr<TaskPermits> game_task_permits;
  std::shared_ptr<TaskPermits> start_permits;
  std::map<AccountRouteKey, GameRouterTable> routers;
  std::map<AccountRouteKey, SetupOutcomeTable> setup_outcomes;
  std::shared_ptr<ScopeRegistry> controller;
  GameRouterTaskStarter start_task;
  // Where the set's game-setup events go; the budgeted event log when not given.
  std::function<void(std::uint32_t, std::string)> publish_event;
};

GameRouterSet new_game_router_set(std::shared_ptr<TaskPermits> game_task_permits,
                                  std::shared_ptr<ApplicationHolds> application_holds,
                                  std::shared_ptr<ScopeRegistry> controller,
                                  GameRouterTaskStarter start_task);

// A plan entry's identity text: 64 lower-case hex digits of the SHA-256 over the game's process
// matchers (JSON), its optional text (a JSON string, when present), its first list (a JSON array,
// when not empty), its second list sorted byte-wise (a JSON array), its 32-byte digest and its
// number (8 bytes, little-endian). A router stays current only while its entry's text is equal.
std::string game_plan_identity(const std::vector<api_types::ProcessMatcher>& matchers,
                               const std::optional<std::string>& text,
                               const std::vector<std::string>& first_texts,
                               std::vector<std::string> second_texts,
                               const std::array<std::uint8_t, 32>& digest, std::uint64_t number);

// Makes the account's routers match `plans`: "service game task capacity" when the permits for
// the new routers are not all free (nothing is stopped, created or retired then).
base::Status refresh_game_router(GameRouterSet& set, const AccountRouteKey& account,
                                 RoutingOwner owner, std::vector<GamePlanEntry> plans);
// Stops a router already taken out of `routers` and keeps it among the retired ones, its
// application keys held.
void retire_game_router(GameRouterSet& set, std::unique_ptr<GameRouter> router);
// Starts every router that holds its start record and whose applications no retiring router
// holds; a router that must wait reports the previous owner's retirement once.
void review_game_setup_progress(GameRouterSet& set);
// Takes out every router whose task was started and has ended, in account and game order; one
// that was not asked to stop, and whose scopes were not asked to stop either, has its setup
// outcome recorded and its failure reported (event 18227, or 18228 when its game's files were
// missing; an ended task that left no failure counts as a worker panic). Each is then retired.
void reap_ended_game_routers(GameRouterSet& set);
// "Gen2 game setup failed game=... code=... step=... native=... ntstatus=... driver_step=...
// driver_status=... attempt=... pid=...".
std::string format_game_setup_failed_event(const std::string& game, const GameSetupFailure& failure,
                                           std::uint16_t attempt, std::uint32_t pid);
// Removes what `owner` holds in the set: its setup outcomes (and those of owners that are gone,
// under every account), then its routers under every account, stopped, their scopes of the
// router's applications asked to stop, and retired.
void detach_session_from_host(GameRouterSet& set, const RoutingOwner& owner);
// Retires the account's routers of `owner` whose game is not kept (their scopes of the
// router's applications asked to stop first), then drops the account's setup outcomes of games
// not kept, whoever owns them, and every outcome whose owner is gone.
void retire_routers_outside_selection(GameRouterSet& set, const AccountRouteKey& account,
                                      const std::set<std::string>& kept,
                                      const RoutingOwner& owner);
// The account's notice as its routers and setup outcomes give it for `owner` (the live fields,
// relay quality and UDP routes, are the acknowledgement's to fill).
api_types::V1Gen2Notice index_entries_by_digest(GameRouterSet& set, const AccountRouteKey& account,
                                                const RoutingOwner& owner);
// The account's recorded setup failures as the status reports them, in game-name order, each with
// its attempt count and the stop its scope recorded.
std::vector<api_types::V1Gen2SetupFailure> account_setup_failures(const GameRouterSet& set,
                                                                  const AccountRouteKey& account);
// Every router of every account stopped, its owner's scopes of its applications asked to stop,
// and retired.
void retire_every_game_router(GameRouterSet& set);
// No router, no retired router and no omitted retirement still in progress.
bool game_routers_idle(GameRouterSet& set);
// Drops the omitted retirements that ended; one whose sender went before it completed is
// reported (event 18229).
void prune_omitted_retirements(GameRouterSet& set);

struct ConfigurationSnapshot;

// One game an owner had selected, as its router carried it.
struct OwnerGame {
  std::string game;
  std::optional<std::string> text;
  std::vector<std::string> first_texts;
  std::vector<std::string> second_texts;
};
struct OwnerSelection {
  RoutingOwner owner;
  std::vector<OwnerGame> games;
};
enum class PlanRequestMode : std::uint64_t { next = 0, after_retirements = 1, none = 2 };
// The host actor's pending plan request: the owners whose games need plans again, planned
// against `configuration`.
struct PendingPlanRequest {
  PlanRequestMode mode = PlanRequestMode::none;
  std::uint64_t retired_threshold = 0;
  std::vector<OwnerSelection> owners;
  std::shared_ptr<const ConfigurationSnapshot> configuration;
};

// Retires every router of every account (the approved configuration changed) and hands back,
// per owner, the games it had selected, merged into `previous`; the owners' destination plans
// are emptied in `accounts`.
PendingPlanRequest retire_all_game_routers(
    GameRouterSet& set, LocalSessionTable& accounts,
    std::shared_ptr<const ConfigurationSnapshot> configuration, PendingPlanRequest previous);

// Records a game's setup outcome for the account; the attempt number (the previous one plus one
// for the same owner and identity, at most 65535; else 1).
std::uint16_t next_named_entry_revision(std::map<AccountRouteKey, SetupOutcomeTable>& outcomes,
                                        const AccountRouteKey& account, const std::string& game,
                                        const std::optional<std::string>& identity,
                                        const RoutingOwner& owner,
                                        std::optional<GameSetupFailure> failure, bool first_flag,
                                        bool second_flag);

}  // namespace quorvan::v1_client_service
