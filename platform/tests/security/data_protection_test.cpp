#include "platform/security/data_protection.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "testing/processes/process_threads.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::platform {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

fs::path key_dir(const fs::path& root, uid_t uid) {
  return root / "Users" / std::to_string(uid) / "AppData" / "Roaming" / "Microsoft" / "Protect";
}

// Runs `body` as the other account in a forked child; its exit status (0 when body held).
int as_other_account(const std::function<bool()>& body) {
  // The child runs ordinary code: sound only while this process has no other threads.
  if (testing::thread_count() != 1u) return 100;
  const pid_t child = ::fork();
  if (child < 0) return 101;
  if (child == 0) {
    if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) {
      ::_exit(2);
    }
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 102;
}

class UserDataProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    // The other account can reach the root, and has a profile of its own, as a user account does.
    fs::permissions(machine_.root(), fs::perms::owner_all | fs::perms::group_exec |
                                         fs::perms::others_exec);
    profile_ = machine_.root() / "Users" / std::to_string(kOther);
    fs::create_directories(profile_);
    fs::permissions(machine_.root() / "Users", fs::perms::owner_all | fs::perms::group_read |
                                                   fs::perms::group_exec |
                                                   fs::perms::others_read |
                                                   fs::perms::others_exec);
    ASSERT_EQ(::chown(profile_.c_str(), kOther, kOther), 0);
  }

  test::TemporaryMachine machine_;
  fs::path profile_;
};

TEST_F(UserDataProtection, EachAccountMakesAKeyOfItsOwnThatNoOtherAccountReadsOrOpens) {
  const auto secret = bytes("root's refresh token");
  const auto entropy = bytes("entry");
  auto sealed = protect_user_data(secret, entropy);
  ASSERT_TRUE(sealed) << sealed.error().message;
  const fs::path root_key = key_dir(machine_.root(), 0) / "user.key";
  struct stat st {};
  ASSERT_EQ(::stat(root_key.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::vector<std::uint8_t> root_sealed = *sealed;
  const fs::path other_key = key_dir(machine_.root(), kOther) / "user.key";
  EXPECT_EQ(as_other_account([&] {
              // Its own key is made and works for it...
              auto own = protect_user_data(bytes("player's token"), entropy);
              if (!own) return false;
              auto back = unprotect_user_data(*own, entropy);
              if (!back || *back != bytes("player's token")) return false;
              // ...while root's key file cannot be opened and root's sealed bytes do not open.
              if (::open(root_key.c_str(), O_RDONLY) >= 0) return false;
              auto stolen = unprotect_user_data(root_sealed, entropy);
              return !stolen && stolen.error().message == "authenticated decryption";
            }),
            0);
  ASSERT_EQ(::stat(other_key.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto reopened = unprotect_user_data(root_sealed, entropy);
  ASSERT_TRUE(reopened) << reopened.error().message;
  EXPECT_EQ(*reopened, secret);
}

// A key the account did not make itself, or a profile another account can write in, is refused.
TEST_F(UserDataProtection, AKeyOrFolderNotTheAccountsOwnIsRefused) {
  const fs::path dir = key_dir(machine_.root(), kOther);
  struct Case {
    const char* what;
    std::function<void()> lay;
  };
  const Case cases[] = {
      {"a key planted by another account",
       [&] {
         fs::create_directories(dir);
         for (fs::path p = dir; p != profile_; p = p.parent_path()) {
           ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
         }
         std::ofstream(dir / "user.key") << std::string(32, 'k');
         ::chmod((dir / "user.key").c_str(), 0644);
         ASSERT_EQ(::chown((dir / "user.key").c_str(), kOther + 1, kOther + 1), 0);
       }},
      {"a profile owned by another account",
       [&] { ASSERT_EQ(::chown(profile_.c_str(), kOther + 1, kOther + 1), 0); }},
      {"a profile every account may write in", [&] { ::chmod(profile_.c_str(), 0777); }},
      {"a key folder that is a link to another account's",
       [&] {
         fs::create_directories(dir.parent_path());
         for (fs::path p = dir.parent_path(); p != profile_; p = p.parent_path()) {
           ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
         }
         fs::create_directories(machine_.root() / "elsewhere");
         ASSERT_EQ(::chown((machine_.root() / "elsewhere").c_str(), kOther, kOther), 0);
         fs::create_directory_symlink(machine_.root() / "elsewhere", dir);
         ASSERT_EQ(::lchown(dir.c_str(), kOther, kOther), 0);
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(profile_ / "AppData");
    fs::remove_all(machine_.root() / "elsewhere");
    ::chmod(profile_.c_str(), 0755);
    ASSERT_EQ(::chown(profile_.c_str(), kOther, kOther), 0);
    c.lay();
    EXPECT_EQ(as_other_account([] {
                auto sealed = protect_user_data(bytes("token"), bytes("entry"));
                return !sealed && sealed.error().message == "user protection key";
              }),
              0)
        << c.what;
  }
}

// Root is held to the same: its key is not taken from, nor made in, folders another account owns.
TEST_F(UserDataProtection, RootRefusesAKeyOrProfileOfAnotherAccount) {
  const fs::path root_profile = machine_.root() / "Users" / "0";
  const fs::path dir = key_dir(machine_.root(), 0);
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  std::ofstream(dir / "user.key") << std::string(32, 'k');
  ::chmod((dir / "user.key").c_str(), 0600);
  ASSERT_EQ(::chown((dir / "user.key").c_str(), kOther, kOther), 0);
  auto planted = protect_user_data(bytes("token"), bytes("entry"));
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().message, "user protection key");

  fs::remove_all(root_profile / "AppData");
  ASSERT_EQ(::chown(root_profile.c_str(), kOther, kOther), 0);
  auto foreign = protect_user_data(bytes("token"), bytes("entry"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "user protection key");
  EXPECT_FALSE(fs::exists(root_profile / "AppData"));
}

}  // namespace
}  // namespace quorvan::platform
