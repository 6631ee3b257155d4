/*
 * Lays out an installation inside a temporary machine root and lets tests change it and read its
 * traces. The constructor writes the publisher's root certificate, the signed uninstaller and the
 * release description, and ends with put_recovery_tool, which writes the tool, updates its member
 * in `release` and has write_record store the record and a fresh install store. A test that edits
 * `release` therefore has to call put_recovery_tool again before the change reaches the disk. The
 * remaining methods work through the user's registry keys and through small files under the
 * machine root.
 */
#include "support/installed_root.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "base/json/record.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/files/program_folders.hpp"
#include "platform/model/registry.hpp"
#include "platform/security/tls_identity.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/removal/uninstall_entry.hpp"
#include "testing/machine/fresh_machine.hpp"

namespace quorvan::uninstaller::test {

namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;
using migration::Digest32;

// The recovery tool's place in the schema 3 member list; put_recovery_tool writes the script's
// size and digest there, so it has to follow the order of release_member_names.
constexpr std::size_t kRecoveryMember = 1;

// A missing or unreadable file gives an empty string, which the constructor treats as a failed
// layout.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's content and sets its mode explicitly, so the process's umask has no say in
// it. The inner block closes the stream before the mode changes.
bool write_all(const fs::path& path, const std::string& bytes, fs::perms mode) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) return false;
  }
  fs::permissions(path, mode, ec);
  return !ec;
}

// Gives a digest of one repeated byte, so that fields filled with different values can be told
// apart.
Digest32 filled(std::uint8_t value) {
  Digest32 d;
  d.fill(value);
  return d;
}

// Low byte first with a zero high byte, which is right for ASCII text only, and closed by a
// two-byte terminator: "Hi" becomes 48 00 69 00 00 00.
std::vector<std::uint8_t> utf16_value(std::string_view text) {
  std::vector<std::uint8_t> units;
  for (char c : text) units.insert(units.end(), {static_cast<std::uint8_t>(c), 0});
  units.insert(units.end(), {0, 0});
  return units;
}

// The user's key of that path, opened (and made where missing) one name at a time.
std::optional<platform::RegistryKey> user_key(std::string_view key_path) {
  // For `A\B` the first round opens A and leaves `B`; the second finds no separator, opens B below
  // A and empties the path. An empty path gives the current user's root key.
  platform::RegistryKey key = platform::RegistryKey::current_user();
  while (!key_path.empty()) {
    const auto cut = key_path.find('\\');
    auto next = platform::reg_create_key(key, key_path.substr(0, cut), 0, 0, nullptr);
    if (!next.ok()) return std::nullopt;
    key = std::move(next->key);
    key_path = cut == std::string_view::npos ? std::string_view() : key_path.substr(cut + 1);
  }
  return key;
}

// Reading goes through user_key, so asking for a value under a missing key creates that key; the
// value itself is still reported as absent.
std::optional<std::string> user_value(std::string_view key_path, std::string_view name) {
  auto key = user_key(key_path);
  if (!key) return std::nullopt;
  auto value = platform::reg_query_value(*key, name);
  if (!value.ok()) return std::nullopt;
  std::string text;
  // Keeps the low byte of each pair, the reverse of utf16_value, and stops at the terminator. The
  // bound `i + 1` leaves out an odd last byte.
  for (std::size_t i = 0; i + 1 < value->data.size(); i += 2) {
    if (value->data[i] == 0 && value->data[i + 1] == 0) break;
    text += static_cast<char>(value->data[i]);
  }
  return text;
}

}  // namespace

// A constructor has no result to return, so each failed step leaves early with `ready` still
// false, and fixtures test that flag before they use the root.
InstalledRoot::InstalledRoot() {
  auto boundary = migration::gen2_boundary_dir();
  auto install = migration::product_install_dir();
  auto roots = platform::publisher_roots_path();
  auto leaf_der = platform::read_pem_certificates(publisher.leaf_pem());
  if (::chmod(machine.root().c_str(), 0755) != 0 || !boundary.ok() || !install.ok() ||
      !roots.ok() || !leaf_der.ok() || leaf_der->empty()) {
    return;
  }
  // The signer is identified by the SHA-256 of the leaf certificate in DER form, and the same
  // value goes into each signed member below.
  const Digest32 signer = platform::sha256(leaf_der->front());
  // The product's folder in ProgramData, as the installer makes it.
  if (!write_all(roots.value(), publisher.root_pem(), fs::perms(0644)) ||
      !testing::describe_as_product(roots.value().parent_path())) {
    return;
  }

  // The uninstaller is the program the build made, signed as a release signs it.
  const std::string program = read_all(QUORVAN_UNINSTALLER_PROGRAM);
  // The same bytes are written, signed and later hashed into the record, so the three agree.
  if (program.empty() || !write_all(uninstaller(), program, fs::perms(0755)) ||
      !write_all(platform::signature_path_of(uninstaller()),
                 publisher.sign_detached_timestamped(program), fs::perms(0644))) {
    return;
  }
  std::error_code ec;
  fs::permissions(install.value(), fs::perms(0755), ec);

  // find_uninstaller_member accepts schema 3 only, and the member names below are asked for with
  // the same number.
  release.schema = 3;
  release.client_version = "1.0.11";
  release.authority.baseline = "baseline-1";
  release.authority.key_id = "key-1";
  release.authority.public_key = filled(1);
  release.authority.minimum_sequence = 1;
  release.authority.maximum_lifetime_seconds = 86'400;
  release.authority.service_ca_sha256 = filled(2);
  release.authority.permit_sha256 = filled(3);
  const auto names = migration::release_member_names(3);
  // Runs parallel to `names`, with 13 entries for the schema 3 list. The recovery tool at index 1
  // and the uninstaller at the end have to be signed, since the uninstaller refuses a member
  // without a signer. A longer list of names needs more entries here.
  const bool signed_member[] = {true,  true,  false, false, true, false, false,
                                false, false, true,  true,  true, true};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Each member starts with size 100 and a digest filled with 0x40 + i, so index 3 gets bytes of
    // 0x43. Only the uninstaller and the recovery tool get the size and digest of a file on disk
    // afterwards.
    migration::Member member{std::string(names[i]), 100, filled(static_cast<std::uint8_t>(0x40 + i)),
                             {}};
    if (signed_member[i]) member.signer = signer;
    release.members.push_back(member);
  }
  // The uninstaller is the last member, as find_uninstaller_member expects.
  release.members.back().bytes = program.size();
  release.members.back().sha256 = platform::sha256(program);
  if (!migration::write_uninstall_entry(release.client_version, true).ok()) return;
  // Comes last because it writes the record from `release`, which has to be complete by then.
  ready = put_recovery_tool("", 0);
}

fs::path InstalledRoot::uninstaller() const {
  auto install = migration::product_install_dir();
  return install.ok() ? install.value() / "QuorvanUninstall.exe" : fs::path();
}

fs::path InstalledRoot::recovery_tool() const {
  auto boundary = migration::gen2_boundary_dir();
  return boundary.ok() ? boundary.value() / "QuorvanRecovery.exe" : fs::path();
}

// `output` is placed between single quotes in the script, so it must not hold one itself. `printf
// '%s'` adds no line feed and leaves percent signs alone; a caller that wants a finished line
// passes the "\n".
bool InstalledRoot::put_recovery_tool(const std::string& output, int exit_code) {
  const fs::path runs = machine.root() / "tool-runs";
  std::string script = "#!/bin/sh\necho \"$*\" >> '" + runs.string() + "'\nprintf '%s' '" +
                       output + "'\nexit " + std::to_string(exit_code) + "\n";
  if (!write_all(recovery_tool(), script, fs::perms(0755)) ||
      !write_all(platform::signature_path_of(recovery_tool()),
                 publisher.sign_detached_timestamped(script), fs::perms(0644))) {
    return false;
  }
  // The Boundary folder and what it holds, as the installer makes and places them.
  for (const fs::path& path : {recovery_tool().parent_path().parent_path(),
                               recovery_tool().parent_path(), recovery_tool(),
                               platform::signature_path_of(recovery_tool())}) {
    // Goes from the outer folder down to the signature file; a failure stops here, before the
    // record is touched.
    if (!testing::describe_as_product(path)) return false;
  }
  // Needs the member list the constructor built, since it writes to index 1 of it.
  release.members[kRecoveryMember].bytes = script.size();
  release.members[kRecoveryMember].sha256 = platform::sha256(script);
  return write_record();
}

// Appends in place, without signing again or calling write_record, which is what makes the file
// differ from its record.
void InstalledRoot::grow_recovery_tool() {
  std::ofstream(recovery_tool(), std::ios::binary | std::ios::app) << "\n";
}

bool InstalledRoot::write_record() {
  auto gen2 = migration::program_data_directory();
  if (!gen2.ok()) return false;
  // The text is kept because the store needs the digest of exactly the bytes written to disk.
  const std::string record = base::json::write_json(release);
  const fs::path record_path =
      gen2.value() / "Quorvan" / "Gen2" / std::string(migration::kInstallRecordName);
  // Written with its folder's descriptor, as the installer writes it.
  if (!write_all(record_path, record, fs::perms(0644)) ||
      !testing::describe_as_product(record_path)) {
    return false;
  }
  // The store is made afresh for each record: its anchor names the record's digest.
  std::error_code ec;
  // Without this, the store would still name the digest of the record before. A store that does
  // not exist yet is no error for remove_all.
  fs::remove_all(gen2.value() / "Quorvan" / "Installer-Gen2", ec);
  migration::Journal first;
  first.transaction.fill(1);
  first.sequence = 1;
  first.boot.fill(2);
  // Links the store to the record: changing the record without this step would leave the two in
  // disagreement.
  first.candidate = platform::sha256(record);
  migration::Id16 installation;
  installation.fill(7);
  return migration::bootstrap_install_store(installation, first).ok();
}

// No log file means no run and gives an empty list. put_recovery_tool does not clear the log, so
// runs of earlier scripts stay in it.
std::vector<std::string> InstalledRoot::tool_runs() const {
  std::ifstream in(machine.root() / "tool-runs");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<std::string> InstalledRoot::run_once() const {
  return user_value(migration::kRunOnceKey, migration::kUninstallContinuationValue);
}

std::optional<std::string> InstalledRoot::client_autostart() const {
  return user_value(migration::kRunKey, migration::kClientAutostartValue);
}

// Failures return silently, so a caller checks with client_autostart() that the value is there, as
// the Uninstaller fixture does.
void InstalledRoot::put_client_autostart() const {
  auto install = migration::product_install_dir();
  if (!install.ok()) return;
  auto drive = platform::system_drive_path(install.value());
  if (!drive.ok()) return;
  auto key = user_key(migration::kRunKey);
  if (!key) return;
  (void)platform::reg_set_value(*key, migration::kClientAutostartValue, reg::kRegSz,
                                utf16_value(migration::client_autostart_command(drive.value())));
}

// The choice lasts until the file is removed, which is how a test lets the prompt succeed again.
void InstalledRoot::decline_elevation() const {
  write_all(machine.root() / "desktop" / "elevation", "decline\n", fs::perms(0644));
}

void InstalledRoot::run_unelevated() const {
  // Every process of the root finds its token unreadable and so runs as a standard user.
  (void)platform::set_injected_fault(machine.root(), "OpenProcessToken", 5);
}

// Replaces the file, so a second call drops the lines of the first instead of adding to them.
void InstalledRoot::answer(const std::string& lines) const {
  write_all(machine.root() / "desktop" / "answers", lines, fs::perms(0644));
}

}  // namespace quorvan::uninstaller::test
