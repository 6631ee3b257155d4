#include "quorvan_migration/store/install_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/security/caller_identity.hpp"
#include "platform/files/directory_acl_policy.hpp"
#include "platform/files/file_disposition.hpp"
#include "platform/files/file_security.hpp"
#include "platform/files/machine_root.hpp"
#include "quorvan_migration/store/journal_rules.hpp"
#include "support/sample_records.hpp"
#include "support/temp_store_dir.hpp"
#include "testing/required.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;
using Variant = MigrationError::Variant;
using testing::id16;

// Read control, and with it write owner and access list: what reading and setting a descriptor
// take.
constexpr std::uint32_t kReadControl = 0x20000;
constexpr std::uint32_t kDescriptorAccess = 0x20000 | 0x40000 | 0x80000;

class InstallStore : public testing::TempStoreDir {
 protected:
  void SetUp() override {
    TempStoreDir::SetUp();
    ::setenv(platform::kMachineRootVariable, root_.c_str(), 1);
    store_dir_ = root_ / "ProgramData" / "Quorvan" / "Installer-Gen2";
  }
  void TearDown() override {
    ::unsetenv(platform::kMachineRootVariable);
    TempStoreDir::TearDown();
  }
  ProtectedInstallStore bootstrap() {
    auto store = bootstrap_install_store(installation_, genesis_);
    quorvan::testing::required(store);
    return std::move(store).value();
  }
  void bootstrap_and_close() { (void)bootstrap(); }
  std::string read(const char* name) {
    std::ifstream in(store_dir_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void write(const char* name, const std::string& bytes) {
    std::ofstream(store_dir_ / name, std::ios::binary | std::ios::trunc) << bytes;
  }
  Anchor anchor_on_disk() {
    auto envelope = parse_anchor_envelope_json(read("installation.anchor"));
    EXPECT_TRUE(envelope.ok());
    return envelope.ok() ? envelope->value : Anchor{};
  }
  static void copy_descriptor(const fs::path& from, const fs::path& to) {
    auto source = platform::open_object_no_follow(from, kReadControl, 7);
    ASSERT_TRUE(source.ok()) << from;
    auto descriptor = platform::query_file_security(*source);
    ASSERT_TRUE(descriptor.ok()) << from;
    auto target = platform::open_object_no_follow(to, kDescriptorAccess, 7);
    ASSERT_TRUE(target.ok()) << to;
    ASSERT_EQ(platform::set_file_security(*target, *descriptor), 0u) << to;
  }
  void expect_open_refused(Variant variant, const char* what) {
    auto r = open_install_store();
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().variant(), variant) << what << ": " << r.error().debug();
  }

  fs::path store_dir_;
  const Id16 installation_ = id16(200);
  const Journal genesis_ = testing::genesis_record();
};

TEST_F(InstallStore, BootstrapCreatesTheTenFilesAndOpensAgain) {
  {
    ProtectedInstallStore store = bootstrap();
    EXPECT_EQ(store.installation(), installation_);
    EXPECT_EQ(store.slots().ledger.tail, genesis_);
    const char* names[] = {"installation.anchor", "storage.ready", "slot0.meta", "slot0.log",
                           "slot0.witness",       "slot1.meta",    "slot1.log",  "slot1.witness",
                           "selector0",           "selector1"};
    for (const char* name : names) EXPECT_TRUE(fs::exists(store_dir_ / name)) << name;
    auto next = next_journal_record(genesis_, JournalPhase::install_driver);
    ASSERT_TRUE(next.ok());
    auto body = encode_journal_entry(*next);
    ASSERT_TRUE(body.ok());
    ASSERT_TRUE(append_store_journal(store.slots(), 1, *body).ok());

    // Held without sharing: no second open while this one lives, refused as the sharing
    // violation it is.
    auto second = open_install_store();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), MigrationError::native("CreateFileW.share", 32));
  }
  auto store = open_install_store();
  ASSERT_TRUE(store.ok()) << store.error().debug();
  EXPECT_EQ(store->slots().ledger.tail.sequence, 2u);
  auto ready = read_ready_marker(read("storage.ready"));
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(ready->anchor, install_anchor_digest(anchor_on_disk()));
}

TEST_F(InstallStore, MissingPiecesAreRefusedByWhatIsMissing) {
  expect_open_refused(Variant::Persistence, "no directory");
  ASSERT_TRUE(open_or_create_store_directory().ok());
  fs::permissions(root_ / "ProgramData", fs::perms::owner_all);
  expect_open_refused(Variant::Persistence, "no anchor");
  auto read_only = open_install_store_anchor_read_only();
  ASSERT_FALSE(read_only.ok());
  EXPECT_EQ(read_only.error(), MigrationError::Evidence);

  bootstrap_and_close();
  fs::remove(store_dir_ / "storage.ready");
  expect_open_refused(Variant::Binding, "no ready marker");
  bootstrap_and_close();  // the bootstrap's opening completes the store
  EXPECT_TRUE(open_install_store().ok());
  EXPECT_TRUE(open_install_store_anchor_read_only().ok());
}

TEST_F(InstallStore, AnchorAndReadyCellsAreChecked) {
  bootstrap_and_close();
  const std::string anchor_cell = read("installation.anchor");
  const std::string ready_cell = read("storage.ready");
  const Anchor anchor = anchor_on_disk();

  Digest32 wrong = install_anchor_digest(anchor);
  wrong[5] ^= 1;
  write("installation.anchor", write_record(Envelope<Anchor>{anchor, wrong}));
  expect_open_refused(Variant::Journal, "anchor digest");

  Anchor other = anchor;
  other.installation = id16(201);
  write("installation.anchor", *encode_anchor_cell(other));
  expect_open_refused(Variant::Binding, "ready marker of another anchor");

  Anchor moved = anchor;
  moved.file.file[0] ^= 1;
  write("installation.anchor", *encode_anchor_cell(moved));
  expect_open_refused(Variant::Binding, "another file");

  write("installation.anchor", anchor_cell);
  write("storage.ready", "");
  expect_open_refused(Variant::Journal, "empty ready marker");
  write("storage.ready", ready_cell);
  EXPECT_TRUE(open_install_store().ok());

  // The same bytes and descriptors in a recreated store directory name another root.
  const fs::path copy = root_ / "copy";
  fs::copy(store_dir_, copy);
  copy_descriptor(store_dir_, copy);
  for (const auto& entry : fs::directory_iterator(store_dir_)) {
    copy_descriptor(entry.path(), copy / entry.path().filename());
  }
  fs::remove_all(store_dir_);
  fs::rename(copy, store_dir_);
  expect_open_refused(Variant::Binding, "another root");
}

// The store's folders are made readable by the services and writable by SYSTEM and the
// administrators only, and an existing store folder that anyone else may change is refused by
// both openings.
TEST_F(InstallStore, TheStoreFolderIsMadeAndJudgedUnderItsPolicies) {
  ASSERT_TRUE(open_or_create_store_directory().ok());
  auto policy = platform::new_configuration_directory_policy(false);
  ASSERT_TRUE(policy.ok());
  for (const fs::path& folder : {store_dir_.parent_path(), store_dir_}) {
    auto handle = platform::open_object_no_follow(folder, kReadControl, 7);
    ASSERT_TRUE(handle.ok()) << folder;
    auto descriptor = platform::query_file_security(*handle);
    ASSERT_TRUE(descriptor.ok()) << folder;
    EXPECT_EQ(*descriptor, policy->descriptor) << folder;
  }
  EXPECT_TRUE(open_protected_store_directory().ok());
  const struct {
    const char* sddl;
    const char* what;
  } refused[] = {
      {"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x120116;;;BU)", "users may write"},
      {"O:BUG:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", "owned by the users"},
      {"O:BAG:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", "an access list its parent may change"},
  };
  for (const auto& c : refused) {
    auto descriptor = platform::object_security_from_sddl(c.sddl, 1);
    ASSERT_TRUE(descriptor.ok()) << c.what;
    auto handle = platform::open_object_no_follow(store_dir_, kDescriptorAccess, 7);
    ASSERT_TRUE(handle.ok()) << c.what;
    ASSERT_EQ(platform::set_file_security(*handle, *descriptor), 0u) << c.what;
    auto opened = open_protected_store_directory();
    ASSERT_FALSE(opened.ok()) << c.what;
    EXPECT_EQ(opened.error().variant(), Variant::Untrusted) << c.what;
    auto reopened = open_or_create_store_directory();
    ASSERT_FALSE(reopened.ok()) << c.what;
    EXPECT_EQ(reopened.error().variant(), Variant::Untrusted) << c.what;
  }
}

// On a ProgramData where every account may create folders, an ordinary account makes the
// product's and the store's folders first and gives them the store's own descriptor, or one
// naming the system as their owner: neither opener takes them for the store, whether run as that
// account or by the superuser, since the folders are that account's whatever their text says.
TEST_F(InstallStore, AnOrdinaryAccountsFoldersAreNoStoreWhateverTheirDescriptor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  constexpr uid_t kAccount = 65534;
  auto genuine = platform::new_configuration_directory_policy(false);
  ASSERT_TRUE(genuine.ok());
  const std::string copied = platform::object_security_to_sddl(genuine->descriptor);
  const fs::path data = root_ / "ProgramData";
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  for (const std::string& sddl :
       {copied, std::string("O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")}) {
    fs::remove_all(data);
    ASSERT_TRUE(fs::create_directory(data));
    fs::permissions(data, fs::perms::all | fs::perms::sticky_bit);
    {
      auto users_may_create = platform::object_security_from_sddl(
          "O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x100116;;;BU)", 1);
      ASSERT_TRUE(users_may_create.ok());
      auto handle = platform::open_object_no_follow(data, kDescriptorAccess, 7);
      ASSERT_TRUE(handle.ok());
      ASSERT_EQ(platform::set_file_security(*handle, *users_may_create), 0u);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(kAccount) != 0 || ::setuid(kAccount) != 0) ::_exit(2);
      auto forged = platform::object_security_from_sddl(sddl, 1);
      if (!forged.ok()) ::_exit(3);
      for (const fs::path& folder : {store_dir_.parent_path(), store_dir_}) {
        if (!fs::create_directory(folder)) ::_exit(4);
        auto handle = platform::open_object_no_follow(folder, kDescriptorAccess, 7);
        if (!handle.ok() || platform::set_file_security(*handle, *forged) != 0) ::_exit(5);
      }
      const bool refused = !open_protected_store_directory().ok() &&
                           !open_or_create_store_directory().ok();
      ::_exit(refused ? 0 : 6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << sddl;
    ASSERT_EQ(fs::status(store_dir_).type(), fs::file_type::directory) << sddl;
    auto opened = open_protected_store_directory();
    ASSERT_FALSE(opened.ok()) << sddl;
    EXPECT_EQ(opened.error().variant(), Variant::Untrusted) << sddl;
    auto reopened = open_or_create_store_directory();
    ASSERT_FALSE(reopened.ok()) << sddl;
    EXPECT_EQ(reopened.error().variant(), Variant::Untrusted) << sddl;
  }
}

TEST_F(InstallStore, HardLinkedStoreFilesAreRefused) {
  bootstrap_and_close();
  fs::remove(store_dir_ / "slot1.log");
  fs::create_hard_link(store_dir_ / "slot0.log", store_dir_ / "slot1.log");
  expect_open_refused(Variant::Untrusted, "hard link");
}

TEST_F(InstallStore, CheckpointIsStableAndFollowsTheAnchor) {
  ProtectedInstallStore store = bootstrap();
  auto first = load_store_checkpoint(store);
  auto second = load_store_checkpoint(store);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->installation, installation_);
  EXPECT_EQ(first->anchor, install_anchor_digest(anchor_on_disk()));

  auto text = derive_store_anchor(store);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->starts_with("[1,[200,201,")) << *text;
  EXPECT_EQ(text->find(' '), std::string::npos);
  EXPECT_EQ(*text, encode_install_anchor(anchor_on_disk()));

  {
    auto use = store.cell().take_guard();
    ASSERT_TRUE(use.ok());
    auto busy = load_store_checkpoint(store);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error(), MigrationError::Persistence);
    EXPECT_FALSE(store.cell().guard_free());
  }

  // A valid anchor of another installation written into the same file is not this store's.
  Anchor other = anchor_on_disk();
  other.installation = id16(9);
  ASSERT_TRUE(rewrite_file_exact(store.anchor_file(), *encode_anchor_cell(other)).ok());
  auto replaced = load_store_checkpoint(store);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), MigrationError::Binding);
  EXPECT_TRUE(store.cell().guard_free());
}

TEST_F(InstallStore, AnUpgradeJournalHasNoInstallAnchorText) {
  Journal upgrade = genesis_;
  upgrade.origin = JournalOrigin::normal_v1;
  upgrade.backup = testing::digest(70);
  auto store = bootstrap_install_store(installation_, upgrade);
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE(load_store_checkpoint(*store).ok());
  auto text = derive_store_anchor(*store);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), MigrationError::Binding);
}

}  // namespace
}  // namespace quorvan::migration
