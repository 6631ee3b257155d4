/*
 * Checks that the Start with Windows choice stays in step between the Run value in the current
 * user's registry, the saved client settings and the view state. The two helpers below reach the
 * registry directly, so a test can plant a value or look at the result without the code under
 * test. A test that needs this process to count as the installed copy calls install() first; until
 * then turning the setting on is refused, and the tests use that refusal as their failing case.
 */
#include "client_gui/window/start_with_windows.hpp"

#include <gtest/gtest.h>

#include "client_core/settings/settings_store.hpp"
#include "client_core/settings/start_with_windows.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/registry.hpp"
#include "testing/machine/scoped_environment.hpp"
#include "testing/machine/temporary_machine.hpp"

namespace quorvan::client_gui {
namespace {

namespace reg = platform::registry;
namespace cc = client_core;
// The complete command as it is stored: the path in quotes, because it contains a space, and then
// the argument.
constexpr std::string_view kInstalled = "\"C:\\Program Files\\Quorvan\\QuorvanClient.exe\" --background";

// Opens one key at a time from the current user's root. A missing key, a missing value and a
// failed read all give nullopt.
std::optional<platform::RegistryValue> run_value() {
  platform::RegistryKey at = platform::RegistryKey::current_user();
  for (std::string_view name : {"Software", "Microsoft", "Windows", "CurrentVersion", "Run"}) {
    auto next = platform::reg_open_key(at, name, reg::kOptionNonVolatile, reg::kKeyQueryValue);
    if (!next) return std::nullopt;
    at = std::move(*next);
  }
  auto value = platform::reg_query_value(at, "Quorvan");
  if (!value) return std::nullopt;
  return *value;
}

// Creates the keys that are missing on the way down. A failed ASSERT leaves only this helper: the
// calling test is marked as failed but goes on.
void put_run_value(std::uint32_t type, std::vector<std::uint8_t> data) {
  platform::RegistryKey at = platform::RegistryKey::current_user();
  for (std::string_view name : {"Software", "Microsoft", "Windows", "CurrentVersion", "Run"}) {
    auto next = platform::reg_create_key(at, name, reg::kOptionNonVolatile, reg::kKeyAllAccess, nullptr);
    ASSERT_TRUE(next);
    at = std::move(next->key);
  }
  ASSERT_TRUE(platform::reg_set_value(at, "Quorvan", type, data));
}

class StartWithWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_files = machine.root() / "Program Files";
    // The base is named while nothing lies under it, so a test starts as a copy that is not
    // installed.
    env.set("ProgramW6432", program_files.string());
  }
  // The running program becomes the installed copy: the installed path leads to it.
  void install() {
    std::filesystem::create_directories(program_files / "Quorvan");
    std::filesystem::create_symlink(*platform::current_program_path(),
                                    program_files / "Quorvan" / "QuorvanClient.exe");
  }
  test::TemporaryMachine machine;
  testing::ScopedEnvironment env;
  std::filesystem::path program_files;
};

TEST_F(StartWithWindowsTest, OnlyTheInstalledCopyIsRegistered) {
  auto refused = set_start_with_windows(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "it can be turned on once Quorvan is installed");
  EXPECT_FALSE(run_value());

  install();
  ASSERT_TRUE(set_start_with_windows(true));
  // Turning it on a second time must succeed too and leave the same command.
  ASSERT_TRUE(set_start_with_windows(true));
  auto value = run_value();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->type, reg::kRegSz);
  // Two bytes for each character and two for the NUL: the command has 57 characters, which makes
  // 116 bytes.
  EXPECT_EQ(value->data.size(), 2 * kInstalled.size() + 2);  // the NUL is stored too
  // The reader drops the stored NUL, so the text compares equal to the plain command.
  EXPECT_EQ(cc::read_start_with_windows_entry().value(), std::string(kInstalled));

  ASSERT_TRUE(set_start_with_windows(false));
  EXPECT_FALSE(run_value());
  ASSERT_TRUE(set_start_with_windows(false));  // nothing there: still success
}

TEST_F(StartWithWindowsTest, TheStartUpPassWithTheSettingOffKeepsOnlyTheInstalledCommand) {
  // Builds registry text: each character becomes two bytes, low byte first, and a two-byte NUL
  // ends it, so "A" gives 41 00 00 00. This widening is right only for ASCII, which is all that
  // the test passes in.
  auto text = [](std::string_view s) {
    std::vector<std::uint8_t> data;
    for (char c : s) {
      data.push_back(static_cast<std::uint8_t>(c));
      data.push_back(0);
    }
    data.insert(data.end(), {0, 0});
    return data;
  };
  put_run_value(reg::kRegSz, text("\"C:\\PROGRAM FILES\\QUORVAN\\QuorvanClient.exe\" --BACKGROUND"));
  ASSERT_TRUE(sync_start_with_windows(false));
  EXPECT_TRUE(run_value());  // the same command in other letter case stays

  // The first has the installed path but lacks the argument, the second has the argument but
  // another path. The command must match as a whole, so both are removed.
  for (std::string_view other : {"\"C:\\Program Files\\Quorvan\\QuorvanClient.exe\"",
                                 "\"D:\\Games\\Quorvan\\QuorvanClient.exe\" --background"}) {
    put_run_value(reg::kRegSz, text(other));
    ASSERT_TRUE(sync_start_with_windows(false));
    EXPECT_FALSE(run_value()) << other;
  }

  // A long command needs the second read and is compared whole.
  put_run_value(reg::kRegSz, text("\"C:\\" + std::string(300, 'a') + "\\QuorvanClient.exe\" --background"));
  // 4 characters for the quote and C:\, 300 for the folder, 19 for \QuorvanClient.exe and its
  // quote, 13 for the space and --background: 336, or 674 bytes with the NUL.
  EXPECT_EQ(cc::read_start_with_windows_entry().value()->size(), 336u);
  ASSERT_TRUE(sync_start_with_windows(false));
  EXPECT_FALSE(run_value());

  put_run_value(reg::kRegDword, {1, 0, 0, 0});
  ASSERT_TRUE(sync_start_with_windows(false));
  EXPECT_TRUE(run_value());  // another type is left to itself
  // Turning the setting off outright, unlike the start-up pass, removes the value even when it is
  // not text.
  ASSERT_TRUE(set_start_with_windows(false));
  EXPECT_FALSE(run_value());

  // No Program Files base: any value goes.
  put_run_value(reg::kRegSz, text(kInstalled));
  // Both names have to go, since ProgramFiles supplies the base when ProgramW6432 has none.
  env.unset("ProgramW6432").unset("ProgramFiles");
  ASSERT_TRUE(sync_start_with_windows(false));
  EXPECT_FALSE(run_value());
  EXPECT_EQ(set_start_with_windows(true).error().message, "it can be turned on once Quorvan is installed");
}

// The switch as the Settings page leaves it: the new value, chosen.
ViewState flipped_state(const std::filesystem::path& folder, bool on) {
  // No save is asked for here, so the flip reaches the folder only when the code under test writes
  // it.
  ViewState state = new_view_state(folder);
  state.settings.auto_routing.start_with_windows = on;
  state.settings.auto_routing.start_with_windows_chosen = true;
  return state;
}

TEST_F(StartWithWindowsTest, AFlipThatCannotBeCarriedOutGoesBackAndSaysWhy) {
  const auto folder = machine.root() / "data";
  std::filesystem::create_directories(folder);
  // Turning on from a copy that is not installed.
  ViewState state = flipped_state(folder, true);
  // The function that carries out the change is a parameter: the real one here, which refuses
  // because install() has not run, and one that fails on purpose further down.
  apply_start_with_windows_toggle(state, true, set_start_with_windows);
  EXPECT_FALSE(run_value());
  EXPECT_EQ(state.settings_error,
            "Start with Windows could not be changed: it can be turned on once Quorvan is installed");
  // Loaded from the folder again, because the switch must go back in the saved settings and not
  // just in the state on screen.
  auto saved = cc::load_client_settings(folder).settings.auto_routing;
  EXPECT_FALSE(saved.start_with_windows);
  EXPECT_FALSE(saved.start_with_windows_chosen);  // off again, so the default may still apply

  // Turning off that fails keeps it on, and chosen.
  state = flipped_state(folder, false);
  apply_start_with_windows_toggle(state, false,
                                  [](bool) -> base::Status { return base::fail("Windows error 5"); });
  EXPECT_EQ(state.settings_error, "Start with Windows could not be changed: Windows error 5");
  saved = cc::load_client_settings(folder).settings.auto_routing;
  EXPECT_TRUE(saved.start_with_windows);
  EXPECT_TRUE(saved.start_with_windows_chosen);

  // The installed copy turns it on and the switch stays.
  install();
  state = flipped_state(folder, true);
  apply_start_with_windows_toggle(state, true, set_start_with_windows);
  EXPECT_FALSE(state.settings_error);
  EXPECT_TRUE(state.settings.auto_routing.start_with_windows);
  EXPECT_EQ(cc::read_start_with_windows_entry().value(), std::string(kInstalled));
}

TEST_F(StartWithWindowsTest, TheFirstStartTurnsThePreferenceOnOnceUnlessTheSettingsAreNewer) {
  const auto folder = machine.root() / "data";
  std::filesystem::create_directories(folder);
  ViewState state = new_view_state(folder);
  ASSERT_FALSE(state.settings.auto_routing.start_with_windows_chosen);
  // The default is recorded although install() has not run and this copy could not be registered:
  // the preference does not depend on the Run value.
  apply_start_with_windows_default(state);
  auto saved = cc::load_client_settings(folder).settings.auto_routing;
  EXPECT_TRUE(saved.start_with_windows);
  EXPECT_TRUE(saved.start_with_windows_chosen);

  // A choice once made stays, off included.
  state.settings.auto_routing.start_with_windows = false;
  request_settings_save(state);
  apply_start_with_windows_default(state);
  EXPECT_FALSE(state.settings.auto_routing.start_with_windows);

  ViewState newer = new_view_state(folder);
  // The folder by now holds a choice, so both fields are cleared by hand. Otherwise the chosen
  // mark would already hold the default back, and the test would say nothing about Newer.
  newer.settings.auto_routing.start_with_windows_chosen = false;
  newer.settings.auto_routing.start_with_windows = false;
  newer.settings_load_outcome = cc::SettingsOrigin::Newer;
  apply_start_with_windows_default(newer);
  EXPECT_FALSE(newer.settings.auto_routing.start_with_windows);
  EXPECT_FALSE(newer.settings.auto_routing.start_with_windows_chosen);
}

}  // namespace
}  // namespace quorvan::client_gui
