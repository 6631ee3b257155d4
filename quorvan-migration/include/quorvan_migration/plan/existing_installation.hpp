#pragma once

// What the machine already holds, observed without changing anything (the store folder and its
// markers, the Gen2 folder, the recovery-side services), reduced to one decision: nothing, an
// install of this build to continue, this build committed or waiting for its restart, something
// that may be replaced, a state not to touch (named by its word), or recovery services at work.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "platform/model/service_api.hpp"
#include "quorvan_migration/removal/abandon_intent.hpp"
#include "quorvan_migration/plan/install_reservation.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {


namespace existing {

struct Absent {};
struct ServicesActive {};
struct Refused {
  std::string_view word;
};
struct Abandoning {
  Digest32 candidate{};
  AbandonKind kind = AbandonKind::Unattempted;
};
struct ReservedOnly {};
struct Reserved {
  Digest32 candidate{};
  Id16 transaction{};
  bool owner_matches = false;
  bool anchor = false;
  bool markers = false;
};
struct Stored {
  Digest32 candidate{};
  JournalPhase phase = JournalPhase::quiesce;
  std::uint8_t owner = 2;         // 0 another owner, 1 this owner, 2 no reservation
  std::uint8_t removal = 0;       // 0 none, 1 under way, 2 its retirement complete
  std::uint8_t driver_intent = 0; // 0 none, 1 recorded, 2 the check failed
  bool fresh = false;
};
struct Committed {
  Digest32 candidate{};
};
struct Unobservable {
  MigrationError error;
};

}  // namespace existing

using ExistingInstallation =
    std::variant<existing::Absent, existing::ServicesActive, existing::Refused,
                 existing::Abandoning, existing::ReservedOnly, existing::Reserved,
                 existing::Stored, existing::Committed, existing::Unobservable>;

enum class ReplaceableKind : std::uint8_t { reservation, journal, removal, earlier_build };

// In the order the operations rely on.
enum class DecisionKind : std::uint8_t {
  NoInstallation,
  ResumeCurrent,
  CurrentCommitted,
  CurrentAwaitingRestart,
  Replaceable,
  Refused,
  RecoveryServicesActive,
};

struct InstallationDecision {
  DecisionKind kind = DecisionKind::NoInstallation;
  ReplaceableKind replaceable = ReplaceableKind::reservation;  // with Replaceable
  std::string_view word;                                      // with Refused
  friend bool operator==(const InstallationDecision&, const InstallationDecision&) = default;
};

struct ExistingAssessment {
  InstallationDecision decision;
  bool replaces_known_earlier_build = false;
};

inline constexpr std::string_view kAdmissionReclaimName = "QuorvanAdmissionReclaim";

// The path's own entry, no link followed: present whatever it is, absent, or Untrusted.
base::Result<bool, MigrationError> probe_path_presence(const std::filesystem::path& path);
// Registered and not stopped; not registered is false.
base::Result<bool, MigrationError> service_is_active(const platform::ScManagerHandle& manager,
                                                     std::string_view name);

// A small plain file read whole: absent, unsuitable (a link, a folder or above `limit` bytes),
// or its bytes; a metadata or open failure other than absence is Untrusted, a read failure
// Persistence.
struct SmallPlainFile {
  enum class State : std::uint8_t { present, absent, unsuitable };
  State state = State::absent;
  std::string bytes;
};
base::Result<SmallPlainFile, MigrationError> read_small_plain_file(
    const std::filesystem::path& path, std::uint64_t limit);

// The journal's removal has retired the driver completely.
bool removal_retirement_complete(const RemovalIntent& removal);

// The reservation record of the store folder, none when absent; a record that does not read, or
// of another schema or with an all-zero candidate or transaction, is Evidence.
base::Result<std::optional<InstallReservationRecord>, MigrationError> read_install_reservation(
    const std::filesystem::path& store_folder);

ExistingInstallation observe_existing_installation();
InstallationDecision classify_existing_installation(const ExistingInstallation& observation,
                                                    const Digest32& candidate);
// Against this installer's own expected payload digest.
ExistingAssessment assess_existing_installation();

// False for the candidate itself; otherwise whether the release data's earlier-build list holds it.
bool is_known_earlier_build(const Digest32& digest, const Digest32& candidate);
// The installed upgrade-listed release can be upgraded only after a restart: a rename the
// system carries out at the next boot names the product, so what an earlier change left is not
// yet in place.
base::Result<bool, MigrationError> upgrade_requires_restart();
// A committed earlier build that only the first earlier-build list knows.
bool committed_build_in_first_list_only();

}  // namespace quorvan::migration
