// Superseding the updater's leftovers into the store folder under fresh names, never through a
// link and never without a store to take them; and the support code a refused removal leaves.

#include "quorvan_migration/store/protected_children.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>

#include "platform/files/file_disposition.hpp"
#include "platform/files/file_security.hpp"
#include "platform/files/file_share.hpp"
#include "testing/machine/fresh_machine.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;
using Variant = MigrationError::Variant;

const std::string kBackup = "Gen2-Client-Transaction-0123456789abcdef0123456789abcdef";
const std::string kUpperBackup = "Gen2-Client-Transaction-0123456789ABCDEF0123456789ABCDEF";

void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Read control and write owner and access list: what setting a descriptor takes.
constexpr std::uint32_t kDescriptorAccess = 0x20000 | 0x40000 | 0x80000;

void set_descriptor(const fs::path& path, const char* sddl) {
  auto descriptor = platform::object_security_from_sddl(sddl, 1);
  ASSERT_TRUE(descriptor.ok()) << sddl;
  auto handle = platform::open_object_no_follow(path, kDescriptorAccess, 7);
  ASSERT_TRUE(handle.ok()) << path;
  ASSERT_EQ(platform::set_file_security(*handle, *descriptor), 0u) << path;
}

class UpdaterClientState : public ::testing::Test {
 public:
  fs::path product() const { return machine_.root() / "ProgramData" / "Quorvan"; }
  fs::path updates() const { return product() / "Updates"; }
  fs::path store() const { return product() / "Installer-Gen2"; }
  // The folders as the product lays them down: ProgramData and the product folder described as
  // the machine keeps them, "Updates" and the store as the product makes them.
  void lay_out(bool with_store) {
    fs::create_directories(updates());
    ASSERT_TRUE(testing::describe_machine_folders(machine_.root()));
    ASSERT_TRUE(testing::describe_as_product(updates()));
    if (with_store) make_store();
  }
  void make_store() {
    fs::create_directories(store());
    ASSERT_TRUE(testing::describe_as_product(store()));
  }

 protected:
  test::TemporaryMachine machine_;
};

TEST_F(UpdaterClientState, BackupsStateAndReceiptMoveIntoTheStoreUnderFreshNames) {
  lay_out(true);
  fs::create_directories(updates() / kBackup);
  write(updates() / kBackup / "Quorvan.exe", "old client");
  fs::create_directories(updates() / kUpperBackup);
  write(updates() / "state.json", "state");
  write(updates() / "gen2-client-transaction.json", "receipt");
  write(store() / "superseded-client-state-0", "earlier");
  write(store() / "superseded-client-state-1", "earlier");

  ASSERT_TRUE(supersede_updater_client_state().ok());
  EXPECT_EQ(read(store() / "superseded-client-backup-0" / "Quorvan.exe"), "old client");
  EXPECT_EQ(read(store() / "superseded-client-state-2"), "state");
  EXPECT_EQ(read(store() / "superseded-client-state-0"), "earlier");
  EXPECT_EQ(read(store() / "superseded-client-receipt-0"), "receipt");
  EXPECT_FALSE(fs::exists(updates() / kBackup));
  EXPECT_FALSE(fs::exists(updates() / "state.json"));
  EXPECT_FALSE(fs::exists(updates() / "gen2-client-transaction.json"));
  // Upper-case digits do not name a client backup.
  EXPECT_TRUE(fs::is_directory(updates() / kUpperBackup));
}

TEST_F(UpdaterClientState, MissingPiecesAreNothingToMove) {
  EXPECT_TRUE(supersede_updater_client_state().ok());  // no Updates folder at all
  lay_out(true);
  write(updates() / "gen2-client-transaction.json", "receipt");
  ASSERT_TRUE(supersede_updater_client_state().ok());
  EXPECT_EQ(read(store() / "superseded-client-receipt-0"), "receipt");
}

TEST_F(UpdaterClientState, RefusalsLeaveEverythingInPlace) {
  // No store folder to move into.
  lay_out(false);
  write(updates() / "state.json", "state");
  auto no_store = supersede_updater_client_state();
  ASSERT_FALSE(no_store.ok());
  EXPECT_EQ(no_store.error(), MigrationError::Evidence);
  EXPECT_EQ(read(updates() / "state.json"), "state");

  // A link in the child's place is not followed, nor moved.
  make_store();
  fs::remove(updates() / "state.json");
  write(machine_.root() / "elsewhere", "not ours");
  fs::create_symlink(machine_.root() / "elsewhere", updates() / "state.json");
  auto link = supersede_updater_client_state();
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error(), MigrationError::Untrusted);
  EXPECT_TRUE(fs::is_symlink(updates() / "state.json"));
  EXPECT_TRUE(fs::is_empty(store()));
  fs::remove(updates() / "state.json");

  // Every name taken.
  write(updates() / "state.json", "state");
  for (int n = 0; n < 64; ++n)
    write(store() / ("superseded-client-state-" + std::to_string(n)), "");
  auto full = supersede_updater_client_state();
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), MigrationError::Evidence);
  EXPECT_EQ(read(updates() / "state.json"), "state");
}

TEST_F(UpdaterClientState, FoldersAndChildrenOutsideTheirPoliciesAreRefusedAndLeftInPlace) {
  const char* const kOthersMayWrite =
      "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x120116;;;BU)";
  const char* const kInherited = "O:BAG:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  const struct {
    const char* what;
    std::function<void(UpdaterClientState&)> spoil;
    Variant reason;
  } cases[] = {
      {"Updates others may write",
       [&](UpdaterClientState& t) { set_descriptor(t.updates(), kOthersMayWrite); },
       Variant::Untrusted},
      {"Updates with an access list its parent may change",
       [&](UpdaterClientState& t) { set_descriptor(t.updates(), kInherited); },
       Variant::Untrusted},
      {"product folder others may write",
       [&](UpdaterClientState& t) { set_descriptor(t.product(), kOthersMayWrite); },
       Variant::Untrusted},
      {"store others may write",
       [&](UpdaterClientState& t) { set_descriptor(t.store(), kOthersMayWrite); },
       Variant::Untrusted},
      {"state file owned by the users",
       [&](UpdaterClientState& t) {
         set_descriptor(t.updates() / "state.json", "O:BUG:BUD:P(A;;FA;;;BU)");
       },
       Variant::Untrusted},
      {"Updates a link to a folder elsewhere",
       [&](UpdaterClientState& t) {
         fs::rename(t.updates(), t.product() / "Elsewhere");
         fs::create_directory_symlink(t.product() / "Elsewhere", t.updates());
       },
       Variant::Untrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(product());
    lay_out(true);
    write(updates() / "state.json", "state");
    c.spoil(*this);
    auto refused = supersede_updater_client_state();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().variant(), c.reason);
    EXPECT_EQ(read(updates() / "state.json"), "state");
    EXPECT_TRUE(fs::is_empty(store()));
  }
}

TEST_F(UpdaterClientState, AStateFileHeldOpenWithoutDeleteSharingStaysInPlace) {
  lay_out(true);
  write(updates() / "state.json", "state");
  platform::FileHandle held(::open((updates() / "state.json").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_TRUE(platform::claim_file_share(held, 0x120089, platform::file_share::kRead).ok());
  auto refused = supersede_updater_client_state();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), Variant::PendingOperation);
  EXPECT_EQ(read(updates() / "state.json"), "state");
  held = platform::FileHandle();
  ASSERT_TRUE(supersede_updater_client_state().ok());
  EXPECT_EQ(read(store() / "superseded-client-state-0"), "state");
}

TEST_F(UpdaterClientState, MoreThanSixtyFourBackupsAreRefusedBeforeAnyMove) {
  lay_out(true);
  for (int n = 0; n < 65; ++n) {
    char digits[33];
    std::snprintf(digits, sizeof digits, "%032x", n);
    fs::create_directories(updates() / ("Gen2-Client-Transaction-" + std::string(digits)));
  }
  auto refused = supersede_updater_client_state();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Evidence);
  EXPECT_TRUE(fs::is_empty(store()));
}

TEST(DirectoryNames, AreListedWhileEveryNameIsTextAndTheListIsBounded) {
  test::TemporaryMachine machine;
  const fs::path folder = machine.root() / "listed";
  auto absent = list_directory_names(folder);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  fs::create_directories(folder);
  write(folder / "state.json", "");
  auto listed = list_directory_names(folder);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(**listed, std::vector<std::string>{"state.json"});
  write(folder / std::string("bad-\xff-name"), "");
  auto refused = list_directory_names(folder);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), MigrationError::Untrusted);
}

TEST(RemovalSupportCode, NamesTheRemovalsRecordedState) {
  auto retirement_at = [](RetirementStage stage) {
    Retirement r;
    r.stage = stage;
    return r;
  };
  const struct {
    std::string_view what;
    JournalOrigin origin;
    bool removal;
    bool drain;
    std::optional<RetirementStage> drain_stage;
    std::optional<RetirementStage> pre_driver_stage;
    std::string_view code;
  } cases[] = {
      {"no removal", JournalOrigin::fresh, false, false, {}, {}, "recovery_Evidence_before_intent"},
      {"intent only", JournalOrigin::fresh, true, false, {}, {}, "recovery_Evidence_intent"},
      {"drained", JournalOrigin::fresh, true, true, {}, {}, "recovery_Evidence_drained"},
      {"drain stage",
       JournalOrigin::fresh,
       true,
       true,
       RetirementStage::uninstall_pending,
       {},
       "recovery_Evidence_uninstall_pending"},
      {"drain stage over pre-driver", JournalOrigin::fresh, true, true,
       RetirementStage::await_driver_unload, RetirementStage::disable_pending,
       "recovery_Evidence_await_driver_unload"},
      {"pre-driver stage",
       JournalOrigin::fresh,
       true,
       false,
       {},
       RetirementStage::await_package_restart,
       "recovery_Evidence_await_package_restart"},
      {"fresh complete",
       JournalOrigin::fresh,
       true,
       true,
       RetirementStage::complete,
       {},
       "recovery_Evidence_removed"},
      {"earlier edition complete",
       JournalOrigin::normal_v1,
       true,
       true,
       RetirementStage::complete,
       {},
       "recovery_Evidence_complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Journal journal;
    journal.origin = c.origin;
    if (c.removal) {
      journal.removal.emplace();
      if (c.drain) {
        journal.removal->native_drain.emplace();
        if (c.drain_stage)
          journal.removal->native_drain->retirement = retirement_at(*c.drain_stage);
      }
      if (c.pre_driver_stage) {
        journal.removal->pre_driver_retirement.emplace();
        journal.removal->pre_driver_retirement->retirement = retirement_at(*c.pre_driver_stage);
      }
    }
    EXPECT_EQ(removal_support_code_of(journal), c.code);
  }
}

TEST(RemovalSupportCode, IsTheStoresFailureWithoutAStore) {
  test::TemporaryMachine machine;
  EXPECT_FALSE(removal_support_code().ok());
}

}  // namespace
}  // namespace quorvan::migration
