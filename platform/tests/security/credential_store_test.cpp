#include "platform/security/credential_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/files/machine_root.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

namespace fs = std::filesystem;

std::string whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CredentialStore, AbsentWrittenReadReplacedAndDeleted) {
  test::TemporaryMachine machine;
  auto missing = read_generic_credential("quorvan-refresh", "default");
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(delete_generic_credential("quorvan-refresh", "default"));

  ASSERT_TRUE(write_generic_credential("quorvan-refresh", "default", "secret-token-1"));
  ASSERT_TRUE(write_generic_credential("quorvan-refresh", "default", "secret-token-2"));
  ASSERT_TRUE(write_generic_credential("quorvan-device", "default", "other"));
  auto read = read_generic_credential("quorvan-refresh", "default");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "secret-token-2");
  auto other_user = read_generic_credential("quorvan-refresh", "someone");
  ASSERT_TRUE(other_user);
  EXPECT_FALSE(*other_user);

  // Every entry is private and sealed: no secret byte anywhere under the root.
  std::size_t entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(machine.root())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(whole(e.path()).find("secret-token"), std::string::npos) << e.path();
    if (e.path().extension() == ".cred") {
      ++entries;
      struct stat st {};
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  EXPECT_EQ(entries, 2u);

  ASSERT_TRUE(delete_generic_credential("quorvan-refresh", "default"));
  auto gone = read_generic_credential("quorvan-refresh", "default");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

// An entry that cannot be opened is an error, never the absence of the entry.
TEST(CredentialStore, AnAlteredOrMovedEntryIsAnErrorNotAbsent) {
  test::TemporaryMachine machine;
  ASSERT_TRUE(write_generic_credential("a", "default", "one"));
  ASSERT_TRUE(write_generic_credential("b", "default", "two"));
  fs::path folder = *user_profile_dir() / "Credentials";
  // Entries are named by the hex of the target, a NUL and the user.
  const fs::path a_path = folder / "610064656661756c74.cred";
  const fs::path b_path = folder / "620064656661756c74.cred";
  ASSERT_TRUE(fs::exists(a_path) && fs::exists(b_path));
  fs::copy_file(b_path, a_path, fs::copy_options::overwrite_existing);
  auto moved = read_generic_credential("a", "default");
  ASSERT_FALSE(moved);
  std::ofstream(b_path, std::ios::binary | std::ios::trunc) << "garbage";
  EXPECT_FALSE(read_generic_credential("b", "default"));
}

}  // namespace
}  // namespace quorvan::platform
