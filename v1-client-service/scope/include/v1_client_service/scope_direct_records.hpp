#pragma once

// The records of a Direct command and of the selections it acts on: the selection a scope runs
// under, its authority over the scopes published from it, the executable it was verified with,
// and what a Direct lease task starts from.

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "platform/processes/executable_identity.hpp"
#include "v1_client_service/account_session.hpp"
#include "v1_client_service/registered_scope.hpp"
#include "v1_client_service/scope_record.hpp"

namespace quorvan::v1_client_service {

// The selection a scope runs under: its generation, the application and the issued-installation
// binding recorded when the selection was verified.
struct ScopeSelectionRecord {
  std::uint64_t generation = 0;
  std::array<std::uint8_t, 32> application{};
  IssuedRequestBinding binding;
  friend bool operator==(const ScopeSelectionRecord&, const ScopeSelectionRecord&) = default;
};

// The authority a selection holds over the scopes published from it: `live` is set while a
// holder of `hold` remains (the game's router keeps its start record's plan) and cleared when
// the last one lets go, which ends a Direct lease taken under that selection.
struct SelectionAuthority {
  std::shared_ptr<SelectionAuthorityFlag> live;
  std::shared_ptr<const void> hold;
};

// The game executable verified for the selection: its Windows path and the file's identity.
struct SelectionExecutable {
  std::string path;
  platform::GameFileIdentity identity;
};

// What the Direct lease task starts from once the family was stopped.
struct DirectLeaseStart {
  std::vector<RegisteredScope> family;
  std::shared_ptr<Gen2Scope> first;
  std::shared_ptr<const ScopeSelectionRecord> selection;
  std::shared_ptr<LockedAccountSession> session;
  std::shared_ptr<platform::FencedExecutable> fenced;
  // The controller's pending work, already counted for the task; the task gives its unit back
  // (the registry's shared count: why it is an atomic is at `ScopeRegistry::shared_activity`).
  std::shared_ptr<std::atomic<std::uint64_t>> pending;
  base::OneShot<bool>::Sender report;
  bool not_all_stopped = false;
  // What the task runs on (on a strand of its own) and where its blocking steps go.
  boost::asio::any_io_executor executor;
  std::function<bool(std::function<void()>)> blocking;
};

// How long a Direct command waits for its family's scopes to retire before it hands over.
inline constexpr std::chrono::milliseconds kDirectFamilyStopWait{250};

}  // namespace quorvan::v1_client_service
