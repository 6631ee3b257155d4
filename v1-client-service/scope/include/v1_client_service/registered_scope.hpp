#pragma once

// The records the controller's face trades in: a scope as the controller holds it, the name a
// status gives it, a task the controller waits for, and a permit of its native observation
// schedule.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "v1_client_service/scope_record.hpp"

namespace quorvan::v1_client_service {

struct LockedAccountSession;   // account_session.hpp
class NativeObservationGate;   // native_observation_gate.hpp

// The one budget the controller's shutdown stops every scope within.
inline constexpr std::chrono::seconds kControllerShutdownBudget{18};

using ControllerKey = std::array<std::uint8_t, 32>;
// An application's digest, which its scopes are enrolled and sampled under.
using ApplicationDigest = std::array<std::uint8_t, 32>;

// What a status names a published scope by: the game it routes and the policy generation the
// driver published it under. The game's router sets it once the scope is published.
struct ScopeGameName {
  std::string game;
  std::uint64_t policy_generation = 0;
};

// A scope as the controller holds it: the scope and its retired signal (true once the scope has
// fully retired).
struct RegisteredScope {
  std::shared_ptr<Gen2Scope> scope;
  base::Broadcast<bool>::Receiver retired;
  // The account session the scope was started for, if any (compared by identity).
  std::shared_ptr<LockedAccountSession> session = {};
  // The application key the scope was registered under.
  std::optional<std::array<std::uint8_t, 32>> application = {};
  std::optional<ScopeGameName> game = {};
};

// A task the controller started: `finished` turns true (or its sender goes) when it ends;
// `abort` asks it to end at once.
struct ControllerTask {
  base::Broadcast<bool>::Receiver finished;
  std::function<void()> abort;
};

// Starts a coroutine on a strand of the runtime.
using SessionTaskStarter = std::function<void(boost::asio::awaitable<void>)>;

// One permit of the native observation schedule, given back when dropped. Move only.
class NativeObservationPermit {
 public:
  explicit NativeObservationPermit(std::shared_ptr<NativeObservationGate> gate)
      : gate_(std::move(gate)) {}
  NativeObservationPermit(NativeObservationPermit&& other) noexcept = default;
  NativeObservationPermit& operator=(NativeObservationPermit&&) = delete;
  NativeObservationPermit(const NativeObservationPermit&) = delete;
  ~NativeObservationPermit();

 private:
  std::shared_ptr<NativeObservationGate> gate_;
};

}  // namespace quorvan::v1_client_service
