// What a removal proves of the installation before it stops anything: the installed record read
// through its trusted digest, and the Boundary members held open with their recorded contents.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/record.hpp"
#include "platform/security/crypto.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "support/install_payload_fixture.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

namespace fs = std::filesystem;

class RemovalPreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    gen2_ = program_data_directory().value() / "Quorvan" / "Gen2";
    fs::create_directories(gen2_);
    ASSERT_TRUE(payload_.write(gen2_));
  }
  test::TemporaryMachine machine_;
  testing::InstallPayloadFixture payload_;
  fs::path gen2_;
};

TEST_F(RemovalPreparation, TheInstalledRecordIsReadOnlyUnderItsTrustedDigest) {
  auto record = read_installed_install_record(payload_.record_digest());
  ASSERT_TRUE(record.ok()) << record.error().display();
  EXPECT_EQ(record->release, payload_.release());
  EXPECT_EQ(record->directory.path(), gen2_);

  Digest32 other = payload_.record_digest();
  other[31] ^= 1;
  auto untrusted = read_installed_install_record(other);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error(), migration::MigrationError::Untrusted);

  fs::remove(gen2_ / kInstallRecordName);
  auto missing = read_installed_install_record(payload_.record_digest());
  ASSERT_FALSE(missing.ok());
}

TEST_F(RemovalPreparation, TheBoundaryMembersAreHeldWithTheirRecordedContents) {
  // The fixture writes the seven members the Boundary folder holds; the approved configuration
  // after them lives on as the configuration store, not as a file there.
  InstallRelease release = payload_.release();
  const fs::path boundary_path = gen2_boundary_dir().value();
  ASSERT_FALSE(fs::exists(boundary_path / release.members[7].name));
  auto boundary = platform::ProtectedDirectory::open(boundary_path);
  ASSERT_TRUE(boundary.ok());

  auto held = verify_and_hold_member_files(boundary.value(), release);
  ASSERT_TRUE(held.ok()) << held.error().display();
  ASSERT_EQ(held->size(), 7u);
  for (std::size_t m = 0; m < 7; ++m) EXPECT_EQ((*held)[m].member, &release.members[m]);

  // Same size, other bytes.
  std::string changed = payload_.content(3);
  changed[0] ^= 1;
  payload_.overwrite(3, changed);
  auto other_bytes = verify_and_hold_member_files(boundary.value(), release);
  ASSERT_FALSE(other_bytes.ok());
  EXPECT_EQ(other_bytes.error(), migration::MigrationError::Binding);

  InstallRelease short_release = release;
  short_release.members.resize(6);
  auto too_few = verify_and_hold_member_files(boundary.value(), short_release);
  ASSERT_FALSE(too_few.ok());
  EXPECT_EQ(too_few.error(), migration::MigrationError::Evidence);
}

}  // namespace
}  // namespace quorvan::migration
