// What the earlier editions' setup registered: Uninstall entries read from both registry views
// (values that are not plain text are missing), recovery task files, running earlier programs,
// and an earlier uninstaller that runs only when it is the product's own and stays held until it
// has started.
#include "quorvan_enrollment/installer/earlier_entries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/security/crypto.hpp"
#include "platform/files/file_disposition.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/model/registry.hpp"
#include "platform/security/tls_identity.hpp"
#include "platform/utf16.hpp"
#include "quorvan_migration/plan/earlier_scan_lists.hpp"
#include "support/registry_text.hpp"
#include "testing/fixtures/publisher_signing.hpp"
#include "testing/processes/spawned_program.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::quorvan_enrollment {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using migration::EarlierUninstallEntry;

// The bare id, without braces. earlier_uninstall_key wraps it as "{...}_is1" for the registry,
// while a read entry's app_id and the delete call use it in this bare form.
constexpr std::string_view kDevId = "A2C94E17-58B3-4F06-8D1E-7B4A0C63E295";

using test_support::registry_text;

// Creates missing parent folders, replaces what the file held, then sets the mode outright, so the
// result does not depend on the umask of whoever runs the tests.
void write(const fs::path& path, std::string_view text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

class EarlierEntries : public ::testing::Test {
 protected:
  // Pins the root's mode, because open_earlier_uninstaller judges folder permissions and each test
  // must start from the same ones.
  void SetUp() override { ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0); }
  // The registered signer is not part of the fixture object and would outlive the test; an empty
  // registration keeps it from deciding the next one.
  void TearDown() override { migration::register_product_signer({}); }

  // An ASSERT in a void helper leaves the helper alone: the calling test is marked failed but runs
  // on.
  void value(std::string_view key, std::string_view name, std::uint32_t type,
             std::vector<std::uint8_t> data) {
    ASSERT_TRUE(platform::set_registry_value(machine_.root(), key, name, type, data).ok());
  }
  // An edition's entry as its setup wrote it, in the view's place of the registry.
  void entry(std::string_view key) {
    value(key, "DisplayName", reg::kRegSz, registry_text("Quorvan v1 Dev"));
    value(key, "Publisher", reg::kRegSz, registry_text("Quorvan"));
    value(key, "InstallLocation", reg::kRegSz, registry_text("C:\\Program Files\\Quorvan v1 Dev"));
  }
  // The host path that C:\Program Files\Quorvan Kestrin Test stands for. lay_uninstaller writes
  // files here and hands the code under test the Windows form, so the two spellings must stay in
  // step.
  fs::path folder() const { return machine_.root() / "Program Files" / "Quorvan Kestrin Test"; }

  // An uninstaller with its data and message files, signed by `publisher`, recording how it ran.
  migration::EarlierUninstaller lay_uninstaller(const testing::TestPublisher& publisher,
                                                std::string_view script) {
    // The same string is written to disk and signed, down to the last line feed; composing it
    // twice would risk a signature that does not match the file.
    const std::string program = "#!/bin/sh\n" + std::string(script) + "\n";
    write(folder() / "unins000.exe", program, fs::perms(0755));
    write(folder() / "unins000.exe.p7s", publisher.sign_detached_timestamped(program));
    write(folder() / "unins000.dat", "d");
    write(folder() / "unins000.msg", "m");
    // The signing publisher's own root is installed whoever it is, so a stranger's uninstaller has
    // its root here as well and differs from the product's in the registered leaf alone.
    write(machine_.root() / "ProgramData" / "Quorvan" / "publisher-roots.pem",
          publisher.root_pem());
    // The run is expected to use this folder as its working directory, so it has to exist first.
    fs::create_directories(machine_.root() / "Windows" / "System32");
    migration::EarlierUninstaller uninstaller;
    uninstaller.install_directory = "C:\\Program Files\\Quorvan Kestrin Test";
    uninstaller.program = uninstaller.install_directory + "\\unins000.exe";
    uninstaller.app_id = "5B3A8E0D-2F7C-4D19-8E64-C0B7A2D5F318";
    uninstaller.kind = 5;
    return uninstaller;
  }
  // SHA-256 of the first certificate in the leaf PEM, the form register_product_signer takes. It
  // relies on the PEM holding at least one certificate.
  static migration::Digest32 leaf_of(const testing::TestPublisher& publisher) {
    return platform::sha256(platform::read_pem_certificates(publisher.leaf_pem())->front());
  }

  test::TemporaryMachine machine_;
};

TEST_F(EarlierEntries, AnEntryInBothViewsIsReadTwiceAndANumberReadsAsMissing) {
  const std::string key = earlier_uninstall_key(kDevId);
  EXPECT_EQ(key, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{" +
                     std::string(kDevId) + "}_is1");
  entry(key);
  // A DWORD where text belongs: the entry must still be read with its other values, and
  // display_version must come back as nullopt rather than as a converted "1".
  value(key, "DisplayVersion", reg::kRegDword, {1, 0, 0, 0});
  // "SOFTWARE" is 8 characters, so substr(8) keeps the backslash after it and the key becomes
  // SOFTWARE\WOW6432Node\Microsoft\Windows and so on.
  const std::string key32 = "SOFTWARE\\WOW6432Node" + key.substr(8);
  entry(key32);
  value(key32, "DisplayVersion", reg::kRegSz, registry_text("1.2.0"));
  // An expandable string is text too, but not the plain kind, so it counts as missing just like
  // the number above.
  value(key32, "UninstallString", 2 /* REG_EXPAND_SZ */, registry_text("C:\\x\\unins000.exe"));
  auto entries = read_earlier_uninstall_entries();
  ASSERT_TRUE(entries.ok()) << entries.error().debug();
  ASSERT_EQ(entries.value().size(), 2u);
  // The order is part of the expectation: the 64-bit view's entry comes before the 32-bit one.
  const EarlierUninstallEntry& first = entries.value()[0];
  EXPECT_TRUE(first.view64);
  EXPECT_EQ(first.display_name, "Quorvan v1 Dev");
  EXPECT_EQ(first.publisher, "Quorvan");
  EXPECT_EQ(first.display_version, std::nullopt);
  EXPECT_EQ(first.install_location, "C:\\Program Files\\Quorvan v1 Dev");
  const EarlierUninstallEntry& second = entries.value()[1];
  EXPECT_FALSE(second.view64);
  EXPECT_EQ(second.display_version, "1.2.0");
  EXPECT_EQ(second.uninstall_string, std::nullopt);
  EXPECT_EQ(second.app_id, kDevId);

  // The flag picks the view, and false means the 32-bit one. The entry with the same id in the
  // 64-bit view has to survive.
  ASSERT_TRUE(delete_earlier_uninstall_entry(kDevId, false).ok());
  auto left = read_earlier_uninstall_entries();
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left.value().size(), 1u);
  EXPECT_TRUE(left.value()[0].view64);
  // Gone is done.
  EXPECT_TRUE(delete_earlier_uninstall_entry(kDevId, false).ok());
}

TEST_F(EarlierEntries, RecoveryTasksAreThoseWhoseTaskFilesExist) {
  // No task file has been written yet, and that is a successful empty answer, not an error.
  auto none = find_recovery_tasks();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  write(machine_.root() / "Windows" / "System32" / "Tasks" /
            "Quorvan Owner Beta interrupted install recovery",
        "<Task/>");
  auto found = find_recovery_tasks();
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(),
            (std::vector<std::string>{"Quorvan Owner Beta interrupted install recovery"}));
}

TEST_F(EarlierEntries, AProgramMatchesItsOwnFolderNotOneWhoseNameItBeginsWith) {
  const fs::path program = machine_.root() / "Program Files" / "Quorvan v1 Dev" / "Quorvan.exe";
  fs::create_directories(program.parent_path());
  // A real binary is copied because a script would run as its interpreter, whose image lies
  // outside this folder.
  fs::copy_file("/bin/sleep", program);
  // Started by the time its spawn returns; killed when the object goes.
  quorvan::testing::SpawnedProgram running({program.string(), "30"});
  ASSERT_GT(running.pid(), 0);
  const std::string lowered = "c:\\program files\\quorvan v1 dev\\quorvan.exe";
  // The folder is passed with two trailing backslashes and still matches; the path comes back
  // lower-cased.
  const auto found = find_earlier_processes({"C:\\Program Files\\Quorvan v1 Dev\\\\"}, {});
  EXPECT_EQ(found, (std::vector<std::string>{lowered}));
  // "C:\Program Files\Quorvan" is a textual prefix of the running program's path but not a folder
  // above it, so a plain prefix comparison would wrongly match here.
  EXPECT_TRUE(find_earlier_processes({"C:\\Program Files\\Quorvan"}, {}).empty());
  // The second list excludes programs by their lower-cased full path, which leaves nothing of the
  // one match.
  EXPECT_TRUE(find_earlier_processes({"C:\\Program Files\\Quorvan v1 Dev"}, {lowered}).empty());
  EXPECT_TRUE(find_earlier_processes({}, {}).empty());
  // With a bound of 1 the answer is a single entry whose path is kProcessEnumerationFailed, so a
  // caller must check for that marker before treating the paths as programs.
  auto bounded = find_earlier_process_list({"C:\\Program Files\\Quorvan v1 Dev"}, {}, 1);
  ASSERT_EQ(bounded.size(), 1u);
  EXPECT_EQ(bounded[0].path, kProcessEnumerationFailed);
}

TEST_F(EarlierEntries, AVerifiedUninstallerIsHeldUntilItStartsAndRunsSilently) {
  testing::TemporaryDirectory out;
  const fs::path record = out.path() / "ran";
  testing::TestPublisher product("Quorvan");
  // The script leaves its arguments on the first line of the record and its working directory on
  // the second, the order in which they are read back below.
  const auto uninstaller =
      lay_uninstaller(product, "echo \"$*\" > " + record.string() + "; pwd >> " + record.string());
  migration::register_product_signer(leaf_of(product));
  auto opened = open_earlier_uninstaller(uninstaller);
  ASSERT_TRUE(opened);
  // Nothing may change or delete the checked program while it is held.
  EXPECT_EQ(platform::open_object_no_follow(folder() / "unins000.exe", 0x2, 7).error(), 32u);
  EXPECT_EQ(platform::open_object_no_follow(folder() / "unins000.exe", 0x10000, 7).error(), 32u);
  // The opened uninstaller is moved in: the run takes over the hold, and `opened` must not be used
  // afterwards.
  auto ran = run_earlier_uninstaller(std::move(*opened));
  ASSERT_TRUE(ran.ok()) << ran.error().debug();
  EXPECT_EQ(ran.value(), 0);
  std::ifstream in(record);
  std::string arguments, directory;
  std::getline(in, arguments);
  std::getline(in, directory);
  EXPECT_EQ(arguments, "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART");
  EXPECT_EQ(fs::path(directory), machine_.root() / "Windows" / "System32");
  // The very open that failed with 32 before the run now succeeds, so the hold came from the
  // opened uninstaller and ended with it.
  EXPECT_TRUE(platform::open_object_no_follow(folder() / "unins000.exe", 0x2, 7).ok());
}

TEST_F(EarlierEntries, AnUninstallerThatIsNotTheProductsOwnIsNotOpened) {
  // Both publishers carry the same name, so the name cannot tell them apart; the digest of the
  // leaf certificate has to.
  testing::TestPublisher product("Quorvan");
  testing::TestPublisher stranger("Quorvan");
  const auto uninstaller = lay_uninstaller(stranger, "true");
  migration::register_product_signer(leaf_of(product));
  EXPECT_FALSE(open_earlier_uninstaller(uninstaller));
  // Registering the stranger's leaf turns the same files from refused to opened, which shows that
  // nothing else about them was at fault.
  migration::register_product_signer(leaf_of(stranger));
  EXPECT_TRUE(open_earlier_uninstaller(uninstaller));
  // Each step below breaks one condition and restores it before the next, so every refusal has a
  // single cause. Here the message file is gone although the program and its signature are intact.
  fs::remove(folder() / "unins000.msg");
  EXPECT_FALSE(open_earlier_uninstaller(uninstaller));
  write(folder() / "unins000.msg", "m");
  // A folder anyone may write to is refused even though the files in it are unchanged.
  fs::permissions(folder(), fs::perms(0777));
  EXPECT_FALSE(open_earlier_uninstaller(uninstaller));
  fs::permissions(folder(), fs::perms(0755));
  auto without_program = uninstaller;
  without_program.program.reset();
  EXPECT_FALSE(open_earlier_uninstaller(without_program));
}

TEST_F(EarlierEntries, AnUninstallerThatDoesNotEndInTimeIsPending) {
  testing::TestPublisher product("Quorvan");
  // With exec the shell becomes the sleep itself, so the started process is the one that lasts 30
  // seconds.
  const auto uninstaller = lay_uninstaller(product, "exec sleep 30");
  migration::register_product_signer(leaf_of(product));
  auto opened = open_earlier_uninstaller(uninstaller);
  ASSERT_TRUE(opened);
  // 300 ms against a 30 second sleep leaves a wide margin. Running out of time is reported as
  // PendingOperation, not as an exit code.
  auto ran = run_earlier_uninstaller(std::move(*opened), std::chrono::milliseconds(300));
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error(), MigrationError::plain(MigrationError::Variant::PendingOperation));
}

}  // namespace
}  // namespace quorvan::quorvan_enrollment
