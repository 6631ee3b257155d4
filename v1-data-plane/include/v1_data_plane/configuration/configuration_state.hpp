#pragma once

// The configuration in force in the running route service: the stable state built once at start
// from the protected configuration store, its persistence with a pause after failures, the
// commit of newer signed configurations, and the views every routing decision is made on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "v1_data_plane/approved_configuration.hpp"
#include "v1_data_plane/configuration_store.hpp"
#include "v1_data_plane/configuration/game_approval.hpp"
#include "v1_data_plane/routing/routing_config.hpp"

namespace quorvan::v1_data_plane {

// The anchor and the clocks the state works with. The service uses the built-in anchor, the
// system clock and the monotonic clock; tests give their own through the same fields.
struct ServiceClocks {
  std::string_view authority_text;
  std::function<base::Result<std::uint64_t>()> unix_now;
  std::function<MonotonicInstant()> monotonic_now;
  // Opens the protected configuration store.
  std::function<base::Result<ConfigurationStore, FileError>()> open_store;

  static ServiceClocks production();
};

struct ConfigurationPersistence {
  std::optional<ConfigurationStoreState> loaded;
  std::optional<MonotonicInstant> retry_at;
};

enum class PersistOutcome : std::uint8_t { deferred, failed, stored, refused };

using SequenceCell = std::shared_ptr<std::atomic<std::uint64_t>>;

struct StableConfigurationState {
  Authority authority;
  ConfigurationPersistence persistence;
  MonotonicInstant expiry;
  std::shared_ptr<const VerifiedConfiguration> current;
  SequenceCell current_sequence;
  GameApprovalTable approvals;
  Config routing;
};

// The monotonic instant until which a configuration stays usable from `unix_now`: the earlier
// of its full lifetime and its remaining time; `now_instant` when it is outside its window.
base::Result<MonotonicInstant> configuration_expiry_instant(const Configuration& configuration,
                                                            std::uint64_t unix_now,
                                                            MonotonicInstant now_instant,
                                                            bool outside_window_is_due);

base::Result<StableConfigurationState> create_stable_configuration_state(
    const std::filesystem::path& program_directory, const ServiceClocks& clocks);

PersistOutcome persist_configuration_to_store(ConfigurationPersistence& persistence,
                                              std::string_view envelope,
                                              const VerifiedConfiguration& verified,
                                              std::uint64_t unix_now, MonotonicInstant now,
                                              const Authority& authority,
                                              const ServiceClocks& clocks);

struct IdentitySummary {
  std::string account;
  std::string device;
  std::uint64_t generation = 0;
  std::uint64_t not_before = 0;
  std::uint64_t expires_at = 0;
};

// What the Gen2 TCP transport needs to connect to relays; built by the transport.
struct TransportClientContext;

struct ConfigurationView {
  std::vector<Target> targets;
  std::optional<IdentitySummary> identity;
  std::uint64_t sequence = 0;
  SequenceCell current_sequence;
  MonotonicInstant expiry;
  std::shared_ptr<const VerifiedConfiguration> configuration;
  std::shared_ptr<const TransportClientContext> transport;
  GameApprovalTable approvals;
  std::uint8_t family = 0;
};

base::Status ensure_configuration_current(const ConfigurationView& view, MonotonicInstant now);
ConfigurationView retain_targets_of_family(const ConfigurationView& view, std::uint8_t family);

enum class CommitOutcome : std::uint8_t { Changed, Unchanged };

// Writes a warning event (id, text) to the system's event log.
using EventWarning = std::function<void(std::uint32_t, const std::string&)>;

base::Result<CommitOutcome> commit_approved_configuration(StableConfigurationState& stable,
                                                          ConfigurationView& view,
                                                          std::string_view envelope,
                                                          const ServiceClocks& clocks,
                                                          const EventWarning& warn);

}  // namespace quorvan::v1_data_plane
