// The judgement of earlier-edition snapshots and the predicates beside it.
#include "quorvan_migration/plan/earlier_classification.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quorvan::migration {
namespace {

// Has no trailing backslash. corwen_machine() adds one and other tests do not, so both spellings
// of the root are covered.
constexpr std::string_view kRoot = "C:\\Program Files";
// Picked by position, so a row inserted earlier in the table would change which edition these
// tests describe.
const EarlierEdition& kCorwen = kEarlierEditions[3];
const std::string kCorwenDir = "C:\\Program Files\\Quorvan Corwen Preview";

// The Corwen preview edition as its setup left it, with the earlier filter driver.
EarlierSnapshot corwen_machine() {
  // Baseline for the tests below: it must classify to a plan as it stands, since the refusal cases
  // change one thing in it and expect that change to be the cause.
  EarlierSnapshot s;
  s.program_files_root = std::string(kRoot) + "\\";
  s.program_data_root = "C:\\ProgramData";
  EarlierUninstallEntry entry;
  entry.display_name = "Quorvan Corwen Preview";
  entry.publisher = "Quorvan";
  entry.display_version = "0.9.1";
  // The trailing backslash here and the quotes around the uninstaller are dropped on the way to
  // the plan, which lists both paths bare.
  entry.install_location = kCorwenDir + "\\";
  entry.uninstall_string = "\"" + kCorwenDir + "\\unins000.exe\"";
  entry.app_id = std::string(kCorwen.app_id);
  s.uninstall_entries.push_back(entry);
  // The values are the folder's file names, its own name and the trusted flag, in that order.
  s.install_folders.push_back(
      {{"quorvan-corwen-preview.exe", "unins000.dat", "unins000.exe", "unins000.msg"},
       "Quorvan Corwen Preview",
       true});
  // The program is in mixed case while the folder lists it in lower case; the two must still be
  // taken as one file.
  s.services.push_back({"QuorvanCorwenPreviewRoute",
                        "\"" + kCorwenDir + "\\Quorvan-Corwen-Preview.exe\"", false, false});
  // The third value is true here and false for the route service; the plan lists this one under
  // drivers and the other under services.
  s.services.push_back(
      {"QuorvanWfp",
       "\\SystemRoot\\System32\\DriverStore\\FileRepository\\quorvanwfp.inf_amd64_0123abcd\\"
       "QuorvanWfp.sys",
       true, false});
  s.driver_packages.push_back({"oem3.inf", "quorvanwfp.inf"});
  return s;
}

TEST(EarlierClassification, TheCorwenPreviewMachineGivesItsPlan) {
  const EarlierVerdict verdict = classify_earlier_installation(corwen_machine());
  // get_if gives null when the verdict is a refusal or finds nothing, so the pointer is checked
  // before use.
  const auto* plan = std::get_if<RetirementPlan>(&verdict);
  ASSERT_NE(plan, nullptr);
  RetirementPlan expected;
  // The 4 is the kind, not the table position. The table's first row takes kinds 0 and 1 depending
  // on its version, and position 3 has kind 4.
  expected.uninstallers.push_back(
      {"0.9.1", kCorwenDir, kCorwenDir + "\\unins000.exe", std::string(kCorwen.app_id), 4});
  expected.uninstall_entries.push_back({std::string(kCorwen.app_id), true});
  expected.services = {"QuorvanCorwenPreviewRoute"};
  // The exclusion is the service's program path without quotes and wholly in lower case.
  expected.process_exclusions = {
      "c:\\program files\\quorvan corwen preview\\quorvan-corwen-preview.exe"};
  expected.drivers = {"QuorvanWfp"};
  expected.driver_packages = {"oem3.inf"};
  // The folder is joined from root and name with a single backslash, although the root in the
  // snapshot already ends in one.
  expected.install_folders = {kCorwenDir};
  EXPECT_EQ(*plan, expected);
}

TEST(EarlierClassification, EachUnprovableTraceIsRefusedWithItsReason) {
  struct Case {
    const char* reason;
    std::function<void(EarlierSnapshot&)> change;
  };
  // Each change starts from the machine that gives a plan. Publisher and folder name are compared
  // with case, so "quorvan" as publisher is refused; an absent display name counts as not exact,
  // not as an unknown entry.
  const Case cases[] = {
      {"earlier_quorvan_next_to_gen2", [](auto& s) { s.gen2_present = true; }},
      {"earlier_quorvan_next_to_gen2",
       [](auto& s) {
         // The service name alone is enough to show the current edition, without gen2_present
         // being set.
         s.services.push_back({"QuorvanGen2RouteService", "x", false, false});
       }},
      {"earlier_quorvan_interrupted_update_pending",
       [](auto& s) { s.recovery_tasks.push_back("QuorvanRecovery"); }},
      {"earlier_quorvan_entry_unknown",
       [](auto& s) { s.uninstall_entries[0].app_id = "6F0A3B52-1C4D-4E8A-9B27-3D5E7C1A2F91"; }},
      {"earlier_quorvan_entry_not_exact",
       [](auto& s) { s.uninstall_entries[0].publisher = "quorvan"; }},
      {"earlier_quorvan_entry_not_exact",
       [](auto& s) { s.uninstall_entries[0].display_name.reset(); }},
      {"earlier_quorvan_location_not_default",
       [](auto& s) { s.uninstall_entries[0].install_location = "D:\\Quorvan Corwen Preview"; }},
      {"earlier_quorvan_uninstaller_not_exact",
       [](auto& s) { s.uninstall_entries[0].uninstall_string = kCorwenDir + "\\unins01.exe"; }},
      {"earlier_quorvan_uninstaller_not_exact",
       [](auto& s) { s.uninstall_entries[0].uninstall_string = kCorwenDir + "\\Unins000.exe"; }},
      {"earlier_quorvan_entries_disagree",
       [](auto& s) {
         // The same entry seen in the other registry view is acceptable only if it says the same;
         // here 0.9.1 stands against 0.9.2.
         auto again = s.uninstall_entries[0];
         again.view64 = false;
         again.display_version = "0.9.2";
         s.uninstall_entries.push_back(again);
       }},
      {"earlier_quorvan_directory_unknown",
       [](auto& s) { s.install_folders[0].folder_name = "quorvan corwen preview"; }},
      {"earlier_quorvan_directory_not_protected",
       [](auto& s) { s.install_folders[0].trusted = false; }},
      {"earlier_quorvan_directory_has_foreign_files",
       [](auto& s) { s.install_folders[0].entries.push_back("notes.txt"); }},
      {"earlier_quorvan_service_not_provable",
       [](auto& s) { s.services[0].program_path = "\"C:\\Tools\\quorvan.exe\""; }},
      {"earlier_quorvan_service_not_provable",
       [](auto& s) { s.services[0].program_path = "\"" + kCorwenDir + "\\quorvan.exe\" --x"; }},
      {"earlier_quorvan_driver_not_provable",
       [](auto& s) { s.services[1].name = "QuorvanFilter"; }},
      {"earlier_quorvan_driver_not_provable",
       [](auto& s) {
         // The folder's suffix has 33 hex digits, 16 and 16 and 1, while the baseline passes with
         // the 8 of 0123abcd.
         s.services[1].program_path =
             "\\SystemRoot\\System32\\DriverStore\\FileRepository\\quorvanwfp.inf_amd64_"
             "0123456789abcdef0123456789abcdef0\\quorvanwfp.sys";
       }},
      {"earlier_quorvan_driver_package_not_provable",
       [](auto& s) { s.driver_packages[0].store_name = "quorvanwfpx.inf"; }},
      {"earlier_quorvan_driver_package_not_provable",
       [](auto& s) { s.driver_packages[0].published_name = "oemx.inf"; }},
      {"earlier_quorvan_updates_not_protected",
       [](auto& s) {
         // The service is added so that the machine has an updater at all; its program lies in the
         // edition's own folder, which leaves the updates folder as the reason.
         s.services.push_back(
             {"QuorvanUpdate", "\"" + kCorwenDir + "\\quorvanupdate.exe\"", false, false});
         s.updates_folder = UpdatesFolder::NotTrusted;
       }},
      {"earlier_quorvan_data_not_provable",
       [](auto& s) {
         // The file other.txt beside the log is the foreign name here; the next case drops it and
         // clears the last flag instead.
         s.data_folder = EarlierDataFolder{{"kestrin.log", "other.txt"}, false, true};
       }},
      {"earlier_quorvan_data_not_provable",
       [](auto& s) {
         s.data_folder = EarlierDataFolder{{"kestrin.log"}, false, false};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // A new snapshot for each case keeps the changes from adding up.
    EarlierSnapshot s = corwen_machine();
    c.change(s);
    // Compares the whole verdict, so a refusal for another reason fails the case as well.
    EXPECT_EQ(classify_earlier_installation(s), EarlierVerdict(Refusal{c.reason}));
  }
}

TEST(EarlierClassification, TheFirstRowsVersionDecidesItsKindAndWhetherItsUninstallerRuns) {
  EarlierSnapshot s;
  s.program_files_root = std::string(kRoot);
  EarlierUninstallEntry entry;
  entry.display_name = "Quorvan";
  entry.publisher = "Quorvan";
  entry.install_location = "C:\\Program Files\\Quorvan";
  // Written without quotes and in capitals; the plan gives the program as unins002.exe, the way
  // the folder lists it.
  entry.uninstall_string = "C:\\Program Files\\Quorvan\\UNINS002.EXE";
  entry.app_id = std::string(kEarlierEditions[0].app_id);
  s.install_folders.push_back(
      {{"quorvan.exe", "unins002.dat", "unins002.exe", "unins002.msg"}, "Quorvan", true});
  // No kind means that the version must be refused; runs tells whether the plan may name a program
  // to start.
  struct Case {
    std::optional<std::string> version;
    std::optional<int> kind;
    bool runs;
  };
  // 0.4.0-beta.1+7 gives kind 0 with its pre-release and build parts accepted, and 1.4.2 gives
  // kind 1 without a program. 2.0.0 is outside both, 1.4 lacks its third number, and an absent
  // version is treated like an unknown one.
  const Case cases[] = {{"0.4.0-beta.1+7", 0, true},
                        {"1.4.2", 1, false},
                        {"2.0.0", std::nullopt, false},
                        {"1.4", std::nullopt, false},
                        {std::nullopt, std::nullopt, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.value_or("<absent>"));
    entry.display_version = c.version;
    // Assigned and not appended, because entries of two versions side by side would be a different
    // case.
    s.uninstall_entries = {entry};
    const EarlierVerdict verdict = classify_earlier_installation(s);
    if (!c.kind) {
      EXPECT_EQ(verdict, EarlierVerdict(Refusal{"earlier_quorvan_version_unknown"}));
      continue;
    }
    const auto* plan = std::get_if<RetirementPlan>(&verdict);
    ASSERT_NE(plan, nullptr);
    ASSERT_EQ(plan->uninstallers.size(), 1u);
    EXPECT_EQ(plan->uninstallers[0].kind, *c.kind);
    // A plan may hold an uninstaller without a program: the edition is still recognised and
    // retired, but its own uninstaller is not started.
    EXPECT_EQ(plan->uninstallers[0].program.has_value(), c.runs);
    if (c.runs) {
      EXPECT_EQ(*plan->uninstallers[0].program, "C:\\Program Files\\Quorvan\\unins002.exe");
    }
  }
  // A development artefact beside it keeps the uninstaller from running.
  entry.display_version = "0.4.0";
  // 0.4.0 would otherwise give kind 0 with its program, so the extra file is what removes it. The
  // file is not treated as foreign, or the verdict would be a refusal.
  s.uninstall_entries = {entry};
  s.install_folders[0].entries.push_back("quorvan-v1-dev.exe");
  const auto verdict = classify_earlier_installation(s);
  ASSERT_TRUE(std::holds_alternative<RetirementPlan>(verdict));
  EXPECT_FALSE(std::get<RetirementPlan>(verdict).uninstallers[0].program);
}

TEST(EarlierClassification, CurrentEditionMachinesAndEmptyOnes) {
  // An empty snapshot, without even the root folders, counts as nothing found and not as an error.
  EXPECT_EQ(classify_earlier_installation(EarlierSnapshot{}), EarlierVerdict(NothingEarlier{}));
  EarlierSnapshot current;
  current.program_files_root = std::string(kRoot);
  // Next to the current route service, the update service, the plain folder with an unlisted file
  // and the data folder are taken as the current edition's and raise no refusal.
  current.services = {{"QuorvanGen2RouteService", "x", false, false},
                      {"QuorvanUpdate", "y", false, false}};
  current.install_folders = {{{"whatever.dll"}, "Quorvan", true}};
  current.data_folder = EarlierDataFolder{{}, true, true};
  current.driver_packages = {{"oem1.inf", "quorvanwfpv1gen2.inf"}};
  EXPECT_EQ(classify_earlier_installation(current), EarlierVerdict(NothingEarlier{}));
  // The judgement is 0 when nothing is left, 1 when a restart finishes the work and 2 when
  // something remains. The second argument turns the 0 into a 1.
  EXPECT_EQ(judge_earlier_retirement(current, false), 0);
  EXPECT_EQ(judge_earlier_retirement(current, true), 1);
  current.uninstall_entries = corwen_machine().uninstall_entries;
  EXPECT_EQ(classify_earlier_installation(current),
            EarlierVerdict(Refusal{"earlier_quorvan_next_to_gen2"}));
  // A refusal outweighs the second argument: the result stays 2 and is not lowered to the 1 of a
  // restart.
  EXPECT_EQ(judge_earlier_retirement(current, true), 2);
}

TEST(EarlierClassification, APendingRenameUnderAnEarlierFolderToleratesARestart) {
  EarlierSnapshot s;
  s.program_files_root = std::string(kRoot);
  s.program_data_root = "C:\\ProgramData";
  s.pending_renames = {"\\??\\C:\\Other\\file", "",
                       "!!\\??\\c:\\program files\\Quorvan Kestrin Test\\quorvan.exe"};
  auto verdict = classify_earlier_installation(s);
  ASSERT_TRUE(std::holds_alternative<RetirementPlan>(verdict));
  EXPECT_TRUE(std::get<RetirementPlan>(verdict).restart_tolerated);
  EXPECT_EQ(judge_earlier_retirement(s, false), 1);
  // The data folder itself counts, not just paths below it.
  s.pending_renames = {"\\??\\C:\\ProgramData\\Quorvan"};
  EXPECT_EQ(judge_earlier_retirement(s, false), 1);
  // Begins with the letters of "Quorvan Kestrin Test" but is another folder, so a name has to
  // match as a whole path component and not as a prefix.
  s.pending_renames = {"\\??\\C:\\Program Files\\Quorvan Kestrin Tester\\x"};
  EXPECT_EQ(classify_earlier_installation(s), EarlierVerdict(NothingEarlier{}));

  // What is left after a retirement: a package still in the store with a rename pending is done
  // after the restart only when no Uninstall entry is left.
  s.pending_renames = {"\\??\\C:\\Program Files\\Quorvan Kestrin Test\\quorvan.exe"};
  s.driver_packages = {{"oem3.inf", "quorvanwfp.inf"}};
  EXPECT_EQ(judge_earlier_retirement(s, false), 1);
  // The entry comes with its folder, as on an installed machine. Work that needs an uninstaller is
  // not finished by a restart, so the result is 2 even with the pending rename and the flag.
  s.uninstall_entries = corwen_machine().uninstall_entries;
  s.install_folders = corwen_machine().install_folders;
  EXPECT_EQ(judge_earlier_retirement(s, true), 2);
  s.uninstall_entries.clear();
  s.install_folders.clear();
  // Without the rename no restart would take the package away, so what gave 1 above now gives 2.
  s.pending_renames.clear();
  EXPECT_EQ(judge_earlier_retirement(s, false), 2);
}

TEST(EarlierClassification, ProgramFolderEntries) {
  // A replaced file may stay under its name plus an id of hex digits and dashes and .previous or
  // .new, as in quorvan.exe.3f2a-01.previous. A trailing backslash marks a folder.
  for (const char* ok :
       {"quorvan.exe", "unins000.msg", "quorvan.exe.3f2a-01.previous", "wireguard.dll.ABCDEF.new",
        "driver\\", "driver\\test-signed\\", "driver\\test-signed\\quorvanwfpv1dev.sys"}) {
    EXPECT_TRUE(earlier_install_entry_allowed(ok)) << ok;
  }
  // The near misses: no id before .previous, an id of xyz that is not hex, two digits in unins00,
  // a capital letter. The id form also does not extend to quorvanuninstall.exe.
  for (const char* foreign :
       {"quorvan.exe.previous", "notes.txt", "quorvanuninstall.exe.01.new", "unins00.exe",
        "unins000.log", "Quorvan.exe", "driver\\other.sys", "other\\", "quorvan.exe.xyz.new"}) {
    EXPECT_FALSE(earlier_install_entry_allowed(foreign)) << foreign;
  }
}

TEST(EarlierClassification, AccessListsAreTrustedOnlyWhenOnlyTheSystemMayChangeThem) {
  // The owner is the administrators group; the system and administrators have full access, and
  // users may read and execute (0x1200a9).
  const std::string base = "O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
  EXPECT_TRUE(earlier_security_descriptor_trusted(base));
  EXPECT_FALSE(earlier_security_descriptor_trusted(base + "(A;;FA;;;BU)"));
  // Inherit-only (IO) means the entry does not apply to the object itself, so full access for the
  // creator owner is accepted; the next line is the same entry without IO.
  EXPECT_TRUE(earlier_security_descriptor_trusted(base + "(A;OICIIO;FA;;;CO)"));
  EXPECT_FALSE(earlier_security_descriptor_trusted(base + "(A;OICI;FA;;;CO)"));
  // A deny entry takes rights away, so it does no harm even for everyone.
  EXPECT_TRUE(earlier_security_descriptor_trusted(base + "(D;;FA;;;WD)"));
  // An audit entry belongs in the S: part. In the D: part it is refused, while the descriptor
  // further down carries the same entry after S: and passes.
  EXPECT_FALSE(earlier_security_descriptor_trusted(base + "(AU;SA;FA;;;WD)"));
  // A rights code that cannot be read is refused and not skipped, and so is the next entry, which
  // has five fields where the format needs six.
  EXPECT_FALSE(earlier_security_descriptor_trusted(base + "(A;;XX;;;BU)"));
  EXPECT_FALSE(earlier_security_descriptor_trusted(base + "(A;;FR;;BU)"));
  EXPECT_TRUE(earlier_security_descriptor_trusted("O:SYG:SYD:PAI(A;;FR;;;WD)S:(AU;SA;FA;;;WD)"));
  // The owner counts by itself, since an owner may rewrite the access list whatever its entries
  // say.
  EXPECT_FALSE(earlier_security_descriptor_trusted("O:BUD:(A;;FA;;;SY)"));
  // A missing access list, like the explicit NO_ACCESS_CONTROL after it, leaves access open to
  // everyone, so neither may pass as a list without bad entries.
  EXPECT_FALSE(earlier_security_descriptor_trusted("O:SYG:SY"));
  EXPECT_FALSE(earlier_security_descriptor_trusted("O:SYD:NO_ACCESS_CONTROL"));
  // One bit beyond a 32-bit access mask, so it is refused and not cut down to 0. The longer number
  // below passes because its extra digits are leading zeros.
  EXPECT_FALSE(earlier_security_descriptor_trusted("O:SYD:(A;;0x100000000;;;BU)"));
  EXPECT_TRUE(earlier_security_descriptor_trusted("O:SYD:(A;;0x0000000000120089;;;BU)"));
}

TEST(EarlierClassification, DriverImagesAndServicePrograms) {
  // The package folder must start with the INF name, in any case, followed by the amd64 mark; the
  // arm64 folder below fails.
  EXPECT_TRUE(earlier_driver_image_matches("QuorvanWfp", "quorvanwfp.inf",
                                           "\\SystemRoot\\System32\\DriverStore\\FileRepository\\"
                                           "QUORVANWFP.inf_amd64_0123abcd\\quorvanwfp.sys"));
  EXPECT_TRUE(
      earlier_driver_image_matches("QuorvanWfpV1Dev", "quorvanwfpv1dev.inf",
                                   "\\??\\C:\\Windows\\system32\\drivers\\QuorvanWfpV1Dev.sys"));
  EXPECT_TRUE(earlier_driver_image_matches("QuorvanWfp", "quorvanwfp.inf",
                                           "System32\\drivers\\quorvanwfp.sys"));
  // Ends like the accepted driver path, but the part before system32 is not the Windows folder, so
  // matching the tail would not be enough.
  EXPECT_FALSE(earlier_driver_image_matches("QuorvanWfp", "quorvanwfp.inf",
                                            "C:\\Temp\\system32\\drivers\\quorvanwfp.sys"));
  EXPECT_FALSE(earlier_driver_image_matches("QuorvanWfp", "quorvanwfp.inf",
                                            "\\SystemRoot\\System32\\DriverStore\\FileRepository\\"
                                            "quorvanwfp.inf_arm64_0123abcd\\quorvanwfp.sys"));
  EXPECT_TRUE(earlier_program_path_allowed("C:\\Program Files\\",
                                           "c:\\program files\\Quorvan v1 Dev\\QuorvanHelper.exe"));
  // The program name is allowed, but it must lie directly in the edition's folder and not in a
  // subfolder.
  EXPECT_FALSE(earlier_program_path_allowed(
      "C:\\Program Files", "C:\\Program Files\\Quorvan v1 Dev\\bin\\quorvanhelper.exe"));
  // The uninstaller belongs to the folder but does not count as a program that a service may run.
  EXPECT_FALSE(earlier_program_path_allowed("C:\\Program Files",
                                            "C:\\Program Files\\Quorvan v1 Dev\\unins000.exe"));
  // Blanks and tabs around the command and one pair of quotes go; the blank inside the path stays.
  // A lone quote has no partner and is returned as it is.
  EXPECT_EQ(unquote_command_path("  \"C:\\a b\\c.exe\"\t"), "C:\\a b\\c.exe");
  EXPECT_EQ(unquote_command_path("\""), "\"");
  // Case is ignored for ASCII letters alone: Q equals q, while É and é remain different.
  EXPECT_TRUE(earlier_names_equal("QuorvanÉ", "quorvanÉ"));
  EXPECT_FALSE(earlier_names_equal("Quorvané", "QuorvanÉ"));
}

}  // namespace
}  // namespace quorvan::migration
