#include "quorvan_migration/store/credential_selector.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/security/crypto.hpp"
#include "support/sample_records.hpp"
#include "support/temp_store_dir.hpp"
#include "testing/required.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;
using testing::digest;
using testing::id16;

class CredentialSelector : public testing::TempStoreDir {
 protected:
  CredentialRotationSet open_set() {
    auto dir = platform::ProtectedDirectory::open(root_);
    quorvan::testing::required(dir);
    auto set = CredentialRotationSet::open(std::move(*dir), true);
    quorvan::testing::required(set);
    return std::move(set).value();
  }
  const Id16 installation_ = id16(200);
};

TEST_F(CredentialSelector, RotationsAlternateSlotsAndStayReadable) {
  CredentialRotationSet set = open_set();
  auto empty = read_selected_credential(set, installation_);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), MigrationError::Evidence);

  auto first =
      rotate_selected_credential(set, std::nullopt, installation_, id16(1), digest(1), "blob-one");
  ASSERT_TRUE(first.ok()) << first.error().debug();
  EXPECT_EQ(first->slot, 0u);
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(first->record, platform::sha256(std::string_view("blob-one")));
  auto read = read_selected_credential(set, installation_);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->blob, "blob-one");
  EXPECT_EQ(read->selection, *first);

  auto same_request =
      rotate_selected_credential(set, *first, installation_, id16(1), digest(2), "blob-two");
  ASSERT_FALSE(same_request.ok());
  EXPECT_EQ(same_request.error(), MigrationError::Binding);
  EXPECT_EQ(read_selected_credential(set, installation_)->blob, "blob-one");

  auto second =
      rotate_selected_credential(set, *first, installation_, id16(2), digest(2), "blob-two");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->slot, 1u);
  EXPECT_EQ(second->sequence, 2u);
  EXPECT_EQ(read_selected_credential(set, installation_)->blob, "blob-two");

  auto stranger = read_selected_credential(set, id16(9));
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error(), MigrationError::Binding);
}

TEST_F(CredentialSelector, ARotationCutBetweenTheSelectorsIsCompletedByRepeatingIt) {
  CredentialRotationSet set = open_set();
  auto first =
      rotate_selected_credential(set, std::nullopt, installation_, id16(1), digest(1), "blob-one");
  ASSERT_TRUE(first.ok());
  // What the next rotation writes before its second selector.
  Selection next{
      1, installation_, 2, 1, id16(2), digest(2), platform::sha256(std::string_view("blob-two"))};
  ASSERT_TRUE(set.write(RotationFileKind::slot, 1, "blob-two").ok());
  ASSERT_TRUE(set.write(RotationFileKind::selector, 0, *encode_selection(next)).ok());
  auto torn = read_selected_credential(set, installation_);
  ASSERT_FALSE(torn.ok());
  EXPECT_EQ(torn.error(), MigrationError::Binding);

  auto completed =
      rotate_selected_credential(set, *first, installation_, id16(2), digest(2), "blob-two");
  ASSERT_TRUE(completed.ok()) << completed.error().debug();
  EXPECT_EQ(*completed, next);
  EXPECT_EQ(read_selected_credential(set, installation_)->blob, "blob-two");
}

TEST_F(CredentialSelector, LimitsAndTheSealedMark) {
  CredentialRotationSet set = open_set();
  EXPECT_TRUE(rotate_selected_credential(set, std::nullopt, installation_, id16(1), digest(1),
                                         std::string(kCredentialBlobLimit, 'b'))
                  .ok());
  auto oversize = rotate_selected_credential(set, std::nullopt, installation_, id16(3), digest(3),
                                             std::string(kCredentialBlobLimit + 1, 'b'));
  ASSERT_FALSE(oversize.ok());
  EXPECT_EQ(oversize.error(), MigrationError::Evidence);

  auto long_selector = parse_selection(std::string(kSelectionFileLimit + 1, ' '));
  ASSERT_FALSE(long_selector.ok());
  EXPECT_EQ(long_selector.error(), MigrationError::Evidence);
  Selection broken{1, installation_, 0, 0, id16(1), digest(1), digest(2)};
  auto not_formed = encode_selection(broken);
  ASSERT_FALSE(not_formed.ok());
  EXPECT_EQ(not_formed.error(), MigrationError::Binding);

  set.seal();
  auto sealed = set.write(RotationFileKind::slot, 1, "x");
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error(), MigrationError::Untrusted);
  auto bad_index = set.read(RotationFileKind::slot, 2);
  ASSERT_FALSE(bad_index.ok());
  EXPECT_EQ(bad_index.error(), MigrationError::Binding);
}

TEST_F(CredentialSelector, OnlyTheOwnerMayReadACredentialFile) {
  auto dir = platform::ProtectedDirectory::open(root_);
  ASSERT_TRUE(dir.ok());
  auto file = dir->create_file("identity0.dpapi");
  ASSERT_TRUE(file.ok());
  const fs::path path = root_ / "identity0.dpapi";
  const struct {
    fs::perms mode;
    bool permitted;
  } cases[] = {
      {fs::perms::owner_read | fs::perms::owner_write, true},
      {fs::perms::owner_read, true},
      {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, false},
      {fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read, false},
  };
  for (const auto& c : cases) {
    fs::permissions(path, c.mode);
    auto checked = verify_protected_file_readers(*dir, *file);
    EXPECT_EQ(checked.ok(), c.permitted) << static_cast<unsigned>(c.mode);
    if (!c.permitted && !checked.ok()) {
      EXPECT_EQ(checked.error(), MigrationError::Untrusted);
    }
  }
  // A file put in its place is not the file checked.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(path);
  std::ofstream(path) << "x";
  auto replaced = verify_protected_file_readers(*dir, *file);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), MigrationError::Binding);
}

}  // namespace
}  // namespace quorvan::migration
