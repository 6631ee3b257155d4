#include "quorvan_update/staged_apply.hpp"

#include <optional>
#include <string>
#include <utility>

#include "platform/processes/program_start.hpp"
#include "quorvan_update/client_only_update.hpp"
#include "quorvan_update/route_service_idle.hpp"
#include "quorvan_update/running_processes.hpp"
#include "quorvan_update/service_start.hpp"
#include "quorvan_update/update_cycle.hpp"
#include "quorvan_update/updates_folder.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;
namespace flags = platform::creation_flags;

constexpr std::uint32_t kMostInstallerStarts = 2;

struct OutcomeShown {
  UpdatePhase phase;
  std::optional<std::string> message;
};

OutcomeShown shown_for(GateOutcome outcome, const std::string& web_site_host) {
  switch (outcome) {
    case GateOutcome::ready:
      return {UpdatePhase::ready, std::nullopt};
    case GateOutcome::wait_client_exit:
      return {UpdatePhase::waiting_for_idle, "The update installs after you quit Quorvan."};
    case GateOutcome::wait_game_session:
      return {UpdatePhase::waiting_for_idle, "The update installs when your game session ends."};
    case GateOutcome::failed:
      return {UpdatePhase::failed, "This update didn't install. Download the latest Quorvan from " +
                                       web_site_host + "."};
    case GateOutcome::apply:
    case GateOutcome::start_failed:
      break;
  }
  return {UpdatePhase::failed, "The update couldn't start. Quorvan will try again."};
}

fs::path installer_log_path(const UpdateEngine& engine) {
  return engine.settings.updates / ("install-" + engine.status.available.value_or("") + ".log");
}

}  // namespace

GateOutcome decide_gate_outcome(const GateFacts& facts) {
  if (facts.attempts >= kMostInstallerStarts) return GateOutcome::failed;
  if (facts.client_only) {
    if (!facts.programs_running) return GateOutcome::apply;
    return facts.requested ? GateOutcome::wait_client_exit : GateOutcome::ready;
  }
  if (!facts.route_idle) return GateOutcome::wait_game_session;
  if (!facts.programs_running || facts.requested) return GateOutcome::apply;
  return GateOutcome::ready;
}

base::Result<void> start_full_installer(const HeldInstaller& installer, const fs::path& log,
                                        const fs::path& updates) {
  platform::ProgramLaunch start;
  start.program = installer.path;
  start.arguments = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                     "/NOCANCEL",   "/QUORVANUPDATE=1",  "/LOG=" + log.string()};
  start.working_directory = updates;
  start.image = &installer.file.handle();
  start.null_streams = true;
  start.detached = true;
  start.creation_flags =
      flags::kCreateNoWindow | flags::kCreateNewProcessGroup | flags::kCreateBreakawayFromJob;
  if (platform::start_program(start)) return {};
  // A job that forbids breakaway refuses the first try; the installer then stays in it.
  start.creation_flags = flags::kCreateNoWindow | flags::kCreateNewProcessGroup;
  auto second = platform::start_program(start);
  if (second) return {};
  return base::fail("starting the installer: " + second.error().display());
}

boost::asio::awaitable<base::Result<void>> apply_staged_update(UpdateEngine& engine) {
  if (!engine.persisted.staged) co_return base::fail("no staged update");
  auto gen2 = installation_is_gen2(engine.settings.updates);
  if (!gen2.ok()) co_return base::fail(gen2.error());
  const auto& client_only = engine.persisted.staged->client_only;
  // On a Gen2 installation this also checks the client-only entry.
  if (auto kind = check_update_kind(gen2.value(), client_only); !kind.ok()) co_return kind;
  if (gen2.value()) {
    auto applied = apply_client_only_update(engine);
    if (!applied.ok()) co_return base::fail(applied.error());
    // A client program that still runs leaves the update staged for a later pass.
    if (applied.value() == ClientOnlyRun::done) {
      append_updater_log("installed " + engine.status.installed);
      publish_status(engine);
    }
    co_return base::Result<void>{};
  }
  auto held = check_staged_update(engine);
  if (!held.ok()) co_return base::fail(held.error());
  if (auto started =
          start_full_installer(held.value(), installer_log_path(engine), engine.settings.updates);
      !started.ok()) {
    co_return started;
  }
  append_updater_log("installing " + engine.status.available.value_or(""));
  co_return base::Result<void>{};
}

boost::asio::awaitable<void> run_apply_step(UpdateEngine& engine) {
  const auto& staged = engine.persisted.staged;
  if (!staged || engine.status.phase == UpdatePhase::downloading ||
      engine.status.phase == UpdatePhase::installing) {
    co_return;
  }
  GateFacts facts;
  facts.client_only = staged->client_only.has_value();
  facts.requested = engine.status.apply_requested;
  const auto attempts = engine.persisted.attempts.find(staged->version);
  facts.attempts = attempts == engine.persisted.attempts.end() ? 0 : attempts->second;
  if (facts.client_only) {
    facts.programs_running = any_process_running({"QuorvanClient.exe", "Quorvan.exe"});
  } else {
    auto asked = route_service_is_idle(engine.settings.route_command_port);
    facts.route_idle = co_await std::move(asked);
    facts.programs_running = any_process_running({"QuorvanClient.exe"});
  }
  GateOutcome outcome = decide_gate_outcome(facts);
  if (outcome == GateOutcome::apply) {
    auto applying = apply_staged_update(engine);
    auto applied = co_await std::move(applying);
    if (applied.ok()) co_return;
    append_updater_log("install did not start: " + applied.error().message);
    outcome = GateOutcome::start_failed;
  }
  OutcomeShown shown = shown_for(outcome, engine.settings.web_site_host);
  if (engine.status.phase == shown.phase && engine.status.message == shown.message) co_return;
  engine.status.phase = shown.phase;
  engine.status.message = std::move(shown.message);
  if (auto written = write_status(engine.settings.updates, engine.status); !written.ok()) {
    append_updater_log("apply step failed: " + written.error().message);
  }
}

}  // namespace quorvan::quorvan_update
