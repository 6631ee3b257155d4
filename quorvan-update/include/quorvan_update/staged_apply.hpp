#pragma once

// The idle gate: after every wake-up of the service loop, whether the staged update installs now,
// waits for the player (their game session, or their quitting Quorvan), or has failed; and the
// start of its installer when it may.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>

#include "base/result.hpp"
#include "quorvan_update/update_engine.hpp"

namespace quorvan::quorvan_update {

enum class GateOutcome : std::uint8_t {
  apply,
  ready,
  wait_client_exit,
  wait_game_session,
  failed,
  start_failed,
};

// What the gate looked at for the staged update.
struct GateFacts {
  bool client_only = false;
  std::uint32_t attempts = 0;  // installer starts of the staged version
  bool requested = false;      // the player asked to apply it
  // Client-only: the client or the launcher runs; full installer: the client runs.
  bool programs_running = false;
  bool route_idle = false;  // no game session is routed (full installer only)
};

GateOutcome decide_gate_outcome(const GateFacts& facts);

// The gate: does nothing without a staged update or while downloading or installing; otherwise
// applies it, or writes the outcome's phase and message when they changed. Never fails: its
// failures go to the log.
boost::asio::awaitable<void> run_apply_step(UpdateEngine& engine);

// Checks the staged update once more and starts its installer: "no staged update", "update kind
// does not match installed Gen2 boundary", the check's own refusal, "starting the installer".
boost::asio::awaitable<base::Result<void>> apply_staged_update(UpdateEngine& engine);

// Starts the held full installer silently with its log at `log` and the Updates folder as its
// working folder, breaking away from the service's job where that is allowed; not waited for.
base::Result<void> start_full_installer(const HeldInstaller& installer,
                                        const std::filesystem::path& log,
                                        const std::filesystem::path& updates);

}  // namespace quorvan::quorvan_update
