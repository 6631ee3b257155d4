// The record of the client side an install leaves: built once from the files as the install
// placed them, written once into the store, and proved again through the files it holds.

#include "quorvan_migration/operations/client_migration.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "platform/security/crypto.hpp"
#include "platform/files/machine_root.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "support/sample_records.hpp"
#include "support/temp_store_dir.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;
using Variant = MigrationError::Variant;
using testing::id16;

// In the order of the file names used in SetUp and build. The second is empty, so a file of zero
// bytes has to be accepted as well.
const std::array<std::string, 4> kConfiguration = {"data zero", "", "selector zero",
                                                   "selector one"};
constexpr std::string_view kBoundary = R"({"schema":1})";
constexpr std::string_view kVersion = "1.4.0";

// Lays out a machine root with a bootstrapped store, the four configuration files and the two
// update files, all agreeing with the constants above, so that a test changes just the one thing
// it is about.
class ClientMigration : public testing::TempStoreDir {
 protected:
  void SetUp() override {
    TempStoreDir::SetUp();
    ::setenv(platform::kMachineRootVariable, root_.c_str(), 1);
    // Comes after the machine root variable is set, so that the store is made below root_, where
    // store_dir_ looks for its marker.
    auto store = bootstrap_install_store(id16(200), testing::genesis_record());
    ASSERT_TRUE(store.ok());
    store_.emplace(std::move(*store));
    store_dir_ = root_ / "ProgramData" / "Quorvan" / "Installer-Gen2";
    updates_ = root_ / "ProgramData" / "Quorvan" / "Updates";
    configuration_ = root_ / "ProgramData" / "Quorvan" / "Gen2" / "Configuration";
    for (const fs::path& folder : {updates_, configuration_}) {
      fs::create_directories(folder);
      // The folders and the files written by put are open to their owner alone, since build opens
      // them through ProtectedDirectory.
      fs::permissions(folder, fs::perms::owner_all);
    }
    const char* names[] = {"configuration-data-0", "configuration-data-1",
                           "configuration-selector-0", "configuration-selector-1"};
    for (std::size_t i = 0; i < 4; ++i) put(configuration_ / names[i], kConfiguration[i]);
    put(updates_ / "gen2-client-version", std::string(kVersion));
    put(updates_ / "gen2-boundary.json", std::string(kBoundary));
  }
  void TearDown() override {
    // The store is let go before the variable is unset and the base class tears its directory
    // down.
    store_.reset();
    ::unsetenv(platform::kMachineRootVariable);
    TempStoreDir::TearDown();
  }
  // Overwrites in place, so a path that is already open elsewhere shows the new bytes on its next
  // read.
  static void put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Appends one record that puts the journal straight into the phase, without the steps a real
  // install takes on the way. An ASSERT here ends this helper, not the test that called it.
  void advance_to(JournalPhase phase) {
    const Journal& tail = store_->slots().ledger.tail;
    auto next = next_journal_record(tail, phase);
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(
        append_store_journal(store_->slots(), tail.sequence, *encode_journal_entry(*next)).ok());
  }
  // Opens new handles on each call and passes them on, so the record it returns holds the files.
  // The names must stay in the order of kConfiguration, because contents and files are paired by
  // index.
  base::Result<ClientMigrationRecord, MigrationError> build() {
    auto folder = platform::ProtectedDirectory::open(configuration_);
    if (!folder.ok()) return base::fail(folder.error());
    RotationFiles rotation{std::move(folder.value()), {}};
    const char* names[] = {"configuration-data-0", "configuration-data-1",
                           "configuration-selector-0", "configuration-selector-1"};
    for (std::size_t i = 0; i < 4; ++i) {
      auto file = rotation.folder.open_file(names[i], false);
      if (!file.ok()) return base::fail(file.error());
      rotation.files[i] = std::move(file.value());
    }
    auto updates = platform::ProtectedDirectory::open(updates_);
    if (!updates.ok()) return base::fail(updates.error());
    // The contents, boundary and version are what the install is meant to have placed; the files
    // on disk are checked against them.
    return build_client_migration_record(*store_, std::move(rotation), std::move(updates.value()),
                                         kConfiguration, kBoundary, kVersion);
  }

  std::optional<ProtectedInstallStore> store_;
  fs::path store_dir_;
  fs::path updates_;
  fs::path configuration_;
};

TEST(InitialState, TheRecordIsOneCompactArrayOfItsTenElements) {
  InitialState state;
  state.installation[0] = 7;
  state.anchor = "ab";
  state.client_version = "1.4";
  const std::string text = encode_initial_state(state);
  // The record opens with the number 2 and the installation id, written as an array of byte
  // values.
  EXPECT_TRUE(text.starts_with("[2,[7,0,0,")) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  // Text fields taken from the state are written as byte arrays as well: "ab" becomes [97,98] and
  // "1.4" becomes [49,46,52].
  EXPECT_NE(text.find(",[97,98],"), std::string::npos) << text;
  EXPECT_NE(text.find(",[49,46,52],"), std::string::npos) << text;
  // The two closing elements are fixed strings that don't come from the state.
  EXPECT_TRUE(text.ends_with(
      R"(,"original_user_preferences_untouched","saved_games_require_user_validation_and_consent"])"))
      << text;
  EXPECT_EQ(encode_initial_state(state), text);
}

TEST_F(ClientMigration, TheRecordIsWrittenOnceAndRebuiltFromTheSameBytesLater) {
  advance_to(JournalPhase::migrate_preferences);
  auto record = build();
  ASSERT_TRUE(record.ok()) << record.error().debug();
  const std::string written = read(store_dir_ / std::string(kInitialStateMarker));
  EXPECT_EQ(written, record->initial_state);
  // The expected record is put together from the inputs alone, so the marker is compared with
  // something build didn't produce.
  InitialState expected;
  expected.installation = id16(200);
  expected.transaction = current_journal(*store_).transaction;
  auto anchor = derive_store_anchor(*store_);
  ASSERT_TRUE(anchor.ok());
  expected.anchor = anchor.value();
  expected.candidate = current_journal(*store_).candidate;
  // The configuration and the boundary go in as SHA-256 digests, the client version as its text.
  for (std::size_t i = 0; i < 4; ++i) expected.configuration[i] = platform::sha256(kConfiguration[i]);
  expected.boundary = platform::sha256(kBoundary);
  expected.client_version = std::string(kVersion);
  EXPECT_EQ(written, encode_initial_state(expected));
  EXPECT_TRUE(recheck_client_migration(*record, *store_).ok());

  // The next phase rebuilds it from what is on disk and finds the same marker.
  advance_to(JournalPhase::reconcile_policy);
  // Drops the first record together with the files it holds, so the second build depends on the
  // disk alone.
  record.value() = ClientMigrationRecord{};
  auto again = build();
  ASSERT_TRUE(again.ok()) << again.error().debug();
  EXPECT_EQ(again->initial_state, written);
}

// The marker is first written in migrate_preferences. With that phase passed and no marker there,
// reconcile_policy has to fail instead of making up for it.
TEST_F(ClientMigration, ALaterPhaseNeverWritesTheMarker) {
  advance_to(JournalPhase::migrate_preferences);
  advance_to(JournalPhase::reconcile_policy);
  auto record = build();
  ASSERT_FALSE(record.ok());
  EXPECT_FALSE(fs::exists(store_dir_ / std::string(kInitialStateMarker)));
}

TEST_F(ClientMigration, AnythingButThePayloadsClientSideIsRefused) {
  struct Case {
    const char* name;
    fs::path file;
    std::optional<std::string> content;  // none: removed
    MigrationError error;
  };
  // The two client-only update files are refused for being there at all, while changed bytes give
  // Binding. The oversized version is 65,537 bytes, one more than 64 KiB, and is refused as
  // Evidence and not as a mismatch.
  const std::vector<Case> cases = {
      {"a client-only update's state", updates_ / "state.json", "{}",
       MigrationError::plain(Variant::PendingOperation)},
      {"a client-only update's transaction", updates_ / "gen2-client-transaction.json", "{}",
       MigrationError::plain(Variant::PendingOperation)},
      {"another client version", updates_ / "gen2-client-version", "1.4.1",
       MigrationError::Binding},
      {"a version file over its limit", updates_ / "gen2-client-version",
       std::string(65'537, '1'), MigrationError::Evidence},
      {"no boundary file", updates_ / "gen2-boundary.json", std::nullopt,
       MigrationError::Persistence},
      {"a changed rotation file", configuration_ / "configuration-selector-1", "x",
       MigrationError::Binding},
  };
  // One store serves all the cases, which works because a refused build leaves no marker behind
  // for the next.
  advance_to(JournalPhase::migrate_preferences);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decides the clean-up: a file that was there gets its old bytes back, and one the case added
    // is removed.
    const bool existed = fs::exists(c.file);
    const std::string before = existed ? read(c.file) : std::string();
    if (c.content) {
      put(c.file, *c.content);
    } else {
      fs::remove(c.file);
    }
    auto record = build();
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error(), c.error) << record.error().debug();
    EXPECT_FALSE(fs::exists(store_dir_ / std::string(kInitialStateMarker)));
    if (existed) {
      put(c.file, before);
    } else {
      fs::remove(c.file);
    }
  }
  // With everything restored the build succeeds, which shows that each refusal came from its own
  // change.
  EXPECT_TRUE(build().ok());
}

TEST_F(ClientMigration, AJournalInAnotherPhaseIsRefusedBeforeAnyFileIsRead) {
  advance_to(JournalPhase::verify_pair);
  fs::remove(updates_ / "gen2-client-version");
  auto record = build();
  // Not the missing version file: the journal is looked at first.
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error(), MigrationError::Binding);
  EXPECT_FALSE(fs::exists(store_dir_ / std::string(kInitialStateMarker)));
}

TEST_F(ClientMigration, AFileChangedAfterTheBuildFailsTheNextRecheck) {
  advance_to(JournalPhase::migrate_preferences);
  auto record = build();
  ASSERT_TRUE(record.ok()) << record.error().debug();
  // Same length with one letter in another case, so comparing sizes wouldn't notice it.
  put(configuration_ / "configuration-data-0", "data zerO");
  auto changed = recheck_client_migration(*record, *store_);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), MigrationError::Binding);
  put(configuration_ / "configuration-data-0", kConfiguration[0]);
  // Restoring the bytes is enough, so the recheck goes by what the file holds now and a failed one
  // doesn't spoil the record.
  EXPECT_TRUE(recheck_client_migration(*record, *store_).ok());
  put(updates_ / "state.json", "{}");
  auto updating = recheck_client_migration(*record, *store_);
  ASSERT_FALSE(updating.ok());
  EXPECT_EQ(updating.error().variant(), Variant::PendingOperation);
  // Removed first, so that the altered marker is the only thing left to find.
  fs::remove(updates_ / "state.json");
  put(store_dir_ / std::string(kInitialStateMarker), "[2]");
  auto marker = recheck_client_migration(*record, *store_);
  ASSERT_FALSE(marker.ok());
  EXPECT_EQ(marker.error(), MigrationError::Binding);
}

}  // namespace
}  // namespace quorvan::migration
