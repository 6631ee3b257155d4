/*
 * Takes the uninstaller's command line, proves that the running program is the installed copy, and
 * then either hands the removal to the recovery tool or relaunches the installed copy elevated.
 * uninstaller_main parses first, and run_uninstaller verifies before it looks at the options. An
 * elevated process gets the full check against the install record, another one only the check of
 * identity, size and protection. A run without the elevated option goes through
 * run_uninstall_attempt, while its elevated relaunch hands over directly.
 */
#include "uninstaller/uninstaller_entry.hpp"

#include <string_view>
#include <vector>

#include "platform/files/machine_root.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/model/user_interaction.hpp"
#include "quorvan_enrollment/client/program_files.hpp"
#include "quorvan_enrollment/installer/public_uninstall.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/recovery/recovery_handoff.hpp"
#include "uninstaller/removal_handoff.hpp"

namespace quorvan::uninstaller {

namespace {

using base::fail;
namespace en = quorvan_enrollment;

// Both options are compared byte for byte and are also written into the relaunch's command line,
// so the parser and attempt_removal must keep the same spelling.
constexpr std::string_view kElevatedOption = "--elevated";
constexpr std::string_view kAfterRestartOption = "--after-restart";
constexpr std::uint32_t kInstallRecordSchema = 3;

void show(std::string_view text, std::uint32_t icon) {
  platform::show_message_box(en::kUninstallCaption, text,
                             platform::kMbOk | icon | platform::kMbSetForeground);
}

// The installed uninstaller is the running program's own file: the same object, of the same
// size, in the protected install folder that users may read and run; with `expected`, also the
// member's content and signer. Nothing of the folder or the file may change meanwhile.
base::Result<void, MigrationError> verify_installed_uninstaller_file(
    const platform::ProtectedFile& own, const UninstallerMember* expected) {
  // Taken from the open handle, not from a path, so the later comparison concerns the very object
  // the caller opened.
  auto own_identity = platform::query_checked_file_identity(own.handle(), false);
  if (!own_identity) return fail(own_identity.error());
  auto own_size = own.checked_size();
  if (!own_size) return fail(own_size.error());

  auto folder = en::open_protected_program_files_dir(false);
  if (!folder) return fail(folder.error());
  auto installed = folder->open_file(en::kUninstallerProgram, false);
  if (!installed) return fail(installed.error());
  auto size = installed->checked_size();
  if (!size) return fail(size.error());
  if (*size != *own_size) return fail(MigrationError::Binding);
  if (auto ok = en::verify_handle_protected_dacl(*folder, &*installed); !ok) {
    return fail(ok.error());
  }
  // A copy elsewhere, a second link or a file moved under this name is another object.
  if (!(installed->identity() == *own_identity)) return fail(MigrationError::Untrusted);
  // Without `expected` the identity above still ties the program to the installed file, but its
  // content is not compared with the record.
  if (expected != nullptr) {
    if (auto ok = migration::verify_file_digest_and_signer(*installed, expected->sha256,
                                                          expected->signer);
        !ok) {
      return fail(ok.error());
    }
  }
  // Read again after the digest, so a file that grew or shrank while it was hashed fails with
  // Binding; the folder is revalidated last to cover the steps above.
  auto again = installed->checked_size();
  if (!again) return fail(again.error());
  if (*again != *size) return fail(MigrationError::Binding);
  if (auto ok = folder->revalidate(); !ok) return fail(ok.error());
  return {};
}

// The removal of a run without the elevated option; the books are kept around it.
std::uint32_t attempt_removal(const UninstallerOptions& options, bool elevated) {
  // `elevated` is the process's real state; options.elevated is false here, because
  // run_uninstaller returns earlier when it is set.
  return en::run_uninstall_attempt(options.after_restart, [&]() -> std::uint32_t {
    if (elevated) return hand_off_to_recovery_tool(options.after_restart);
    // The relaunch is always the installed copy, never the file that runs now.
    auto folder = en::program_files_install_dir();
    if (!folder) return kHandOffFailed;
    std::vector<std::string> arguments{std::string(kElevatedOption)};
    // Appended second because the parser takes `--elevated --after-restart` and refuses the
    // reverse order.
    if (options.after_restart) arguments.emplace_back(kAfterRestartOption);
    return en::run_elevated_copy(folder.value() / std::string(en::kUninstallerProgram), arguments);
  });
}

}  // namespace

std::optional<UninstallerOptions> parse_uninstaller_arguments(
    std::span<const std::string> arguments) {
  // Handled first, since the checks below read arguments[0].
  if (arguments.empty()) return UninstallerOptions{};
  if (arguments.size() == 1 && arguments[0] == kAfterRestartOption) {
    return UninstallerOptions{false, true};
  }
  if (arguments[0] != kElevatedOption) return std::nullopt;
  if (arguments.size() == 1) return UninstallerOptions{true, false};
  if (arguments.size() == 2 && arguments[1] == kAfterRestartOption) {
    return UninstallerOptions{true, true};
  }
  return std::nullopt;
}

// The digest is read first and passed to the record read. The member is found by position: the
// uninstaller has to be the last one of a schema 3 release, and another schema, an empty list or
// another last name gives Evidence.
base::Result<UninstallerMember, MigrationError> find_uninstaller_member() {
  auto digest = migration::read_installed_candidate_digest();
  if (!digest) return fail(digest.error());
  auto installed = migration::read_installed_install_record(*digest);
  if (!installed) return fail(installed.error());
  const migration::InstallRelease& release = installed->release;
  if (release.schema != kInstallRecordSchema || release.members.empty() ||
      release.members.back().name != en::kUninstallerProgram) {
    return fail(MigrationError::Evidence);
  }
  const migration::Member& member = release.members.back();
  // A missing signer is an error, so the full check does not go on without a publisher to compare
  // with.
  if (!member.signer) return fail(MigrationError::Untrusted);
  return UninstallerMember{member.bytes, member.sha256, *member.signer};
}

base::Result<void, MigrationError> verify_running_uninstaller(bool full) {
  auto path = platform::current_program_path();
  if (!path.ok() || !path->has_parent_path()) return fail(MigrationError::Persistence);
  auto own_folder = platform::ProtectedDirectory::open(path->parent_path());
  if (!own_folder) return fail(MigrationError::Persistence);
  auto own = own_folder->open_file(path->filename().string(), false);
  if (!own) return fail(MigrationError::Persistence);
  if (!full) return verify_installed_uninstaller_file(*own, nullptr);
  auto member = find_uninstaller_member();
  if (!member) return fail(member.error());
  auto size = own->checked_size();
  if (!size) return fail(size.error());
  // The helper below also requires the installed file to have this size, so the record, the
  // running file and the installed file agree before anything is hashed.
  if (*size != member->bytes) return fail(MigrationError::Untrusted);
  return verify_installed_uninstaller_file(*own, &*member);
}

std::uint32_t run_uninstaller(const UninstallerOptions& options) {
  const bool elevated = en::running_elevated();
  if (!verify_running_uninstaller(elevated).ok()) {
    show(kVerificationFailedMessage, platform::kMbIconWarning);
    return kHandOffFailed;
  }
  if (options.elevated) {
    // The relaunching parent keeps the books; this run only hands the removal over.
    if (!elevated) {
      // Refused instead of relaunched: starting one more elevated copy from here could repeat
      // without end.
      show(en::kNotAdministratorMessage, platform::kMbIconWarning);
      return kHandOffFailed;
    }
    return hand_off_to_recovery_tool(options.after_restart);
  }
  return attempt_removal(options, elevated);
}

// A refused command line returns before the verification, so it shows no message box.
int uninstaller_main(std::span<const std::string> arguments) {
  const auto options = parse_uninstaller_arguments(arguments);
  if (!options) return kRefusedCommandLine;
  return static_cast<int>(run_uninstaller(*options));
}

}  // namespace quorvan::uninstaller
