#pragma once

// The game approval table: one entry per approved game of the configuration in force, each with
// a lease that says until when the game's approval holds. A rebuild keeps a game's lease (and
// extends it) when its approval did not change in a way that matters, and revokes it otherwise.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/tree.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "v1_data_plane/approved_configuration.hpp"

namespace quorvan::v1_data_plane {

using MonotonicInstant = std::chrono::steady_clock::time_point;

class GameApprovalLease {
 public:
  explicit GameApprovalLease(MonotonicInstant until) : until_(until) {}
  std::optional<MonotonicInstant> until() const;
  // True while an instant is held and `now` is before it.
  bool holds_at(MonotonicInstant now) const;
  void extend_to(MonotonicInstant until);
  void revoke();

 private:
  mutable std::mutex mutex_;
  std::optional<MonotonicInstant> until_;
};

// What decides how one approved game may be routed, taken from one configuration, in the order
// its digest writes it.
struct GameAuthorityRecord {
  std::string baseline;
  base::json::Tree catalogue_entry;  // without its presentation members
  Bytes32 compatibility_sha256{};
  Destinations destinations;
  base::json::Value service;               // the routing part without "targets"
  std::vector<base::json::Value> targets;  // the game's target objects of the routing part
};

struct GameApprovalEntry {
  Destinations destinations;
  std::shared_ptr<GameApprovalLease> lease;
  std::shared_ptr<const GameAuthorityRecord> record;
  Bytes32 authority_digest{};
  std::uint64_t issued_sequence = 0;
};

using GameApprovalTable = std::map<std::string, GameApprovalEntry>;

base::Result<GameAuthorityRecord> build_game_authority_record(const Configuration& configuration,
                                                              const std::string& slug);
// One compact JSON array of the record's six members, object members in ascending byte order.
std::string game_authority_record_json(const GameAuthorityRecord& record);
Bytes32 game_authority_digest(const GameAuthorityRecord& record);

struct GameAuthority {
  std::shared_ptr<const GameAuthorityRecord> record;
  Bytes32 digest{};
  GameApproval approval;
};

// One per approval of the configuration, in their order; the first failure is the answer.
base::Result<std::vector<GameAuthority>> game_authority_records(const Configuration& configuration);

// JSON values compared as values: member order does not matter; 1 and 1.0 differ.
bool json_values_equal(const base::json::Value& a, const base::json::Value& b);

base::Result<GameApprovalTable> rebuild_game_approval_leases(const Configuration& configuration,
                                                             MonotonicInstant expiry,
                                                             const GameApprovalTable& previous,
                                                             MonotonicInstant now);

}  // namespace quorvan::v1_data_plane
