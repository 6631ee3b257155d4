#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/hex.hpp"
#include "client_core/settings/credentials.hpp"
#include "client_core/settings/device_identity.hpp"
#include "client_core/service/installation_authorization.hpp"
#include "support/shared_machine_root.hpp"

namespace quorvan::client_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The machine root's two system programs: the stand-in, or a script in its place.
class DeviceIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::shared_machine_root();
    auto programs = system_identity_programs();
    ASSERT_TRUE(programs);
    programs_ = *programs;
    for (const auto* p : {&programs_.machine_guid.program, &programs_.system_uuid.program}) {
      fs::create_directories(p->parent_path());
      fs::copy_file(QUORVAN_DEVICE_IDENTITY_STANDIN, *p, fs::copy_options::overwrite_existing);
    }
    fs::create_directories(root_ / "firmware");
  }
  // The machine root outlives the test, so both folders are removed; otherwise identifiers or
  // scripts set by one test would still answer in the next.
  void TearDown() override {
    fs::remove_all(root_ / "firmware");
    fs::remove_all(root_ / "Windows");
  }
  // Opening the stream truncates the file, so a second call for the same name replaces the earlier
  // identifier.
  void configure(const std::string& name, const std::string& value) {
    std::ofstream(root_ / "firmware" / name) << value << "\n";
  }
  void replace(const fs::path& program, const std::string& body) {
    fs::remove(program);
    std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(program, fs::perms::owner_all);
  }

  fs::path root_;
  DeviceIdentityPrograms programs_;
};

TEST(HardwareUuid, Normalisation) {
  // Braces, dashes, case and outer white space are dropped. Values of all F or all zero count as
  // no identifier, and so do 31 digits, 33 digits or a letter outside a to f.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "6f9619ff8b86d011b42d00c04fc964ff"},
      {" \t6f9619ff8b86d011b42d00c04fc964ff\r\n", "6f9619ff8b86d011b42d00c04fc964ff"},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", std::nullopt},
      {"00000000-0000-0000-0000-000000000000", std::nullopt},
      {"6f9619ff8b86d011b42d00c04fc964f", std::nullopt},
      {"6f9619ff8b86d011b42d00c04fc964fff", std::nullopt},
      {"6f9619ff8b86d011b42d00c04fc964fg", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_hardware_uuid(text), expected) << text;
}

TEST_F(DeviceIdentity, TheSameIdentifiersInAnyFormGiveTheSameIdentity) {
  configure("MachineGuid", "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  // All F is no usable identifier, so the first two identities rest on MachineGuid alone.
  configure("product_uuid", "ffffffff-ffff-ffff-ffff-ffffffffffff");
  auto lower = query_device_identity(programs_);
  ASSERT_TRUE(lower) << lower.error().message;
  EXPECT_EQ(lower->size(), 64u);
  configure("MachineGuid", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  auto braced = query_device_identity(programs_);
  ASSERT_TRUE(braced);
  EXPECT_EQ(*braced, *lower);
  configure("product_uuid", "4c4c4544-0042-3510-8052-b4c04f4e4b32");
  auto both = query_device_identity(programs_);
  ASSERT_TRUE(both);
  // A usable second identifier changes the result, so both values feed the identity when both are
  // present.
  EXPECT_NE(*both, *lower);
}

TEST_F(DeviceIdentity, ALineThatNamesMachineGuidInAnotherCaseGivesNone) {
  replace(programs_.machine_guid.program,
          "echo '    machineguid    REG_SZ    6f9619ff-8b86-d011-b42d-00c04fc964ff'");
  // The second program fails, so no other identifier can stand in for the one whose name is in the
  // wrong case.
  replace(programs_.system_uuid.program, "exit 1");
  auto identity = query_device_identity(programs_);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message, "Windows device identity is unavailable");
}

TEST_F(DeviceIdentity, AHangingQueryEndsTheWholeQueryWithoutTheSecond) {
  // With exec the shell becomes the sleep itself, so the process the query started is the one that
  // hangs, with no child of its own.
  replace(programs_.machine_guid.program, "exec sleep 600");
  // The second script creates this file as its first act, so its absence shows that the timeout
  // ended the query before that program ran.
  const fs::path marker = root_ / "firmware" / "second-ran";
  replace(programs_.system_uuid.program, "touch '" + marker.string() + "'; echo " +
                                             "4c4c4544-0042-3510-8052-b4c04f4e4b32");
  auto identity = query_device_identity(programs_, 300ms);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message, "device identity query timed out");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(DeviceIdentity, ProgramsRunFromTheSystemFolderByFullPath) {
  EXPECT_TRUE(programs_.machine_guid.program.is_absolute());
  EXPECT_EQ(programs_.machine_guid.program, root_ / "Windows" / "System32" / "reg.exe");
  EXPECT_EQ(programs_.system_uuid.program.filename(), "powershell.exe");
}

TEST(DeviceFingerprintCache, KeepsTheFirstSuccessAndRetriesAFailure) {
  DeviceFingerprintCache cache;
  // Counts calls of the failing query. Two failures run it twice; once "id" is stored, get returns
  // it without calling the query, so the count stays at 2.
  int runs = 0;
  auto failing = [&]() -> base::Result<std::string> {
    ++runs;
    return base::fail("device identity query timed out");
  };
  EXPECT_FALSE(cache.get(failing));
  EXPECT_FALSE(cache.get(failing));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(cache.get([]() -> base::Result<std::string> { return std::string("id"); }), "id");
  EXPECT_EQ(cache.get(failing), "id");
  EXPECT_EQ(runs, 2);
}

// Reads in binary mode so that the search sees the bytes as they are stored.
std::string whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DeviceKey, CreatedOnceStableAndNeverStoredInClear) {
  (void)test::shared_machine_root();
  // Deleting succeeds whether or not an earlier test left a key, and makes the next call create a
  // new one.
  ASSERT_TRUE(delete_credential(kDeviceKeyEntry));
  auto first = device_proof(std::nullopt);
  ASSERT_TRUE(first.install_key_hash);
  EXPECT_EQ(first.install_key_hash->size(), 64u);
  // The second call must find the stored key; a newly created one would change the hash.
  EXPECT_EQ(device_proof(std::nullopt), first);
  auto key = load_device_key();
  ASSERT_TRUE(key);
  // The search covers the key's base64 text in each regular file below the machine root.
  const std::string key_text = base::base64_encode(*key);
  for (const auto& e : fs::recursive_directory_iterator(test::shared_machine_root())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(whole(e.path()).find(key_text), std::string::npos) << e.path();
    }
  }
}

TEST(DeviceKey, ADamagedKeyLeavesTheHashAbsentAndTheEntryUnchanged) {
  (void)test::shared_machine_root();
  ASSERT_TRUE(write_credential(kDeviceKeyEntry, "not a key"));
  // A damaged entry is not treated as a missing one: no new key is created, and the proof just
  // lacks its hash.
  EXPECT_FALSE(device_proof(std::nullopt).install_key_hash);
  auto hash = installation_key_hash();
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().message, "this PC's installation key is unavailable");
  EXPECT_EQ(load_device_key().error().message, "stored device key is invalid");
  // Reading the entry again after all three calls shows that none of them overwrote it.
  EXPECT_EQ(read_credential(kDeviceKeyEntry)->value(), "not a key");
  // A key stored as 64 hexadecimal digits is read as well.
  ASSERT_TRUE(write_credential(kDeviceKeyEntry, std::string(64, 'A')));
  EXPECT_TRUE(installation_key_hash());
  // Removes the substitute key, so it does not remain in the shared root as this PC's key.
  ASSERT_TRUE(delete_credential(kDeviceKeyEntry));
}

// The installation authorization reads the key the client created, through the bound entry.
TEST(DeviceKey, TheDeviceKeyEntryGivesTheInstallationTheClientsKey) {
  (void)test::shared_machine_root();
  ASSERT_TRUE(delete_credential(kDeviceKeyEntry));
  auto entry = open_device_key_entry();
  ASSERT_TRUE(entry) << entry.error().message;
  EXPECT_EQ(entry->service(), "quorvan-device");
  EXPECT_EQ(entry->user(), "default");
  // This reader does not create a key. It reports the missing entry, and load_device_key below is
  // what creates it.
  auto missing = load_installation_device_key(read_device_key_entry);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "installation device key unavailable");
  auto key = load_device_key();
  ASSERT_TRUE(key);
  auto stored = entry->read();
  ASSERT_TRUE(stored && *stored);
  // 44 characters is the base64 length of 32 bytes: ten groups of 3 and a rest of 2 give 11 blocks
  // of 4.
  EXPECT_EQ(stored->value().size(), 44u);
  auto read = load_installation_device_key(read_device_key_entry);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(std::equal(read->begin(), read->end(), key->begin()));
  ASSERT_TRUE(delete_credential(kDeviceKeyEntry));
}

}  // namespace
}  // namespace quorvan::client_core
