// The Uninstall entry on the registry model: its eight values, the program its uninstall command
// runs, and the refusals that leave nothing written; the user's RunOnce continuation and the
// removal of the client's autostart only while it is the client's own command.

#include "quorvan_migration/removal/uninstall_entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/files/machine_root.hpp"
#include "platform/model/registry.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::migration {
namespace {

namespace reg = platform::registry;

const std::string kEntryPath =
    std::string(kUninstallListKey) + "\\" + std::string(kUninstallKeyName);

// Two bytes for each character, low byte first, then a two-byte NUL: "u" becomes 75 00 00 00 in
// hex. The high byte is fixed at 0, so this holds for ASCII text alone.
std::vector<std::uint8_t> wide(std::string_view ascii) {
  std::vector<std::uint8_t> bytes;
  for (char c : ascii) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(c), 0});
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure an
// empty value comes back, and the caller's comparison goes on with that.
platform::RegistryValue value_of(std::string_view name) {
  auto key = platform::reg_open_local_machine_key(kEntryPath);
  EXPECT_TRUE(key.ok()) << "no entry";
  if (!key.ok()) return {};
  auto value = platform::reg_query_value(key.value(), name);
  EXPECT_TRUE(value.ok()) << name;
  return value.ok() ? value.value() : platform::RegistryValue{};
}

// A key that fails to open for another reason also counts as absent here.
bool entry_exists() {
  return platform::reg_open_local_machine_key(kEntryPath).ok();
}

TEST(UninstallEntry, HoldsTheEightValuesWithTheProgramOfTheInstallation) {
  const struct {
    bool with_uninstaller;
    std::string_view command;
  } cases[] = {
      {true, R"("C:\Program Files\Quorvan\QuorvanUninstall.exe")"},
      {false, R"("C:\ProgramData\Quorvan\Gen2\Boundary\QuorvanRecovery.exe" --uninstall)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A new machine for each case, so an entry from the case before cannot satisfy the checks.
    test::TemporaryMachine machine;
    ASSERT_TRUE(write_uninstall_entry("2.4.1-beta+7", c.with_uninstaller).ok());
    const struct {
      std::string_view name;
      std::uint32_t type;
      std::vector<std::uint8_t> data;
    } expected[] = {
        {"DisplayName", reg::kRegSz, wide("Quorvan")},
        {"DisplayVersion", reg::kRegSz, wide("2.4.1-beta+7")},
        {"Publisher", reg::kRegSz, wide("Quorvan")},
        {"DisplayIcon", reg::kRegSz, wide(R"(C:\Program Files\Quorvan\Quorvan.exe,0)")},
        {"InstallLocation", reg::kRegSz, wide(R"(C:\Program Files\Quorvan)")},
        {"UninstallString", reg::kRegSz, wide(c.command)},
        {"NoModify", reg::kRegDword, {1, 0, 0, 0}},
        {"NoRepair", reg::kRegDword, {1, 0, 0, 0}},
    };
    for (const auto& e : expected) {
      const auto got = value_of(e.name);
      EXPECT_EQ(got.type, e.type) << e.name;
      // The raw bytes are compared, so the closing NUL of a string and the byte order of a number
      // are checked as well.
      EXPECT_EQ(got.data, e.data) << e.name;
    }
    auto key = platform::reg_open_local_machine_key(kEntryPath);
    ASSERT_TRUE(key.ok());
    auto info = platform::reg_query_info_key(key.value());
    ASSERT_TRUE(info.ok());
    // The loop shows that the expected values are there; the count shows that there is nothing
    // besides them.
    EXPECT_EQ(info.value().values, 8u);
    // A repeat (the deployment's next run) rewrites the same entry.
    ASSERT_TRUE(write_uninstall_entry("2.5.0", c.with_uninstaller).ok());
    // The new version is shorter, 12 bytes after 26 with the NUL, so equal data also shows that
    // nothing of the old text remains.
    EXPECT_EQ(value_of("DisplayVersion").data, wide("2.5.0"));
  }
}

TEST(UninstallEntry, AVersionIsOneToSixtyFourLettersDigitsDotsHyphensOrPlusSigns) {
  const struct {
    std::string version;
    bool accepted;
  } cases[] = {
      {"1.0.0", true},
      {"10.2.3-rc.1+build.77", true},
      {std::string(64, '7'), true},
      {std::string(65, '7'), false},
      {"", false},
      {"1.0 beta", false},
      {"1.0_beta", false},
      {"1.0\n", false},
  };
  // Sixty-four characters pass and sixty-five do not, and the trailing newline shows that the last
  // character is checked too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    test::TemporaryMachine machine;
    const auto written = write_uninstall_entry(c.version, true);
    if (c.accepted) {
      EXPECT_TRUE(written.ok());
      continue;
    }
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), MigrationError::Evidence);
    // The version is refused before the key is created, so not even an empty entry is left.
    EXPECT_FALSE(entry_exists());
  }
}

TEST(UninstallEntry, CommandsAreTheQuotedProgramAndItsSuffix) {
  const struct {
    std::string_view program;
    bool recovery;
    bool after_restart;
    std::string_view command;  // empty: Untrusted
  } cases[] = {
      {R"(C:\P\QuorvanUninstall.exe)", false, false, R"("C:\P\QuorvanUninstall.exe")"},
      {R"(C:\P\QuorvanUninstall.exe)", false, true,
       R"("C:\P\QuorvanUninstall.exe" --after-restart)"},
      {R"(C:\B\QuorvanRecovery.exe)", true, false, R"("C:\B\QuorvanRecovery.exe" --uninstall)"},
      {R"(C:\B\QuorvanRecovery.exe)", true, true,
       R"("C:\B\QuorvanRecovery.exe" --uninstall --after-restart)"},
      {"", false, false, ""},
      {R"(C:\P"\QuorvanUninstall.exe)", false, false, ""},
      {"C:\\P\\\xFF.exe", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // A quote inside the path would end the quoted program early, and the byte FF cannot occur in
    // UTF-8; both are refused, like the empty path. When both switches apply, --uninstall comes
    // before --after-restart.
    const auto command = format_uninstall_command(c.program, c.recovery, c.after_restart);
    if (c.command.empty()) {
      ASSERT_FALSE(command.ok());
      EXPECT_EQ(command.error(), MigrationError::Untrusted);
    } else {
      ASSERT_TRUE(command.ok());
      EXPECT_EQ(command.value(), c.command);
    }
  }
}

TEST(UninstallEntry, AKeyThatIsALinkIsNeverWritten) {
  {
    test::TemporaryMachine machine;
    EXPECT_TRUE(check_uninstall_key_not_link().ok()) << "an absent key is no link";
    ASSERT_TRUE(write_uninstall_entry("1.0.0", true).ok());
    EXPECT_TRUE(check_uninstall_key_not_link().ok()) << "an ordinary key is no link";
  }
  // A second machine, because the uninstall key must not exist yet when it is created as a link.
  test::TemporaryMachine machine;
  auto list = platform::reg_open_local_machine_key("SOFTWARE");
  ASSERT_TRUE(list.ok());
  platform::RegistryKey at = list.value();
  // The parents are ordinary keys, made one level at a time, each under the handle of the one
  // before. Only the last key becomes a link.
  for (std::string_view name : {"Microsoft", "Windows", "CurrentVersion", "Uninstall"}) {
    auto made =
        platform::reg_create_key(at, name, reg::kOptionNonVolatile, reg::kKeyAllAccess, nullptr);
    ASSERT_TRUE(made.ok()) << name;
    at = made.value().key;
  }
  auto link = platform::reg_create_key(at, kUninstallKeyName, reg::kOptionCreateLink,
                                       reg::kKeyAllAccess, nullptr);
  ASSERT_TRUE(link.ok());
  const std::string target = "\\Registry\\Machine\\SOFTWARE\\Elsewhere";
  // The target of a registry link is held in a value of this name and type on the link key itself.
  ASSERT_TRUE(platform::reg_set_value(link.value().key, "SymbolicLinkValue", reg::kRegLink,
                                      std::vector<std::uint8_t>(target.begin(), target.end()))
                  .ok());
  const auto checked = check_uninstall_key_not_link();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), MigrationError::Untrusted);
  const auto written = write_uninstall_entry("1.0.0", true);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), MigrationError::Untrusted);
  // Asked through the handle from the creation and not by path, since opening the path could lead
  // to the link's target.
  auto info = platform::reg_query_info_key(link.value().key);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value().values, 1u) << "only the link's own value";
}

TEST(UninstallEntry, ARegistryFailureIsPersistenceAndTheNextWriteCompletesTheEntry) {
  // The three calls fail at different depths: opening a key, creating one, and setting a value
  // after the key may already exist.
  for (std::string_view call : {"RegOpenKeyExW", "RegCreateKeyExW", "RegSetValueExW"}) {
    SCOPED_TRACE(call);
    test::TemporaryMachine machine;
    ASSERT_TRUE(platform::set_injected_fault(machine.root(), call, 5).ok());
    const auto written = write_uninstall_entry("1.0.0", false);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), MigrationError::Persistence);
    // The fault stays in force until it is lifted, so this must come before the retry. The retry
    // works on whatever the failed write left and has to succeed there.
    ASSERT_TRUE(platform::set_injected_fault(machine.root(), call, std::nullopt).ok());
    ASSERT_TRUE(write_uninstall_entry("1.0.0", false).ok());
    EXPECT_EQ(value_of("NoRepair").data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  }
}

// A key path of the user's hive, created for the test's values.
platform::RegistryKey user_key(std::string_view path) {
  platform::RegistryKey at = platform::RegistryKey::current_user();
  while (!path.empty()) {
    // "Software\Probe" is cut at 8: Software is created, then Probe below it. With no backslash
    // left, substr takes the whole rest and the path becomes empty, which ends the loop.
    const auto cut = path.find('\\');
    auto made = platform::reg_create_key(at, path.substr(0, cut), reg::kOptionNonVolatile,
                                         reg::kKeyAllAccess, nullptr);
    EXPECT_TRUE(made.ok()) << path;
    // On failure the deepest key reached is returned, so the caller still has a key to work with.
    if (!made.ok()) return at;
    at = made.value().key;
    path = cut == std::string_view::npos ? std::string_view{} : path.substr(cut + 1);
  }
  return at;
}

// Looks the key up through user_key, so reading creates missing keys on the way. An empty result
// stands for a failed query of whatever kind, not just for an absent value.
std::optional<platform::RegistryValue> user_value(std::string_view path, std::string_view name) {
  auto value = platform::reg_query_value(user_key(path), name);
  if (!value.ok()) return std::nullopt;
  return value.value();
}

TEST(UninstallContinuation, RunsTheUninstallerOnlyWhenItIsAPlainFileThere) {
  enum class Uninstaller { file, missing, folder, link };
  const struct {
    Uninstaller uninstaller;
    std::string_view command;
  } cases[] = {
      {Uninstaller::file, R"("C:\Program Files\Quorvan\QuorvanUninstall.exe" --after-restart)"},
      {Uninstaller::missing,
       R"("C:\ProgramData\Quorvan\Gen2\Boundary\QuorvanRecovery.exe" --uninstall --after-restart)"},
      {Uninstaller::folder,
       R"("C:\ProgramData\Quorvan\Gen2\Boundary\QuorvanRecovery.exe" --uninstall --after-restart)"},
      {Uninstaller::link,
       R"("C:\ProgramData\Quorvan\Gen2\Boundary\QuorvanRecovery.exe" --uninstall --after-restart)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    test::TemporaryMachine machine;
    auto folder = product_install_dir();
    ASSERT_TRUE(folder.ok());
    std::filesystem::create_directories(folder.value());
    const auto program = folder.value() / "QuorvanUninstall.exe";
    switch (c.uninstaller) {
      case Uninstaller::file:
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the continuation is written.
        std::ofstream(program) << "program";
        break;
      case Uninstaller::missing:
        break;
      case Uninstaller::folder:
        // Something with the right name exists, but it is no file, so the recovery program is
        // chosen.
        std::filesystem::create_directory(program);
        break;
      case Uninstaller::link: {
        // The link leads to a real file, so a check that followed it would choose the uninstaller.
        // The expected command is that of the recovery program.
        const auto target = folder.value() / "elsewhere.exe";
        std::ofstream(target) << "program";
        std::filesystem::create_symlink(target, program);
        break;
      }
    }
    EXPECT_FALSE(uninstall_continuation_present());
    ASSERT_TRUE(write_uninstall_continuation().ok());
    EXPECT_TRUE(uninstall_continuation_present());
    const auto written = user_value(kRunOnceKey, kUninstallContinuationValue);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->type, reg::kRegSz);
    EXPECT_EQ(written->data, wide(c.command));
    delete_uninstall_continuation();
    EXPECT_FALSE(uninstall_continuation_present());
    delete_uninstall_continuation();  // nothing left to delete: silent
  }
}

TEST(UninstallContinuation, ARegistryFailureIsPersistenceAndAbsentIsNotPresent) {
  // Creating the key and setting the value are failed in turn, so the second case fails after the
  // key has been made.
  for (std::string_view call : {"RegCreateKeyExW", "RegSetValueExW"}) {
    SCOPED_TRACE(call);
    test::TemporaryMachine machine;
    ASSERT_TRUE(platform::set_injected_fault(machine.root(), call, 5).ok());
    const auto written = write_uninstall_continuation();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), MigrationError::Persistence);
    EXPECT_FALSE(uninstall_continuation_present());
    ASSERT_TRUE(platform::set_injected_fault(machine.root(), call, std::nullopt).ok());
    // Asked again without the fault, so the answer cannot come from a failing call: no value was
    // left behind.
    EXPECT_FALSE(uninstall_continuation_present());
  }
}

// Adds no NUL, so each case decides how its text ends. Units go low byte first: D800 becomes 00
// D8.
std::vector<std::uint8_t> utf16_bytes(std::u16string_view units) {
  std::vector<std::uint8_t> bytes;
  for (char16_t unit : units) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

TEST(ClientAutostart, OnlyTheClientsOwnCommandIsRemoved) {
  const std::u16string own = uR"("C:\Program Files\Quorvan\QuorvanClient.exe" --background)";
  const struct {
    std::string_view what;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
    // Letter case and the number of closing NULs do not matter, while other differences in type or
    // text keep the value. The last case adds nothing but NULs, yet 2,100 of them are 4,200 bytes
    // by themselves, past the limit of 4,096.
    bool removed;
  } cases[] = {
      {"the command with its NUL", reg::kRegSz, utf16_bytes(own + u'\0'), true},
      {"without a NUL", reg::kRegSz, utf16_bytes(own), true},
      {"two NULs", reg::kRegSz, utf16_bytes(own + u'\0' + u'\0'), true},
      {"capital letters", reg::kRegSz,
       utf16_bytes(uR"("c:\PROGRAM FILES\quorvan\QuorvanCLIENT.EXE" --BACKGROUND)" +
                   std::u16string(1, u'\0')),
       true},
      {"a trailing blank", reg::kRegSz, utf16_bytes(own + u' ' + u'\0'), false},
      {"REG_EXPAND_SZ", 2, utf16_bytes(own + u'\0'), false},
      {"text after the NUL", reg::kRegSz, utf16_bytes(own + u'\0' + u'x' + u'\0'), false},
      {"another argument", reg::kRegSz,
       utf16_bytes(uR"("C:\Program Files\Quorvan\QuorvanClient.exe" --minimized)" +
                   std::u16string(1, u'\0')),
       false},
      {"another folder", reg::kRegSz,
       utf16_bytes(uR"("C:\Program Files\Other\QuorvanClient.exe" --background)" +
                   std::u16string(1, u'\0')),
       false},
      {"an odd size", reg::kRegSz,
       [&] {
         auto bytes = utf16_bytes(own + u'\0');
         // One byte more makes the size odd, so the data is no whole number of two-byte units
         // although the text before it is the client's own.
         bytes.push_back(0);
         return bytes;
       }(),
       false},
      {"an unpaired surrogate", reg::kRegSz, utf16_bytes(std::u16string(1, u'\xD800') + u'\0'),
       false},
      {"over 4,096 bytes", reg::kRegSz, utf16_bytes(own + std::u16string(2100, u'\0')), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TemporaryMachine machine;
    ASSERT_TRUE(
        platform::reg_set_value(user_key(kRunKey), kClientAutostartValue, c.type, c.data).ok());
    // The second value has the same type and data, so only its name keeps it from being removed.
    ASSERT_TRUE(platform::reg_set_value(user_key(kRunKey), "Other", reg::kRegSz, c.data).ok());
    remove_client_autostart();
    EXPECT_EQ(!user_value(kRunKey, kClientAutostartValue).has_value(), c.removed);
    EXPECT_TRUE(user_value(kRunKey, "Other").has_value()) << "another program's value stays";
  }
}

TEST(ClientAutostart, AMissingKeyOrValueOrAFailedReadChangesNothing) {
  {
    test::TemporaryMachine machine;
    remove_client_autostart();  // no Run key at all
    (void)user_key(kRunKey);
    remove_client_autostart();  // a Run key without the value
    EXPECT_FALSE(user_value(kRunKey, kClientAutostartValue).has_value());
  }
  test::TemporaryMachine machine;
  // Without a closing NUL, a form that is removed when it can be read. The value stays here only
  // because the read fails.
  const auto own = utf16_bytes(uR"("C:\Program Files\Quorvan\QuorvanClient.exe" --background)");
  ASSERT_TRUE(
      platform::reg_set_value(user_key(kRunKey), kClientAutostartValue, reg::kRegSz, own).ok());
  ASSERT_TRUE(platform::set_injected_fault(machine.root(), "RegQueryValueExW", 5).ok());
  remove_client_autostart();
  // Lifted before the check, because user_value reads the value too and would report it as absent
  // under the fault.
  ASSERT_TRUE(platform::set_injected_fault(machine.root(), "RegQueryValueExW", std::nullopt).ok());
  EXPECT_TRUE(user_value(kRunKey, kClientAutostartValue).has_value());
}

// Checks the registry model the other tests rest on: a key created in the user's hive must not
// appear under the same path in the machine's.
TEST(ClientAutostart, TheUsersHiveIsNotTheMachines) {
  test::TemporaryMachine machine;
  ASSERT_TRUE(
      platform::reg_set_value(user_key("Software\\Probe"), "V", reg::kRegSz, wide("u")).ok());
  EXPECT_FALSE(platform::reg_open_local_machine_key("Software\\Probe").ok());
}

}  // namespace
}  // namespace quorvan::migration
