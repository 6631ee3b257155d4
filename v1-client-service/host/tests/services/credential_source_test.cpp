/*
 * Drives the credential-store identity source against a temporary machine root. The folder probe
 * is read before and after the folder is made, and a load with no install store laid out has to
 * fail with the same error as opening the store directory itself.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files/machine_root.hpp"
#include "protected_inputs.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::v1_client_service {
namespace {

TEST(CredentialStoreSource, ProbesTheCredentialsFolder) {
  test::TemporaryMachine root;
  auto gen2 = *platform::program_data_dir() / "Quorvan" / "Gen2";
  ASSERT_TRUE(platform::ProtectedDirectory::open_creating(gen2));
  auto source = IssuedIdentitySource::credential_store();
  EXPECT_FALSE(source.unavailable.has_value());
  auto absent = source.probe_folder();
  // An absent folder is a successful probe that answers false, not an error, so the result and its
  // value are checked apart.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  ASSERT_TRUE(platform::ProtectedDirectory::open_creating(gen2 / "Credentials"));
  auto present = source.probe_folder();
  ASSERT_TRUE(present);
  EXPECT_TRUE(*present);
}

TEST(CredentialStoreSource, LoadingNeedsTheInstallStore) {
  test::TemporaryMachine root;
  auto loaded = IssuedIdentitySource::credential_store().load("ca", 1'000);
  ASSERT_FALSE(loaded);
  auto store = migration::open_protected_store_directory();
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(loaded.error(), store.error());
}

}  // namespace
}  // namespace quorvan::v1_client_service
