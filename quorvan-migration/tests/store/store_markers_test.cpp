/*
 * Checks the small marker files kept beside the journal in an install store, and the re-check of
 * an open store's access rights. Each test starts from a store bootstrapped under a temporary
 * machine root and, where needed, moves its journal on to the phase a marker belongs to. `put`
 * plants files behind the store's back and `read` looks at them by path, while the functions under
 * test go through the open store. The marker errors tell absent or busy (Persistence) from
 * different bytes (Binding).
 */
#include "quorvan_migration/store/store_markers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "platform/files/directory_acl_policy.hpp"
#include "platform/files/file_security.hpp"
#include "platform/files/machine_root.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "support/sample_records.hpp"
#include "support/temp_store_dir.hpp"
#include "testing/machine/fresh_machine.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;
using Variant = MigrationError::Variant;
using testing::id16;

class StoreMarkers : public testing::TempStoreDir {
 protected:
  // The bootstrap is given no path: it finds its place through the environment variable, which
  // must be set first and needs the root that the base SetUp prepares.
  void SetUp() override {
    TempStoreDir::SetUp();
    ::setenv(platform::kMachineRootVariable, root_.c_str(), 1);
    dir_ = root_ / "ProgramData" / "Quorvan" / "Installer-Gen2";
    auto store = bootstrap_install_store(id16(200), testing::genesis_record());
    ASSERT_TRUE(store.ok());
    store_.emplace(std::move(*store));
  }
  // Undone in reverse order, so the store lets go of its files before the variable is cleared and
  // the base class tears down.
  void TearDown() override {
    store_.reset();
    ::unsetenv(platform::kMachineRootVariable);
    TempStoreDir::TearDown();
  }
  std::string read(std::string_view name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The stream is a temporary, closed at the end of its statement, so the bytes are in the file
  // before the permissions and the descriptor are set. An existing file is cut and rewritten in
  // place.
  void put(std::string_view name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(dir_ / name, fs::perms::owner_read | fs::perms::owner_write);
    // Described as the store's own writers make its files.
    ASSERT_TRUE(quorvan::testing::describe_as_product(dir_ / name)) << name;
  }
  // Builds the successor from the current tail and passes the tail's sequence as the position to
  // append after, so phases must be requested in journal order.
  void advance_to(JournalPhase phase) {
    const Journal& tail = store_->slots().ledger.tail;
    auto next = next_journal_record(tail, phase);
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(
        append_store_journal(store_->slots(), tail.sequence, *encode_journal_entry(*next)).ok());
  }
  std::string binding() {
    const Journal& j = store_->slots().ledger.tail;
    return encode_marker_binding(id16(200), j.transaction, j.candidate);
  }
  fs::path dir_;
  std::optional<ProtectedInstallStore> store_;
};

TEST_F(StoreMarkers, TheBindingRecordIsCompactDecimalBytes) {
  const std::string text = binding();
  // id16(200) counts up from 200, so its bytes appear in decimal as 200, 201, 202 and so on. It is
  // the installation id given at bootstrap.
  EXPECT_TRUE(text.starts_with("[1,[200,201,202,")) << text;
  EXPECT_EQ(text.find(' '), std::string::npos);
  ASSERT_TRUE(record_verifier_intent(*store_).ok());
  EXPECT_EQ(read(kVerifierIntentMarker), text);
  ASSERT_TRUE(record_verifier_intent(*store_).ok());  // the same bytes again change nothing
  EXPECT_EQ(read(kVerifierIntentMarker), text);
}

TEST_F(StoreMarkers, TheExactFileRuleCompletesAPrefixAndRefusesAnythingElse) {
  const platform::ProtectedDirectory& dir = store_->cell().directory();
  put("probe", "abc");
  // The file holds abc, the first part of abcdef, so it is taken as an unfinished write and
  // completed.
  ASSERT_TRUE(write_exact_file_at(dir, "probe", "abcdef").ok());
  EXPECT_EQ(read("probe"), "abcdef");
  // The wanted text is now shorter than the file, and the file is not cut back to fit. The next
  // attempt has the right length but differs at the third byte. Both leave the contents as they
  // were.
  auto longer = write_exact_file_at(dir, "probe", "abc");
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error(), MigrationError::Binding);
  auto different = write_exact_file_at(dir, "probe", "abXdef");
  ASSERT_FALSE(different.ok());
  EXPECT_EQ(different.error(), MigrationError::Binding);
  EXPECT_EQ(read("probe"), "abcdef");
}

TEST_F(StoreMarkers, TheInitialStateIsWrittenOnlyInItsPhase) {
  auto early = write_initial_state_marker(*store_, store_->slots().ledger.tail, "state");
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), MigrationError::Persistence);  // not written outside its phase: absent
  advance_to(JournalPhase::migrate_preferences);
  auto held = write_initial_state_marker(*store_, store_->slots().ledger.tail, "state");
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(verify_store_file_content(*store_, *held, "state").ok());
  advance_to(JournalPhase::reconcile_policy);
  // A phase later the marker already exists with these bytes, so the call succeeds. With other
  // bytes it is refused, so the first value stands.
  EXPECT_TRUE(write_initial_state_marker(*store_, store_->slots().ledger.tail, "state").ok());
  auto other = write_initial_state_marker(*store_, store_->slots().ledger.tail, "other");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), MigrationError::Binding);
  // `held` was obtained when the file said state, so the check must look at the bytes again and
  // not rely on that earlier result.
  put(kInitialStateMarker, "changed");
  auto changed = verify_store_file_content(*store_, *held, "state");
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(), MigrationError::Binding);
}

TEST_F(StoreMarkers, NamedMarkersCompareByteForByte) {
  auto missing = verify_public_resume_binding(*store_, "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), MigrationError::Persistence);
  put(kResumeBindingMarker, "[1,2]");
  EXPECT_TRUE(verify_public_resume_binding(*store_, "[1,2]").ok());
  auto longer = verify_public_resume_binding(*store_, "[1,2]\n");
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error(), MigrationError::Binding);
  // A size refusal is told apart from a mismatch: 4097 bytes give Evidence, although the contents
  // also differ from the expected a, which alone would give Binding.
  put(kBootOriginMarker, std::string(4097, 'a'));
  auto oversize = verify_public_boot_origin(*store_, "a");
  ASSERT_FALSE(oversize.ok());
  EXPECT_EQ(oversize.error(), MigrationError::Evidence);
  {
    auto use = store_->cell().take_guard();
    ASSERT_TRUE(use.ok());
    auto busy = verify_public_resume_binding(*store_, "[1,2]");
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error(), MigrationError::Persistence);
  }
}

TEST_F(StoreMarkers, DriverMarkersTellBegunAbsentAndForeign) {
  auto none = probe_public_driver_markers(*store_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  // An outcome with no intent beside it counts neither as absent nor as begun.
  put(kDriverOutcomeMarker, "[1,");
  auto stray = probe_public_driver_markers(*store_);
  ASSERT_FALSE(stray.ok());
  EXPECT_EQ(stray.error().variant(), Variant::PendingOperation);
  fs::remove(dir_ / kDriverOutcomeMarker);
  put(kDriverIntentMarker, binding());
  auto begun = probe_public_driver_markers(*store_);
  ASSERT_TRUE(begun.ok());
  EXPECT_TRUE(*begun);
  // A well-formed binding, but for installation id 9 where this store has 200, so it does not
  // count as this store's own begun work.
  put(kDriverIntentMarker, encode_marker_binding(id16(9), id16(1), testing::digest(3)));
  auto foreign = probe_public_driver_markers(*store_);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().variant(), Variant::PendingOperation);
}

// A store as its bootstrap creates it passes the re-check of its held handles; each held object
// whose access list stops granting the recovery service its rights, or lets another principal
// write a slot file, is refused, and passes again once mended; a store in use is refused.
TEST_F(StoreMarkers, TheOpenStoresHeldHandlesAreRecheckedForTheRecoveryServicesAccess) {
  auto passed = recheck_open_store(*store_);
  ASSERT_TRUE(passed.ok()) << passed.error().debug();

  auto folder = platform::new_configuration_directory_policy(false);
  ASSERT_TRUE(folder.ok());
  auto record = platform::recovery_service_directory_acl_policy(*folder);
  ASSERT_TRUE(record.ok());
  auto slot = platform::derive_recovery_writable_file_policy(*folder);
  ASSERT_TRUE(slot.ok());
  auto system = platform::new_system_directory_acl_policy();
  ASSERT_TRUE(system.ok());
  const std::string slot_text = platform::object_security_to_sddl(slot->descriptor);
  // Starts from the descriptor a slot file should have and adds one entry, so the extra grant to
  // users is the one thing wrong.
  auto users_write = platform::sddl_to_security_descriptor(slot_text + "(A;;0x2;;;BU)");
  ASSERT_TRUE(users_write.ok());
  struct Case {
    const char* file;
    const platform::ObjectSecurity* descriptor;
  };
  // The cases point into the policy results above, which therefore have to outlive the loop.
  // Rights that are too wide fail like those that are too narrow: storage.ready is given the
  // writable slot descriptor, and slot0.meta the read-only one.
  const Case cases[] = {
      {".", &system->descriptor},                    // not listable by the service
      {"installation.anchor", &system->descriptor},  // not readable by it
      {"storage.ready", &slot->descriptor},          // writable by it
      {"slot0.meta", &record->descriptor},           // readable, not writable
      {"selector1", &system->descriptor},
      {"slot1.log", &*users_write},                  // writable by users too
  };
  for (const Case& c : cases) {
    platform::FileHandle file(::open((dir_ / c.file).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid()) << c.file;
    auto before = platform::query_file_security(file);
    ASSERT_TRUE(before.ok()) << c.file;
    ASSERT_EQ(platform::set_file_security(file, *c.descriptor), 0u) << c.file;
    // Access rights belong to the file and not to one handle, so the change made through `file` is
    // visible through the handle the store already holds.
    auto refused = recheck_open_store(*store_);
    ASSERT_FALSE(refused.ok()) << c.file;
    EXPECT_EQ(refused.error(), MigrationError::Untrusted) << c.file << " " << refused.error().debug();
    // Put back before the next case, so that each refusal has a single cause.
    ASSERT_EQ(platform::set_file_security(file, *before), 0u) << c.file;
    EXPECT_TRUE(recheck_open_store(*store_).ok()) << c.file;
  }

  auto in_use = store_->cell().take_guard();
  ASSERT_TRUE(in_use.ok());
  auto busy = recheck_open_store(*store_);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), MigrationError::Persistence);
}

}  // namespace
}  // namespace quorvan::migration
