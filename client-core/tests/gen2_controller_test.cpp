/*
 * Drives the routing controller frame by frame with a pretend clock and a recording host, and
 * checks its phases, timers, status texts and per-game state bytes. A Rig owns controller,
 * settings, catalogue and host; frame() applies the worker's latest outcome, reconciles the
 * selection and then drives the controller. Tests answer as the worker would, by publishing into
 * the slot that the controller handed to the host, and the next frame picks it up. FakeDesktop
 * plays the system for the Tolvar launch watch, while one test uses a real process and window.
 */
#include "client_core/routing/gen2_controller.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "client_core/games/game_discovery.hpp"
#include "client_core/routing/gen2_routing_states.hpp"
#include "client_core/routing/gen2_status_line.hpp"
#include "testing/processes/spawned_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_core {
namespace {

using namespace std::chrono_literals;
using api_types::GameCatalogEntry;
using Phase = ControllerPhase;
namespace up = gen2_update;

// Records what the controller asks for instead of doing it, so a test can inspect the requests and
// choose when blocking work happens.
class FakeHost final : public Gen2ControllerHost {
 public:
  bool has_session = true;
  int workers = 0;
  int watchers = 0;
  int follow_ups = 0;
  // Channel and slot stay null until a worker was started, so command() and Rig::post() need an
  // earlier frame that started one.
  std::shared_ptr<Gen2CommandChannel> channel;
  std::shared_ptr<Gen2UpdateSlot> slot;
  std::vector<std::function<void()>> jobs;
  std::vector<Gen2Duration> repaints;

  bool start_worker(std::shared_ptr<Gen2CommandChannel> commands,
                    std::shared_ptr<Gen2UpdateSlot> outcomes) override {
    // A refused start leaves the counter, channel and slot as they were.
    if (!has_session) return false;
    ++workers;
    channel = std::move(commands);
    slot = std::move(outcomes);
    return true;
  }
  void start_service_watcher(std::shared_ptr<std::mutex>, std::shared_ptr<ServiceWatch>,
                             std::shared_ptr<std::atomic<std::uint8_t>>) override {
    ++watchers;
  }
  void start_stop_follow_up() override { ++follow_ups; }
  // Held back until run_jobs(), which lets a test look at the time while a scan is still under
  // way.
  void run_blocking(std::function<void()> job) override { jobs.push_back(std::move(job)); }
  void repaint_after(Gen2Duration delay) override { repaints.push_back(delay); }
  std::function<void()> repaint_handle() override { return [] {}; }

  void run_jobs() {
    // The list is moved out before it is walked, so a job that queues another one does not change
    // the vector in use. The clear() gives the moved-from vector a known empty state.
    auto now = std::move(jobs);
    jobs.clear();
    for (auto& job : now) job();
  }
  Gen2WorkerCommand command() const { return channel->read().command; }
};

// The publisher "Pub" is the one location() uses, and a discovered process in these tests carries
// it as well.
GameCatalogEntry game(std::string slug, std::string name, std::string exe) {
  GameCatalogEntry e;
  e.slug = std::move(slug);
  e.display_name = std::move(name);
  api_types::ProcessMatcher m;
  m.executable = std::move(exe);
  m.publisher = "Pub";
  e.process_matchers = {m};
  return e;
}

VerifiedLocation location(std::string path) {
  return {std::move(path), "Pub", LocationSource::publisher, 1};
}

struct Rig {
  FakeHost host;
  // By default a scan finds no process and every saved location exists. Tests replace the two
  // functions through scan_processes_fn and location_test_fn.
  Gen2Controller c = new_gen2_controller([](std::set<std::string>) {
    return std::vector<DiscoveredProcess>{};
  }, [](const std::string&) { return true; });
  AutoRoutingSettings settings;
  std::vector<GameCatalogEntry> catalogue{game("alpha", "Alpha", "alpha.exe"),
                                          game("beta", "Beta", "beta.exe"),
                                          game("gamma", "Gamma", "gamma.exe")};
  RoutingInputs inputs{true, false, true, false, false};
  // Time stands still unless a test moves it, so limits such as 14 s against 15 s are checked
  // exactly.
  Gen2Instant now = Gen2Instant{} + 1000s;
  bool current = true;

  Rig() {
    // The callback refers to this Rig, so a Rig must not be copied or moved. Setting current to
    // false makes the acknowledged session count as gone.
    c.session_current = [this](const Gen2ServiceSession&) { return current; };
    settings.games["alpha"].locations = {location("c:\\games\\alpha.exe")};
  }
  // The order matters: an outcome is applied against the revision it was posted for, before the
  // selection may raise that revision, and the host is driven last with the result of both.
  void frame() {
    apply_worker_outcome(c, std::string("player@example.test"), now);
    reconcile_selection(c, settings, catalogue, now);
    drive_controller(c, inputs, host, now);
  }
  // Tagged with the current revision, so the next frame accepts it. A test that needs an outdated
  // answer publishes to the slot itself.
  void post(Gen2WorkerUpdate update) { host.slot->publish(std::move(update), c.selection_revision); }
  void acknowledge(api_types::V1Gen2Acknowledgement ack) {
    Gen2ServiceSession session;
    session.acknowledgement = std::move(ack);
    post(up::StatusReply{session});
  }
};

// The identity is the same for each game, so games differ by slug alone here. The default window
// of a minute keeps it from running out within a test's few seconds.
api_types::V1Gen2ApplicationStatus ready(std::string slug, std::uint32_t remaining_ms = 60'000) {
  api_types::V1Gen2ApplicationStatus app;
  app.slug = std::move(slug);
  app.application = std::array<std::uint8_t, 32>{1};
  app.status.value = api_types::V1Gen2TcpReadyRestartRequired{1, 1, 1, remaining_ms, {}};
  return app;
}

TEST(Gen2Controller, StartsRoutingTheSavedSelectionAndKeepsTheAcknowledgement) {
  Rig r;
  r.frame();
  ASSERT_EQ(r.host.workers, 1);
  EXPECT_EQ(r.host.watchers, 1);
  EXPECT_EQ(r.c.phase, Phase::Starting);
  auto command = r.host.command();
  EXPECT_TRUE(command.routing_wanted);
  EXPECT_EQ(command.start_request, 1u);
  EXPECT_EQ(command.selection_generation, r.c.selection_revision);
  ASSERT_EQ(command.games.size(), 1u);
  EXPECT_EQ(command.games[0].slug, "alpha");
  // The command carries the saved location as its verified path, so the worker need not read the
  // settings.
  EXPECT_EQ(command.games[0].verified_paths, std::vector<std::string>{"c:\\games\\alpha.exe"});

  api_types::V1Gen2Acknowledgement ack;
  ack.applications = {ready("alpha")};
  ack.notice.emplace();
  // The reply routed through relays is what makes the text say connected and the state 8; without
  // it the game would just be ready.
  ack.notice->udp_routes["alpha"].relays = {"relay0", "relay1"};
  r.acknowledge(ack);
  r.frame();
  EXPECT_EQ(r.c.phase, Phase::Acknowledged);
  EXPECT_TRUE(r.c.ever_acknowledged);
  EXPECT_EQ(gen2_status_line(r.c, r.settings, r.catalogue, r.now), "Relay connected for Alpha");
  EXPECT_EQ(game_routing_state(r.c, "alpha", false, r.now), 8);
  // Three seconds on, without a newer answer, the answer is stale.
  EXPECT_EQ(gen2_status_line(r.c, r.settings, r.catalogue, r.now + 3s), "Reconnecting\u2026");
  // Another frame with the same inputs publishes nothing.
  const auto revision = r.c.selection_revision;
  // The answer is read from the slot once, and an unchanged selection keeps its revision.
  // Otherwise each frame would make the worker start over.
  r.frame();
  EXPECT_EQ(r.c.selection_revision, revision);
}

TEST(Gen2Controller, OnlyTheLatestOutcomeOfTheCurrentRevisionIsApplied) {
  Rig r;
  r.frame();
  // Both are published before a frame runs. The slot keeps the later one, so the phase comes from
  // StatusLost.
  r.post(up::StatusDelayed{});
  r.post(up::StatusLost{});
  r.frame();
  EXPECT_EQ(r.c.phase, Phase::ServiceNotResponding);
  // A new location changes the selection: an answer for the previous revision is dropped.
  const auto old_revision = r.c.selection_revision;
  r.settings.games["alpha"].locations.push_back(location("d:\\alpha\\alpha.exe"));
  r.frame();
  EXPECT_EQ(r.c.selection_revision, old_revision + 1);
  EXPECT_EQ(r.host.command().games[0].verified_paths.size(), 2u);
  // The controller is at old_revision + 1 by now. Had this been accepted, the phase would have
  // left ServiceNotResponding.
  r.host.slot->publish(up::StatusDelayed{}, old_revision);
  r.frame();
  EXPECT_EQ(r.c.phase, Phase::ServiceNotResponding);
}

TEST(Gen2Controller, TransientFailuresBackOffFifteenThirtySixtySixty) {
  Rig r;
  r.frame();
  std::vector<Gen2Duration> waits;
  // The wait doubles after each failure up to a limit: 15, 30, 60, and 60 again instead of 120.
  for (int i = 0; i < 4; ++i) {
    r.post(up::Failed{WorkerFailure{"Quorvan couldn't start game routing. Retrying\u2026", false, 0}});
    r.frame();
    ASSERT_EQ(r.c.phase, Phase::Failed);
    ASSERT_TRUE(r.c.retry_at);
    waits.push_back(*r.c.retry_at - r.now);
    const auto generation = r.c.session_generation;
    // At exactly retry_at the next frame starts a new session. Its generation goes out as
    // start_request, which is how the running worker learns of the new start without another
    // start_worker call.
    r.now = *r.c.retry_at;
    r.frame();
    ASSERT_EQ(r.c.session_generation, generation + 1);
    ASSERT_EQ(r.host.command().start_request, generation + 1);
  }
  EXPECT_EQ(waits, (std::vector<Gen2Duration>{15s, 30s, 60s, 60s}));
}

TEST(Gen2Controller, UseOnThisPcTakesOverOnlyFromAnAccountInUseElsewhere) {
  Rig r;
  r.frame();
  // No failure has said that the account is in use elsewhere, so the request must not turn into a
  // renewed registration.
  r.c.takeover_requested = true;
  r.frame();
  EXPECT_FALSE(r.host.command().renew_registration);
  // The last value, 1, marks the account as in use on another PC. It waits a flat 300 s instead of
  // the 15 s of an ordinary first failure.
  r.post(up::Failed{WorkerFailure{"Quorvan is routing on another PC.", false, 1}});
  r.frame();
  EXPECT_EQ(*r.c.retry_at - r.now, 300s);
  // The clock has not moved, so the takeover starts at once instead of sitting out the 300 s.
  r.c.takeover_requested = true;
  r.frame();
  EXPECT_TRUE(r.host.command().renew_registration);
  EXPECT_EQ(r.c.phase, Phase::Starting);
}

TEST(Gen2Controller, SigningOutOrPausingStopsRoutingAndClearsEveryTimer) {
  for (const bool sign_out : {true, false}) {
    Rig r;
    r.frame();
    // Sets up a failure and a running retry timer, so there is something for the stop to clear.
    r.post(up::Failed{WorkerFailure{"x", false, 0}});
    r.frame();
    ASSERT_TRUE(r.c.retry_at);
    if (sign_out) {
      // frame() passes a fixed account name, so the missing account is handed over by a direct
      // call first.
      apply_worker_outcome(r.c, std::nullopt, r.now);
      r.inputs.signed_in = false;
    } else {
      r.inputs.paused = true;
      r.settings.paused = true;
    }
    r.frame();
    EXPECT_EQ(r.c.phase, Phase::Stopping);
    EXPECT_FALSE(r.c.routing_active);
    EXPECT_FALSE(r.c.failure);
    EXPECT_FALSE(r.c.retry_at);
    // Back at the first step, so a failure after the next start waits 15 s again.
    EXPECT_EQ(r.c.retry_backoff, 15s);
    EXPECT_FALSE(r.host.command().routing_wanted);
    EXPECT_EQ(gen2_status_line(r.c, r.settings, r.catalogue, r.now),
              sign_out ? "Sign in to start" : "Stopping\u2026");
    // An unconfirmed stop allows a new start after 20 s.
    r.inputs = {true, false, true, false, false};
    r.settings.paused = false;
    // No Stopped outcome is posted, so the worker never confirms the stop. At 19 s the controller
    // still holds the new start back, at 20 s it goes ahead.
    r.now += 19s;
    r.frame();
    EXPECT_FALSE(r.c.routing_active);
    r.now += 1s;
    r.frame();
    EXPECT_TRUE(r.c.routing_active);
  }
}

TEST(Gen2Controller, UnappliedSelectionIsRepublishedAfterAMinute) {
  Rig r;
  r.frame();
  r.post(up::SelectionNotApplied{});
  r.frame();
  EXPECT_EQ(gen2_status_line(r.c, r.settings, r.catalogue, r.now),
            "Quorvan couldn't start routing your games. Retrying\u2026");
  const auto revision = r.c.selection_revision;
  r.now += 59s;
  r.frame();
  EXPECT_EQ(r.c.selection_revision, revision);
  r.now += 1s;
  r.frame();
  // The games are the same; only the revision rises, which makes the worker take the selection as
  // new.
  EXPECT_EQ(r.c.selection_revision, revision + 1);
  EXPECT_TRUE(r.c.awaiting_fresh_outcome);
  // A progress report for the republished revision does not flip the phase back.
  r.post(up::Starting{});
  r.frame();
  EXPECT_EQ(r.c.phase, Phase::SelectionNotApplied);
}

TEST(Gen2Controller, AnUnreadableSelectionStopsRouting) {
  Rig r;
  r.frame();
  // At the largest value no higher revision exists. The controller stops rather than wrap to 0,
  // where old and new answers could no longer be told apart.
  r.c.selection_revision = std::numeric_limits<std::uint64_t>::max();
  // A revision is needed only when the selection changes, so a second location forces the step
  // past the maximum.
  r.settings.games["alpha"].locations.push_back(location("d:\\alpha\\alpha.exe"));
  r.frame();
  EXPECT_EQ(r.c.phase, Phase::SelectionUnreadable);
  EXPECT_EQ(gen2_status_line(r.c, r.settings, r.catalogue, r.now),
            "Quorvan couldn't read your saved games. Restart Quorvan.");
}

TEST(Gen2StatusLine, NamesAndListsGamesInFullSentences) {
  const std::vector<GameCatalogEntry> catalogue{game("alpha", "Alpha", "a.exe"),
                                                game("empty", "", "e.exe")};
  EXPECT_EQ(game_display_name("alpha", catalogue), "Alpha");
  EXPECT_EQ(game_display_name("empty", catalogue), "");
  EXPECT_EQ(game_display_name("other", catalogue), "a game");
  EXPECT_EQ(game_list_phrase({"Alpha"}), "Alpha");
  EXPECT_EQ(game_list_phrase({"Alpha", "Beta"}), "Alpha and Beta");
  // One or two games are named. Any other number, zero included, is given as a count.
  EXPECT_EQ(game_list_phrase({"Alpha", "Beta", "Gamma"}), "3 games");
  EXPECT_EQ(game_list_phrase({}), "0 games");
  // Empty parts are skipped. A period is added between sentences unless the earlier one already
  // ends in an ellipsis, and the last part is left as it is.
  EXPECT_EQ(join_status_sentences({"One", std::nullopt, "Two\u2026", "Three"}),
            "One. Two\u2026 Three");
  EXPECT_EQ(join_status_sentences({std::nullopt}), "");
}

TEST(Gen2StatusLine, FailedGamesPlayingDirectAndPausedRouting) {
  Rig r;
  for (const char* slug : {"beta", "gamma"}) {
    r.settings.games[slug].locations = {location(std::string("c:\\games\\") + slug + ".exe")};
  }
  r.frame();
  api_types::V1Gen2Acknowledgement ack;
  ack.applications = {ready("gamma")};
  ack.setup_failures = {{"alpha", 12, 5, std::nullopt, 4, std::nullopt, std::nullopt, std::nullopt},
                        {"beta", 12, std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt,
                         std::nullopt}};
  r.acknowledge(ack);
  r.frame();
  // Written over what the frame recorded, to fix the attempts: alpha after 4 is told as failed for
  // good, state 18, while beta after 1 is still being retried, state 4.
  r.c.setup_failures["alpha"] = {"12-00000005-0000", "publication_prepare", 4, true};
  r.c.setup_failures["beta"] = {std::nullopt, "publication_prepare", 1, true};
  // Both failures share a sentence, the retry names beta alone, and the ready game comes last.
  EXPECT_EQ(gen2_status_line(r.c, r.settings, r.catalogue, r.now),
            "Quorvan couldn't set up routing for Alpha and Beta. Retrying routing for Beta\u2026 "
            "Ready to route Gamma");
  EXPECT_EQ(game_routing_state(r.c, "alpha", false, r.now), 18);
  EXPECT_EQ(game_routing_state(r.c, "beta", false, r.now), 4);
  EXPECT_EQ(game_routing_state(r.c, "gamma", false, r.now), 7);

  // The acknowledgement had no notice, so emplace() has to create one before the lines below can
  // reach into it.
  r.c.acknowledgement->session.acknowledgement.notice.emplace().playing_direct = {"gamma"};
  r.c.setup_failures.clear();
  r.c.acknowledgement->session.acknowledgement.applications.clear();
  r.c.acknowledgement->session.acknowledgement.notice->playing_direct = {"alpha", "beta", "gamma"};
  EXPECT_EQ(gen2_status_line(r.c, r.settings, r.catalogue, r.now), "3 games are playing direct");
  // The three games are still listed as playing direct, but a paused route outranks them in the
  // text. The player's own pause, set next, outranks both.
  r.c.acknowledgement->session.acknowledgement.notice->routing_paused = true;
  EXPECT_EQ(gen2_status_line(r.c, r.settings, r.catalogue, r.now),
            "Routing paused \u2014 reconnecting");
  r.settings.paused = true;
  EXPECT_EQ(gen2_status_line(r.c, r.settings, r.catalogue, r.now),
            "Paused \u2014 games connect directly");
}

TEST(Gen2RoutingStates, StateByteForEachAnswer) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::uint8_t expected;
  };
  // The first frame starts the worker and with it the slot; the second takes the answer. Posting
  // without the first would reach through a null slot.
  const auto acked = [](Rig& r, api_types::V1Gen2Acknowledgement ack) {
    r.frame();
    r.acknowledge(std::move(ack));
    r.frame();
  };
  const std::vector<Case> cases{
      {"starting", [](Rig& r) { r.frame(); }, 2},
      {"no location", [](Rig& r) { r.settings.games["alpha"].locations.clear(); r.frame(); }, 5},
      {"location gone",
       [](Rig& r) {
         // Set by hand in place of a location check. The path must equal the saved one, lower case
         // included.
         r.c.missing_locations = {"c:\\games\\alpha.exe"};
         r.frame();
       },
       17},
      {"not in catalogue", [](Rig& r) { r.catalogue.erase(r.catalogue.begin()); r.frame(); }, 19},
      {"reconnecting", [](Rig& r) { r.frame(); r.post(up::StatusDelayed{}); r.frame(); }, 4},
      {"clock wrong", [](Rig& r) { r.frame(); r.post(up::Refused{}); r.frame(); }, 19},
      {"failed, retrying soon",
       [](Rig& r) { r.frame(); r.post(up::Failed{{"x", false, 0}}); r.frame(); }, 4},
      {"failed, needs the player",
       [](Rig& r) { r.frame(); r.post(up::Failed{{"x", false, 2}}); r.frame(); }, 19},
      {"accepted, not listed yet", [&](Rig& r) { acked(r, {}); }, 6},
      {"unavailable",
       [&](Rig& r) {
         api_types::V1Gen2Acknowledgement ack;
         // An accepted answer may say outright that a game is unavailable; one that leaves it out
         // altogether gives 6 at first.
         ack.unavailable_games = {"alpha"};
         acked(r, ack);
       },
       19},
      {"ready, waiting for a restart", [&](Rig& r) {
         api_types::V1Gen2Acknowledgement ack;
         ack.applications = {ready("alpha")};
         acked(r, ack);
       }, 7},
      // Only a reply routed through a relay connects the game; a relay measured for a game that
      // got no such reply leaves it checking, and a reply from no relay is no routed one.
      {"ready, a relay measured, no routed reply", [&](Rig& r) {
         api_types::V1Gen2Acknowledgement ack;
         ack.applications = {ready("alpha")};
         // Relay figures without a route: the game is still being checked, so 3 rather than 7 or
         // 8.
         ack.notice.emplace().relay_quality = {{"alpha", api_types::V1Gen2RelayMetrics{23, 2, 0}}};
         acked(r, ack);
       }, 3},
      {"ready, relay figures marked absent", [&](Rig& r) {
         api_types::V1Gen2Acknowledgement ack;
         ack.applications = {ready("alpha")};
         // The 1001 in the last place marks the figures as absent, so the game is treated as if
         // none had come: 7, not 3.
         ack.notice.emplace().relay_quality = {{"alpha", api_types::V1Gen2RelayMetrics{0, {}, 1001}}};
         acked(r, ack);
       }, 7},
      {"ready, a reply through no relay", [&](Rig& r) {
         api_types::V1Gen2Acknowledgement ack;
         ack.applications = {ready("alpha")};
         // The route names a destination but no relay, so it does not count as routed.
         ack.notice.emplace().udp_routes["alpha"].destination = 7;
         acked(r, ack);
       }, 7},
      {"ready, a reply routed through a relay", [&](Rig& r) {
         api_types::V1Gen2Acknowledgement ack;
         ack.applications = {ready("alpha")};
         ack.notice.emplace().udp_routes["alpha"].relays = {"relay0"};
         acked(r, ack);
       }, 8},
      {"playing direct after a breaker",
       [&](Rig& r) {
         api_types::V1Gen2Acknowledgement ack;
         ack.notice.emplace().playing_direct = {"alpha"};
         // The reason alone makes the difference between 14 here and the plain 13 of the next
         // case.
         ack.notice->direct_reasons["alpha"] = "udp_breaker";
         acked(r, ack);
       },
       14},
      {"playing direct",
       [&](Rig& r) {
         api_types::V1Gen2Acknowledgement ack;
         ack.notice.emplace().playing_direct = {"alpha"};
         acked(r, ack);
       },
       13},
      {"close the game to resume",
       [&](Rig& r) {
         api_types::V1Gen2Acknowledgement ack;
         ack.notice.emplace().close_game_to_resume = {"alpha"};
         acked(r, ack);
       },
       15},
      {"game files changing",
       [&](Rig& r) {
         api_types::V1Gen2Acknowledgement ack;
         ack.notice.emplace().game_files_changing = {"alpha"};
         acked(r, ack);
       },
       16},
      {"setup failure, not retryable",
       [&](Rig& r) {
         api_types::V1Gen2Acknowledgement ack;
         // Step 4 after one attempt is final, while step 12 after one attempt in the next case is
         // retried, so it is the step that decides.
         ack.setup_failures = {{"alpha", 4, std::nullopt, std::nullopt, 1, std::nullopt,
                                std::nullopt, std::nullopt}};
         acked(r, ack);
       },
       18},
      {"setup failure, retrying",
       [&](Rig& r) {
         api_types::V1Gen2Acknowledgement ack;
         ack.setup_failures = {{"alpha", 12, std::nullopt, std::nullopt, 1, std::nullopt,
                                std::nullopt, std::nullopt}};
         acked(r, ack);
       },
       4},
      {"instance gone",
       [&](Rig& r) {
         api_types::V1Gen2Acknowledgement ack;
         ack.applications = {ready("alpha")};
         acked(r, ack);
         // Changed after the last frame: the state is worked out when asked, so a session that is
         // gone counts at once even though the answer is fresh.
         r.current = false;
       },
       3},
      {"answer older than 2 s",
       [&](Rig& r) {
         api_types::V1Gen2Acknowledgement ack;
         ack.applications = {ready("alpha")};
         acked(r, ack);
         // No frame runs after this. The age of the answer is measured against the time passed in,
         // and 2.5 s is over the limit of 2 s.
         r.now += 2500ms;
       },
       3},
  };
  for (const auto& test : cases) {
    Rig r;
    // Each setup runs its own frames, because some cases must change the rig before the first one
    // and others after the last.
    test.setup(r);
    EXPECT_EQ(game_routing_state(r.c, "alpha", false, r.now), test.expected) << test.name;
  }
  Rig paused;
  paused.frame();
  // The stop is requested but unconfirmed, which gives 9; once Stopped arrives it becomes 10.
  paused.inputs.paused = true;
  paused.frame();
  EXPECT_EQ(game_routing_state(paused.c, "alpha", true, paused.now), 9);
  paused.post(up::Stopped{});
  paused.frame();
  EXPECT_EQ(game_routing_state(paused.c, "alpha", true, paused.now), 10);
}

TEST(Gen2RoutingStates, AnUnlistedGameFailsOnlyAfterTwoAnswersTwoSecondsApart) {
  Rig r;
  r.frame();
  api_types::V1Gen2Acknowledgement ack;
  r.acknowledge(ack);
  r.frame();
  EXPECT_FALSE(r.c.setup_failures.contains("alpha"));
  // The second answer comes just 1 s after the first, which is too soon to blame the game. The
  // third, 2 s after the first, records the failure.
  r.now += 1s;
  r.acknowledge(ack);
  r.frame();
  EXPECT_FALSE(r.c.setup_failures.contains("alpha"));
  r.now += 1s;
  r.acknowledge(ack);
  r.frame();
  ASSERT_TRUE(r.c.setup_failures.contains("alpha"));
  // The service reported no failure itself, so there is no code to show.
  EXPECT_FALSE(r.c.setup_failures.at("alpha").code);
  // Its retry republishes after 15 s and counts one republish.
  ASSERT_TRUE(r.c.refresh_at);
  EXPECT_EQ(*r.c.refresh_at - r.now, 15s);
}

TEST(GameDiscovery, RecordsTheScannedLocationOfAnEnabledGame) {
  Rig r;
  r.settings.games.clear();
  // Naming the key is enough to add beta with default settings, under which a game is enabled.
  r.settings.games["beta"];
  r.settings.games["gamma"].enabled = false;
  std::set<std::string> asked;
  r.c.scan_processes_fn = [&](std::set<std::string> wanted) {
    asked = wanted;
    DiscoveredProcess p;
    // The upper-case name still matches beta.exe from the catalogue.
    p.executable = "BETA.exe";
    p.path = "C:\\Games\\Beta\\BETA.exe";
    p.publisher = "Pub";
    return std::vector<DiscoveredProcess>{p};
  };
  // The tick returns whether it changed the settings. The last argument is the time that gets
  // stored with a new location, 77 here.
  EXPECT_FALSE(discovery_tick(r.c, r.settings, r.catalogue, r.host, r.now, 77));
  ASSERT_EQ(r.host.jobs.size(), 1u);  // no location to check yet, one scan
  // While the scan runs the tick returns at once and starts no second one.
  EXPECT_FALSE(discovery_tick(r.c, r.settings, r.catalogue, r.host, r.now + 6s, 77));
  EXPECT_EQ(r.host.jobs.size(), 1u);
  r.host.run_jobs();
  EXPECT_EQ(asked, std::set<std::string>{"beta.exe"});
  // The finished scan is taken over by the next tick, not by the job itself, so the settings
  // change only on the caller's side.
  EXPECT_TRUE(discovery_tick(r.c, r.settings, r.catalogue, r.host, r.now + 6s, 77));
  const auto& locations = r.settings.games["beta"].locations;
  ASSERT_EQ(locations.size(), 1u);
  // Saved in lower case, so later comparisons of paths need not deal with case.
  EXPECT_EQ(locations[0].path, "c:\\games\\beta\\beta.exe");
  EXPECT_EQ(locations[0].verified_unix, 77u);
  // The same process again changes nothing; the location check now runs too.
  r.host.run_jobs();
  EXPECT_FALSE(discovery_tick(r.c, r.settings, r.catalogue, r.host, r.now + 12s, 78));
  // From here on each location check reports the file as gone.
  r.c.location_test_fn = [](const std::string&) { return false; };
  r.host.run_jobs();
  // A result is read by a tick after the job ran, so jobs and ticks alternate here until a check
  // made with the new function has been taken in.
  discovery_tick(r.c, r.settings, r.catalogue, r.host, r.now + 18s, 79);
  r.host.run_jobs();
  discovery_tick(r.c, r.settings, r.catalogue, r.host, r.now + 24s, 79);
  EXPECT_EQ(r.c.missing_locations, std::set<std::string>{"c:\\games\\beta\\beta.exe"});
}

TEST(GameDiscovery, NothingIsScannedWithoutAnEnabledCatalogueGame) {
  Rig r;
  r.settings.games["alpha"].enabled = false;
  EXPECT_FALSE(discovery_tick(r.c, r.settings, r.catalogue, r.host, r.now, 1));
  EXPECT_TRUE(wanted_executable_names(r.settings, r.catalogue).empty());
  // Only the location check starts.
  EXPECT_EQ(r.host.jobs.size(), 1u);
  EXPECT_TRUE(wanted_executable_names(AutoRoutingSettings{}, {}).empty());
}

}  // namespace
}  // namespace quorvan::client_core

namespace quorvan::client_core {
namespace {

// The system as the launch watch sees it, with the test's own process standing in for the game.
struct FakeDesktop {
  // A candidate is merely a process of the right name; it needs an entry in windows as well to
  // count as a launch.
  std::vector<std::uint32_t> candidates;
  std::vector<platform::ListedWindow> windows;
  std::map<std::uint32_t, std::string> paths;
  bool running = true;
  int scans = 0;

  // Holds on to this desktop, which must therefore outlive the controller's use of the source.
  TolvarWindowSource source() {
    TolvarWindowSource s;
    s.candidates = [this] {
      ++scans;
      return candidates;
    };
    s.windows = [this] { return windows; };
    s.open = [this](std::uint32_t pid) -> std::optional<TolvarProcess> {
      // The pids in these tests are made up, so the handle is opened on the test's own process. A
      // pid without a path acts like a process that cannot be opened.
      auto handle = platform::ProcessHandle::open(static_cast<std::uint32_t>(::getpid()));
      if (!handle || !paths.contains(pid)) return std::nullopt;
      return TolvarProcess{std::make_shared<platform::ProcessHandle>(std::move(handle.value())),
                           paths.at(pid)};
    };
    // The handle is ignored: it refers to the test itself, so the flag has to say when the game
    // has ended.
    s.running = [this](const platform::ProcessHandle&) { return running; };
    s.window_current = [this](const std::string& key, std::uint32_t pid) {
      // Key and pid must both match, so a new window of the same process is not the one that was
      // being watched. An empty list gives false.
      return std::any_of(windows.begin(), windows.end(),
                         [&](const auto& w) { return w.key == key && w.pid == pid; });
    };
    return s;
  }
};

TEST(TolvarLaunch, EntersTheSelectionAfterFifteenSecondsWithTheRunningPathOnly) {
  Rig r;
  r.catalogue.push_back(game("tolvar", "Tolvar", "tolvar.exe"));
  r.settings.games.clear();
  r.settings.games["tolvar"].locations = {location("c:\\games\\tolvar\\tolvar.exe"),
                                          location("d:\\tolvar\\tolvar.exe")};
  FakeDesktop desktop;
  // Replaces the system's source before the first frame, which already makes a scan.
  r.c.tolvar_source = desktop.source();
  r.frame();
  // Unlike the other games, a saved location does not bring Tolvar into the selection; it has to
  // be running first.
  EXPECT_TRUE(r.c.saved_selection->selection.games.empty());
  EXPECT_TRUE(r.c.tolvar_window_missing);
  EXPECT_EQ(gen2_status_line(r.c, r.settings, r.catalogue, r.now), "Open Tolvar to play");
  EXPECT_EQ(game_routing_state(r.c, "tolvar", false, r.now), 0);
  // A process of that name without a window of its own is no launch; scans come once a second.
  desktop.candidates = {41};
  desktop.paths[41] = "D:\\Tolvar\\TOLVAR.exe";
  // The clock has not moved since the first frame, so the count stays at 1.
  r.frame();
  EXPECT_EQ(desktop.scans, 1);
  r.now += 1s;
  r.frame();
  EXPECT_EQ(desktop.scans, 2);
  EXPECT_FALSE(r.c.tolvar_window);
  desktop.windows = {{"Tolvar", 41, "1-41-0"}};
  r.now += 1s;
  r.frame();
  ASSERT_TRUE(r.c.tolvar_window);
  // The running path is lower-cased and matches the second saved location, which is the one to be
  // routed.
  EXPECT_EQ(r.c.tolvar_window->expected_path, "d:\\tolvar\\tolvar.exe");
  EXPECT_EQ(gen2_status_line(r.c, r.settings, r.catalogue, r.now), "Tolvar is starting");
  EXPECT_EQ(game_routing_state(r.c, "tolvar", false, r.now), 1);
  // One second short of the 15 s since the window was first seen. With no other game selected,
  // routing does not start either.
  r.now += 14s;
  r.frame();
  EXPECT_TRUE(r.c.saved_selection->selection.games.empty());
  EXPECT_FALSE(r.c.routing_active);
  r.now += 1s;
  r.frame();
  ASSERT_EQ(r.c.saved_selection->selection.games.size(), 1u);
  // The copy on drive c is saved too, but it is not the one running, so it stays out.
  EXPECT_EQ(r.c.saved_selection->selection.games[0].verified_paths,
            std::vector<std::string>{"d:\\tolvar\\tolvar.exe"});
  EXPECT_FALSE(r.c.tolvar_window_missing);
  EXPECT_TRUE(r.c.routing_active);
  EXPECT_EQ(r.host.command().games[0].verified_paths,
            std::vector<std::string>{"d:\\tolvar\\tolvar.exe"});
  // Closing the game takes it out again at the next step.
  desktop.running = false;
  desktop.candidates.clear();
  desktop.windows.clear();
  r.now += 1s;
  r.frame();
  EXPECT_FALSE(r.c.tolvar_window);
  EXPECT_TRUE(r.c.tolvar_window_missing);
  EXPECT_TRUE(r.c.saved_selection->selection.games.empty());
}

TEST(TolvarLaunch, AHiddenOrChangedWindowRestartsTheWait) {
  Rig r;
  r.catalogue.push_back(game("tolvar", "Tolvar", "tolvar.exe"));
  r.settings.games.clear();
  r.settings.games["tolvar"].locations = {location("c:\\games\\tolvar\\tolvar.exe")};
  FakeDesktop desktop;
  desktop.candidates = {41};
  desktop.paths[41] = "c:\\games\\tolvar\\tolvar.exe";
  desktop.windows = {{"Tolvar", 41, "1-41-0"}};
  r.c.tolvar_source = desktop.source();
  r.frame();
  ASSERT_TRUE(r.c.tolvar_window);
  // Ten seconds of waiting are lost when the window goes.
  r.now += 10s;
  desktop.windows.clear();
  r.frame();
  EXPECT_FALSE(r.c.tolvar_window);
  // Same process, new key. The 15 s count from here, so 14 s later the game must still be out,
  // although 25 s have passed since the first window.
  desktop.windows = {{"Tolvar", 41, "1-41-1"}};
  r.now += 1s;
  r.frame();
  ASSERT_TRUE(r.c.tolvar_window);
  r.now += 14s;
  r.frame();
  EXPECT_TRUE(r.c.saved_selection->selection.games.empty());
  r.now += 1s;
  r.frame();
  EXPECT_EQ(r.c.saved_selection->selection.games.size(), 1u);
  // Taking the game out of My games resets the watch.
  r.settings.games.clear();
  r.frame();
  EXPECT_FALSE(r.c.tolvar_window);
  // With the game no longer listed there is nothing to wait for, so this flag is cleared as well
  // rather than set.
  EXPECT_FALSE(r.c.tolvar_window_missing);
  EXPECT_FALSE(r.c.next_tolvar_scan);
}

// On the system itself: a program copied to one of the game's two locations, with a listed
// window of its own, is the game; it enters with the path it runs from once its window stayed.
TEST(TolvarLaunch, TheSystemsGameProcessEntersWithItsOwnPathAfterFifteenSeconds) {
  namespace fs = std::filesystem;
  test::TemporaryMachine machine;
  // The folder D below the machine's root is what the controller sees as drive d.
  const fs::path folder = machine.root() / "D" / "Games" / "Tolvar";
  fs::create_directories(folder);
  // The helper program is copied under the game's name, because the watch goes by the name and
  // path of the executable.
  fs::copy_file(QUORVAN_TEST_WINDOW, folder / "tolvar.exe");
  Rig r;
  r.catalogue.push_back(game("tolvar", "Tolvar", "tolvar.exe"));
  r.settings.games.clear();
  r.settings.games["tolvar"].locations = {location("c:\\games\\tolvar\\tolvar.exe"),
                                          location("d:\\games\\tolvar\\tolvar.exe")};
  // No source is set here, so the controller looks at the real process and window lists.
  r.frame();
  EXPECT_TRUE(r.c.tolvar_window_missing);
  EXPECT_FALSE(r.c.tolvar_window);

  testing::SpawnedProgram program({(folder / "tolvar.exe").string(), "Tolvar"});
  ASSERT_GT(program.pid(), 0);
  // Waits up to 30 s of real time for the window to be listed. A frame run earlier could miss it,
  // and the pretend clock would not bring it sooner.
  ASSERT_TRUE(platform::find_window("Tolvar", std::chrono::steady_clock::now() + 30s));
  // Scans come once a second by the pretend clock, so it must move before the new process can be
  // noticed. The 15 s below pass on that clock as well.
  r.now += 1s;
  r.frame();
  ASSERT_TRUE(r.c.tolvar_window);
  EXPECT_EQ(r.c.tolvar_window->pid, static_cast<std::uint32_t>(program.pid()));
  EXPECT_EQ(r.c.tolvar_window->expected_path, "d:\\games\\tolvar\\tolvar.exe");
  r.now += 14s;
  r.frame();
  EXPECT_TRUE(r.c.saved_selection->selection.games.empty());
  r.now += 1s;
  r.frame();
  ASSERT_EQ(r.c.saved_selection->selection.games.size(), 1u);
  EXPECT_EQ(r.c.saved_selection->selection.games[0].verified_paths,
            std::vector<std::string>{"d:\\games\\tolvar\\tolvar.exe"});

  // The game ends: its held process says so, and it leaves the selection at the next step.
  std::vector<std::string> lines;
  // Ends the real process; the next frame learns of it through the handle that the watch holds.
  program.stop(lines);
  r.now += 1s;
  r.frame();
  EXPECT_FALSE(r.c.tolvar_window);
  EXPECT_TRUE(r.c.saved_selection->selection.games.empty());
}

}  // namespace
}  // namespace quorvan::client_core

namespace quorvan::client_core {
namespace {

TEST(Gen2SidebarStatus, StatesPendingRoutesAndRelayFigures) {
  Rig r;
  r.settings.games["beta"].locations = {location("c:\\games\\beta.exe")};
  // The chosen relay equals the one that the service reports below, so beta's choice does not
  // count as pending.
  r.settings.games["beta"].relay_path = {"fra-gen2-prod-01"};
  r.settings.games["gamma"].enabled = false;
  r.frame();
  api_types::V1Gen2Acknowledgement ack;
  ack.applications = {ready("alpha"), ready("beta"), ready("gamma")};
  ack.notice.emplace();
  // alpha's first figure, 30, is its ping in milliseconds. The figures of beta carry the 1001 mark
  // and must not be shown as a ping of 0.
  ack.notice->udp_routes["alpha"] = {9, std::nullopt, {"sgp-gen2-prod-01"},
                                     api_types::V1Gen2RelayMetrics{30, 2, 1}};
  ack.notice->udp_routes["beta"] = {9, std::nullopt, {"fra-gen2-prod-01"},
                                    api_types::V1Gen2RelayMetrics{0, std::nullopt, 1001}};
  r.acknowledge(ack);
  r.frame();
  auto status = gen2_status_banner_text(r.c, r.settings, r.now);
  EXPECT_FALSE(status.banner_text);
  // beta is connected in spite of its missing figures, since the route decides. gamma is disabled,
  // which outranks its ready status.
  EXPECT_EQ(status.game_states,
            (std::map<std::string, std::uint8_t>{{"alpha", 8}, {"beta", 8}, {"gamma", 11}}));
  EXPECT_EQ(status.udp_routes.size(), 2u);
  ASSERT_EQ(status.udp_route_metrics.size(), 1u);  // beta's figures are marked absent
  EXPECT_EQ(status.udp_route_metrics.at("alpha").ping_ms, 30);
  EXPECT_TRUE(status.route_change_pending.empty());
  // A new route choice is pending until the service takes it.
  r.settings.games["alpha"].relay_path = {"syd-gen2-prod-01"};
  r.frame();
  status = gen2_status_banner_text(r.c, r.settings, r.now);
  EXPECT_EQ(status.route_change_pending, std::set<std::string>{"alpha"});
  // A stop overdue by 20 s is told.
  r.inputs.paused = true;
  r.settings.paused = true;
  r.frame();
  // The stop began at r.now, and the later times are only passed in, so the controller itself does
  // not move on between these checks.
  EXPECT_FALSE(gen2_status_banner_text(r.c, r.settings, r.now + 10s).banner_text);
  EXPECT_EQ(gen2_status_banner_text(r.c, r.settings, r.now + 20s).banner_text,
            "Quorvan is still trying to pause.");
  // The disabled game changes too, from 11 while routing is on to 12 while it is paused.
  EXPECT_EQ(gen2_status_banner_text(r.c, r.settings, r.now).game_states.at("gamma"), 12);
}

}  // namespace
}  // namespace quorvan::client_core
