#include "quorvan_enrollment/client/client_floor.hpp"

#include <algorithm>
#include <filesystem>

#include "quorvan_enrollment/client/exact_files.hpp"

#include "quorvan_migration/plan/existing_installation.hpp"
#include "quorvan_migration/records/install_records.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/records/release_data.hpp"
#include "quorvan_migration/removal/removal_journal.hpp"
#include "quorvan_migration/store/updates_files.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
using base::fail;
using migration::SmallPlainFile;
using State = SmallPlainFile::State;

constexpr std::uint64_t kTransactionLimit = 16 * 1024;
constexpr std::uint64_t kStateLimit = 64 * 1024;
constexpr std::uint64_t kVersionLimit = 128;
constexpr std::string_view kTransactionFile = migration::kClientTransactionFile;
constexpr std::string_view kStateFile = migration::kUpdateStateFile;
constexpr std::string_view kVersionFile = migration::kClientVersionFile;

base::Result<fs::path, MigrationError> updates_folder() {
  auto data = migration::program_data_directory();
  if (!data) return fail(data.error());
  return *data / migration::kProductFolder / migration::kUpdatesFolder;
}

std::string_view without_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

bool lower_hex_of(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool client_files(const std::map<std::string, std::string>& files) {
  if (files.size() != 2) return false;
  for (std::string_view name : {"Quorvan.exe", "QuorvanClient.exe"}) {
    const auto entry = files.find(std::string(name));
    if (entry == files.end() || !lower_hex_of(entry->second, 64)) return false;
  }
  return true;
}

// The floor a whole transaction record names: `version` once committed, else `old_version`;
// none for a record the updater would not have written.
std::optional<SemanticVersion> transaction_floor(std::string_view bytes) {
  auto record = migration::read_client_transaction(without_bom(bytes));
  if (!record) return std::nullopt;
  const std::string& phase = record->phase;
  if (phase != "prepared" && phase != "committed" && phase != "rolled_back") return std::nullopt;
  if (record->schema != 1 || !lower_hex_of(record->backup_id, 32)) return std::nullopt;
  auto baseline = parse_lower_hex_digest(record->baseline_sha256);
  if (!baseline) return std::nullopt;
  const auto& baselines = migration::release_data().client_baselines;
  if (std::find(baselines.begin(), baselines.end(), *baseline) == baselines.end()) {
    return std::nullopt;
  }
  auto old_version = parse_semantic_version(record->old_version);
  auto version = parse_semantic_version(record->version);
  if (!old_version || !version || !client_files(record->old) || !client_files(record->next)) {
    return std::nullopt;
  }
  return phase == "committed" ? std::move(version) : std::move(old_version);
}

// The installed client version, none when it cannot be had through the protected folder.
std::optional<SemanticVersion> installed_client_version(const fs::path& updates) {
  auto folder = platform::ProtectedDirectory::open(updates);
  if (!folder) return std::nullopt;
  auto read = folder->read_file(kVersionFile, kVersionLimit);
  if (!read) return std::nullopt;
  const auto text = trimmed_utf8(as_text(read->bytes));
  if (!text) return std::nullopt;
  return parse_semantic_version(*text);
}

}  // namespace

base::Result<ClientFloor, MigrationError> assess_client_floor_for_install(
    const SemanticVersion& candidate) {
  auto updates = updates_folder();
  if (!updates) return fail(updates.error());
  auto transaction =
      migration::read_small_plain_file(*updates / kTransactionFile, kTransactionLimit);
  if (!transaction) return fail(transaction.error());
  auto state = migration::read_small_plain_file(*updates / kStateFile, kStateLimit);
  if (!state) return fail(state.error());
  const ClientFloor blocked{ClientFloor::Kind::Blocked, kClientFloorPresent};
  if (transaction->state == State::unsuitable || state->state == State::unsuitable) {
    return blocked;
  }
  if (transaction->state == State::absent) {
    if (state->state == State::absent) return ClientFloor{};
  } else {
    const auto floor = transaction_floor(transaction->bytes);
    if (!floor) return blocked;
    if (compare_versions(*floor, candidate) > 0) {
      return ClientFloor{ClientFloor::Kind::Blocked, kClientFloorNewer};
    }
  }
  // The client's floor records can be retired only into a store folder.
  auto data = migration::program_data_directory();
  if (!data) return fail(data.error());
  auto store = migration::probe_path_presence(*data / std::string(migration::kProductFolder) /
                                              std::string(migration::kStoreFolder));
  if (!store) return fail(store.error());
  if (!*store) return blocked;
  return ClientFloor{ClientFloor::Kind::ClientReplaceable, {}};
}

base::Result<std::optional<std::string_view>, MigrationError> assess_client_floor_for_upgrade(
    const SemanticVersion& candidate) {
  using Word = std::optional<std::string_view>;
  auto updates = updates_folder();
  if (!updates) return fail(updates.error());
  auto version_present = migration::probe_path_presence(*updates / kVersionFile);
  if (!version_present) return fail(version_present.error());
  const std::optional<SemanticVersion> installed =
      *version_present ? installed_client_version(*updates) : std::nullopt;
  auto transaction =
      migration::read_small_plain_file(*updates / kTransactionFile, kTransactionLimit);
  if (!transaction) return fail(transaction.error());
  if (transaction->state == State::unsuitable || !installed) return Word{kClientFloorPresent};
  if (transaction->state == State::absent) {
    if (compare_versions(*installed, candidate) > 0) return Word{kClientFloorNewer};
    return Word{};
  }
  auto receipt = migration::parse_receipt_versions_json(without_bom(transaction->bytes));
  if (!receipt) return Word{kClientFloorPresent};
  const std::string& phase = receipt->phase;
  if (phase != "prepared" && phase != "committed" && phase != "rolled_back") {
    return Word{kClientFloorPresent};
  }
  const auto old_version = parse_semantic_version(receipt->old_version);
  const auto version = parse_semantic_version(receipt->version);
  if (!old_version || !version) return Word{kClientFloorPresent};
  const bool committed = phase == "committed";
  const SemanticVersion& floor = committed ? *version : *old_version;
  if (compare_versions(floor, candidate) > 0) return Word{kClientFloorNewer};
  const bool matches = *installed == *old_version || (committed && *installed == *version);
  if (!matches) return Word{kClientFloorPresent};
  return Word{};
}

base::Result<bool, MigrationError> client_floor_blocks_upgrade(const SemanticVersion& candidate) {
  auto word = assess_client_floor_for_upgrade(candidate);
  if (!word) return fail(word.error());
  if (!*word) return false;
  migration::set_current_failure_detail(std::string(**word));
  return true;
}

}  // namespace quorvan::quorvan_enrollment
