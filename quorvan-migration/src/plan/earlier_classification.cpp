/*
 * Judges from a snapshot of a machine whether no earlier installation is left, whether one can be
 * retired by a plan, or whether it must be refused. classify_earlier_installation first sends any
 * sign of the current edition to a separate, stricter check. Otherwise it goes through uninstall
 * entries, folders, services, driver packages, updates and data in turn, adding to a
 * RetirementPlan, and the first item it cannot prove ends the run with a Refusal, which discards
 * the plan so far. The path, name and security descriptor checks are text comparisons against
 * fixed lists. judge_earlier_retirement reduces the verdict to a number.
 */
#include "quorvan_migration/plan/earlier_classification.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "quorvan_migration/records/install_records.hpp"

namespace quorvan::migration {
namespace {

constexpr std::array<std::string_view, 4> kCurrentServiceNames = {
    "QuorvanWfpV1Gen2", "QuorvanGen2RouteService", "QuorvanProtectionRecovery",
    "QuorvanInstallResume"};
// Kept apart from the names above because it does not prove the current edition.
// classify_current_edition tolerates it, while the earlier path reads the same name as a sign of
// the earlier updater.
constexpr std::string_view kCurrentUpdaterName = "QuorvanUpdate";
constexpr std::string_view kCurrentDriverInf = "quorvanwfpv1gen2.inf";

struct EarlierDriver {
  std::string_view service;
  std::string_view inf;
};
// Pairs each driver service with its INF. The INF names are repeated in the driver package check
// of classify_earlier_installation, so a new row needs a change there too.
constexpr std::array<EarlierDriver, 2> kEarlierDrivers = {
    {{"QuorvanWfpV1Dev", "quorvanwfpv1dev.inf"}, {"QuorvanWfp", "quorvanwfp.inf"}}};

// Names are in lower case and one_of compares exactly, so a path must be lowered before it is
// looked up. The array size must equal the number of names, or the unused places become empty
// names that match an empty path.
constexpr std::array<std::string_view, 20> kTopLevelFiles = {"quorvan.exe",
                                                             "wireguard.dll",
                                                             "package-id.txt",
                                                             "quorvanclient.exe",
                                                             "quorvanhelper.exe",
                                                             "quorvanupdate.exe",
                                                             "quorvan-v1-dev.exe",
                                                             "payload-sha256.json",
                                                             "quorvanwfpv1dev.inf",
                                                             "quorvanwfpv1dev.sys",
                                                             "quorvanwfpv1dev.cat",
                                                             "manage-v1release.ps1",
                                                             "quorvanuninstall.exe",
                                                             "quorvan-kestrin-test.exe",
                                                             "manage-v1ownerbeta.ps1",
                                                             "quorvanbetaapicheck.exe",
                                                             "wireguardnt-license.txt",
                                                             "quorvan-corwen-preview.exe",
                                                             "quorvan-location-license.txt",
                                                             "manage-v1devinstallation.ps1"};

// Paths are relative to the install folder. Folders are listed with a trailing backslash, so a
// file called "driver" does not match.
constexpr std::array<std::string_view, 6> kDriverFolderEntries = {
    "driver\\",
    "driver\\test-signed\\",
    "driver\\test-signed\\payload-sha256.json",
    "driver\\test-signed\\quorvanwfpv1dev.inf",
    "driver\\test-signed\\quorvanwfpv1dev.sys",
    "driver\\test-signed\\quorvanwfpv1dev.cat"};

// Programs that a service may run from an install folder. earlier_program_path_allowed lowers the
// file name before looking here.
constexpr std::array<std::string_view, 8> kServicePrograms = {"quorvan.exe",
                                                              "quorvanclient.exe",
                                                              "quorvanhelper.exe",
                                                              "quorvanupdate.exe",
                                                              "quorvan-v1-dev.exe",
                                                              "quorvan-kestrin-test.exe",
                                                              "quorvanbetaapicheck.exe",
                                                              "quorvan-corwen-preview.exe"};

// Any one of these in an install folder keeps plan_entry from naming an uninstaller program to
// run. The files are still allowed in the folder.
constexpr std::array<std::string_view, 6> kDevelopmentArtefacts = {
    "quorvanupdate.exe",      "quorvan-v1-dev.exe",      "manage-v1release.ps1",
    "manage-v1ownerbeta.ps1", "quorvanbetaapicheck.exe", "manage-v1devinstallation.ps1"};

constexpr std::string_view kTrustedInstallerSid =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// Write, delete, ownership and generic write or all rights.
constexpr std::uint32_t kChangingRights = 0x500D0156;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && earlier_names_equal(text.substr(0, prefix.size()), prefix);
}

// "C:\" becomes "C:", so that default_location can add exactly one backslash whether or not the
// root had one.
std::string_view without_trailing_backslashes(std::string_view path) {
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return path;
}

std::string default_location(std::string_view root, std::string_view folder) {
  return std::string(without_trailing_backslashes(root)) + "\\" + std::string(folder);
}

// "unins" + three digits + one of the extensions.
bool setup_uninstaller_file(std::string_view name, std::initializer_list<std::string_view> exts) {
  // The length is 5 + 3 + 1 + 3 = 12, as in "unins000.exe". It is tested first, so the fixed
  // positions below are within the text.
  if (name.size() != 12 || !name.starts_with("unins")) return false;
  if (!is_digit(name[5]) || !is_digit(name[6]) || !is_digit(name[7]) || name[8] != '.') {
    return false;
  }
  const std::string_view ext = name.substr(9);
  return std::find(exts.begin(), exts.end(), ext) != exts.end();
}

// Recognises a kept copy such as "quorvan.exe.3f-2a.previous": without the suffix, the last dot
// splits it into the base "quorvan.exe" and the middle "3f-2a". The middle must be 1 to 64
// hexadecimal digits or hyphens, and the base a known top-level file. "quorvan.exe.previous"
// fails, because its middle would be "exe".
bool backup_copy(std::string_view path) {
  for (std::string_view suffix : {std::string_view(".previous"), std::string_view(".new")}) {
    if (!path.ends_with(suffix)) continue;
    const std::string_view rest = path.substr(0, path.size() - suffix.size());
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) continue;
    const std::string_view middle = rest.substr(dot + 1);
    const std::string_view base = rest.substr(0, dot);
    if (middle.empty() || middle.size() > 64) continue;
    if (!std::all_of(middle.begin(), middle.end(), [](char c) { return is_hex(c) || c == '-'; })) {
      continue;
    }
    // Copies of the uninstaller are excluded although the file itself is on the list.
    if (base != "quorvanuninstall.exe" && one_of(kTopLevelFiles, base)) return true;
  }
  return false;
}

bool current_service_name(std::string_view name) {
  return std::any_of(kCurrentServiceNames.begin(), kCurrentServiceNames.end(),
                     [&](std::string_view own) { return earlier_names_equal(name, own); });
}

// No data folder, or one that is already protected, leaves nothing to do for data.
bool data_folder_settled(const EarlierSnapshot& s) {
  return !s.data_folder || s.data_folder->is_protected;
}

// The path a pending rename names, in the form the roots are compared in.
std::string pending_rename_path(std::string_view entry) {
  while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
  while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
  while (!entry.empty() && entry.front() == '!') entry.remove_prefix(1);
  if (entry.starts_with("\\??\\") || entry.starts_with("\\\\?\\")) entry.remove_prefix(4);
  return lowered(entry) + "\\";
}

// Knows major versions 0 and 1 only: "1.4.2" gives 1, while "2.0.0" and text that is not a
// semantic version give nothing, which plan_entry turns into a refusal.
std::optional<int> major_version(std::string_view version) {
  if (!is_semantic_version(version)) return std::nullopt;
  const std::string_view major = version.substr(0, version.find('.'));
  if (major == "0") return 0;
  if (major == "1") return 1;
  return std::nullopt;
}

// Reached when the current edition has left a sign. Whatever belongs only to an earlier edition
// then causes a refusal, and no plan is made on this path. Empty lists pass, since all_of is true
// for them.
EarlierVerdict classify_current_edition(const EarlierSnapshot& s) {
  const bool services_current = std::all_of(s.services.begin(), s.services.end(), [](auto& svc) {
    return current_service_name(svc.name) || earlier_names_equal(svc.name, kCurrentUpdaterName);
  });
  const bool folders_current = std::all_of(s.install_folders.begin(), s.install_folders.end(),
                                           [](auto& f) { return f.folder_name == "Quorvan"; });
  const bool packages_current =
      std::all_of(s.driver_packages.begin(), s.driver_packages.end(),
                  [](auto& p) { return p.store_name == kCurrentDriverInf; });
  if (s.uninstall_entries.empty() && s.recovery_tasks.empty() && services_current &&
      folders_current && data_folder_settled(s) && packages_current) {
    return NothingEarlier{};
  }
  return Refusal{"earlier_quorvan_next_to_gen2"};
}

// The row is the position in kEarlierEditions, and plan_entry derives the kind from it. Reordering
// that table would change the kinds.
struct Edition {
  std::size_t row;
  const EarlierEdition* edition;
};

std::optional<Edition> edition_of(std::string_view app_id) {
  // 36 characters is the length of a GUID without braces. The comparison is exact, including case.
  if (app_id.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < kEarlierEditions.size(); ++i) {
    if (kEarlierEditions[i].app_id == app_id) return Edition{i, &kEarlierEditions[i]};
  }
  return std::nullopt;
}

const EarlierFolder* folder_named(const EarlierSnapshot& s, std::string_view name) {
  for (const EarlierFolder& folder : s.install_folders) {
    if (earlier_names_equal(folder.folder_name, name)) return &folder;
  }
  return nullptr;
}

bool listed(const EarlierFolder& folder, std::string_view entry) {
  return std::find(folder.entries.begin(), folder.entries.end(), entry) != folder.entries.end();
}

// One Uninstall entry into the plan, or the reason it cannot be.
std::optional<std::string> plan_entry(const EarlierSnapshot& s, const EarlierUninstallEntry& e,
                                      RetirementPlan& plan) {
  const auto edition = edition_of(e.app_id);
  if (!edition) return "earlier_quorvan_entry_unknown";
  int kind = 0;
  // Row 0 covers two kinds and needs the version to tell them apart: "0.9.0" gives kind 0 and
  // "1.2.0" gives kind 1. The other rows have one kind whatever the version, so a missing version
  // is refused for row 0 only.
  switch (edition->row) {
    case 0: {
      const auto major = e.display_version ? major_version(*e.display_version) : std::nullopt;
      if (!major) return "earlier_quorvan_version_unknown";
      kind = *major;
      break;
    }
    case 1:
      kind = 3;
      break;
    case 2:
      kind = 2;
      break;
    case 3:
      kind = 4;
      break;
    default:
      kind = 5;
      break;
  }
  if (!e.display_name || *e.display_name != edition->edition->name || !e.publisher ||
      *e.publisher != "Quorvan") {
    return "earlier_quorvan_entry_not_exact";
  }
  // The location is built from the root and the edition name, and the entry must agree with it.
  // From here on this text is used instead of the one in the entry.
  const std::string location = default_location(s.program_files_root, edition->edition->name);
  if (!e.install_location ||
      !earlier_names_equal(without_trailing_backslashes(*e.install_location), location)) {
    return "earlier_quorvan_location_not_default";
  }
  const std::string command = e.uninstall_string ? unquote_command_path(*e.uninstall_string) : "";
  // Capping the offset at the command's length gives an empty view for a short or missing command,
  // where substr would otherwise throw.
  const std::string_view file =
      std::string_view(command).substr(std::min(command.size(), location.size() + 1));
  const bool prefix_ok = command.size() == location.size() + 1 + 12 &&
                         starts_with_ignoring_case(command, location) &&
                         command[location.size()] == '\\';
  // The indexes 5 to 7 are read only after prefix_ok has proved that the file has 12 characters.
  // "unins" and the extension may be all lower or all upper case, but not mixed.
  const bool file_ok = prefix_ok && (file.starts_with("unins") || file.starts_with("UNINS")) &&
                       is_digit(file[5]) && is_digit(file[6]) && is_digit(file[7]) &&
                       (file.ends_with(".exe") || file.ends_with(".EXE"));
  if (!file_ok) return "earlier_quorvan_uninstaller_not_exact";
  const std::string digits(file.substr(5, 3));

  EarlierUninstaller uninstaller;
  uninstaller.display_version = e.display_version.value_or("");
  uninstaller.install_directory = location;
  uninstaller.app_id = e.app_id;
  uninstaller.kind = kind;
  // Only these kinds can get a program to run, and only if the folder lists the .exe, .dat and
  // .msg with the same number and no development artefact. Otherwise the program stays unset, but
  // the entry still joins the plan.
  if (kind == 0 || kind == 4 || kind == 5) {
    const EarlierFolder* folder = folder_named(s, edition->edition->name);
    const bool complete = folder != nullptr && listed(*folder, "unins" + digits + ".exe") &&
                          listed(*folder, "unins" + digits + ".dat") &&
                          listed(*folder, "unins" + digits + ".msg");
    const bool development =
        folder != nullptr &&
        std::any_of(kDevelopmentArtefacts.begin(), kDevelopmentArtefacts.end(),
                    [&](std::string_view name) { return listed(*folder, name); });
    if (complete && !development) uninstaller.program = location + "\\unins" + digits + ".exe";
  }
  // The same application can be listed in both registry views. It gets one uninstaller, and the
  // entries must agree on all of it, but each entry is recorded below with its own view.
  auto same = std::find_if(plan.uninstallers.begin(), plan.uninstallers.end(),
                           [&](const EarlierUninstaller& u) { return u.app_id == e.app_id; });
  if (same == plan.uninstallers.end()) {
    plan.uninstallers.push_back(std::move(uninstaller));
  } else if (!(*same == uninstaller)) {
    return "earlier_quorvan_entries_disagree";
  }
  plan.uninstall_entries.push_back({e.app_id, e.view64});
  return std::nullopt;
}

bool published_inf_name(std::string_view name) {
  // Allows one to nine digits: "oem1.inf" has 8 characters, and 3 + 9 + 4 makes 16. For
  // "oem12.inf" the number is the 9 - 7 = 2 characters from position 3.
  if (name.size() < 8 || name.size() > 16) return false;
  if (!starts_with_ignoring_case(name, "oem")) return false;
  if (!earlier_names_equal(name.substr(name.size() - 4), ".inf")) return false;
  const std::string_view number = name.substr(3, name.size() - 7);
  return !number.empty() && std::all_of(number.begin(), number.end(), is_digit);
}

// Turns the rights field of an access entry into a mask, from either a hexadecimal number or a run
// of two-letter SDDL codes. Text it cannot read gives nothing, which ace_trusted treats as a
// reason to refuse; empty text gives 0.
std::optional<std::uint32_t> rights_mask(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    std::string_view hex = text.substr(2);
    if (hex.empty() || !std::all_of(hex.begin(), hex.end(), is_hex)) return std::nullopt;
    while (hex.size() > 1 && hex.front() == '0') hex.remove_prefix(1);
    // With leading zeros gone, more than eight digits would not fit in 32 bits and the high ones
    // would be lost.
    if (hex.size() > 8) return std::nullopt;
    std::uint32_t mask = 0;
    for (char c : hex) {
      const char l = lower(c);
      mask = mask * 16 + static_cast<std::uint32_t>(is_digit(l) ? l - '0' : l - 'a' + 10);
    }
    return mask;
  }
  struct Code {
    std::string_view name;
    std::uint32_t bits;
  };
  static constexpr Code kCodes[] = {{"CC", 0x1},        {"DC", 0x2},        {"LC", 0x4},
                                    {"SW", 0x8},        {"RP", 0x10},       {"WP", 0x20},
                                    {"DT", 0x40},       {"LO", 0x80},       {"CR", 0x100},
                                    {"SD", 0x10000},    {"RC", 0x20000},    {"WD", 0x40000},
                                    {"WO", 0x80000},    {"FA", 0x1F01FF},   {"FR", 0x120089},
                                    {"FW", 0x120116},   {"FX", 0x1200A0},   {"GA", 0x10000000},
                                    {"GX", 0x20000000}, {"GW", 0x40000000}, {"GR", 0x80000000}};
  if (text.size() % 2 != 0) return std::nullopt;
  std::uint32_t mask = 0;
  // Codes are combined by OR: "FRSD" gives 0x120089 | 0x10000 = 0x130089. One unknown pair rejects
  // the whole field.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string_view code = text.substr(i, 2);
    const auto* found = std::find_if(std::begin(kCodes), std::end(kCodes),
                                     [&](const Code& c) { return c.name == code; });
    if (found == std::end(kCodes)) return std::nullopt;
    mask |= found->bits;
  }
  return mask;
}

bool has_flag(std::string_view flags, std::string_view flag) {
  // Steps by pairs, so a flag that straddles two of them is not found: "CIOI" contains the letters
  // IO in the middle but reads as CI and OI.
  for (std::size_t i = 0; i + 2 <= flags.size(); i += 2) {
    if (flags.substr(i, 2) == flag) return true;
  }
  return false;
}

// SY is Local System and BA the built-in Administrators group. The third is accepted only as a
// full SID.
bool trusted_trustee(std::string_view sid) {
  return sid == "SY" || sid == "BA" || sid == kTrustedInstallerSid;
}

bool ace_trusted(std::string_view ace) {
  std::array<std::string_view, 6> fields;
  std::size_t count = 0;
  std::size_t start = 0;
  // Runs one step past the end so that the last field is closed as well. "A;OICI;FA;;;SY" gives
  // exactly six fields; an entry with more, such as a conditional one, is refused.
  for (std::size_t i = 0; i <= ace.size(); ++i) {
    if (i == ace.size() || ace[i] == ';') {
      if (count == fields.size()) return false;
      fields[count++] = ace.substr(start, i - start);
      start = i + 1;
    }
  }
  if (count != fields.size()) return false;
  // A deny entry can only take rights away, so its contents do not matter. Types other than plain
  // allow and deny are refused.
  if (fields[0] == "D") return true;
  if (fields[0] != "A") return false;
  const auto mask = rights_mask(fields[2]);
  if (!mask) return false;
  // Entries that cannot change anything may name any account, for example read access for all
  // users.
  if ((*mask & kChangingRights) == 0) return true;
  // CO, the creator owner, is accepted only with IO: an inherit-only entry does not apply to the
  // object itself, just to what is created below it.
  return trusted_trustee(fields[5]) || (fields[5] == "CO" && has_flag(fields[1], "IO"));
}

}  // namespace

bool earlier_names_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// Removes quotes only when they enclose the whole text. "C:\a b.exe" in quotes and followed by
// arguments keeps its quotes, and the exact path comparisons then fail.
std::string unquote_command_path(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  return std::string(text);
}

bool earlier_uninstallers_equal(const std::vector<EarlierUninstaller>& a,
                                const std::vector<EarlierUninstaller>& b) {
  return a == b;
}

// Expects a path relative to the install folder and already in lower case, since these lookups are
// exact.
bool earlier_install_entry_allowed(std::string_view path) {
  if (one_of(kTopLevelFiles, path) || one_of(kDriverFolderEntries, path)) return true;
  if (setup_uninstaller_file(path, {"exe", "dat", "msg"})) return true;
  return backup_copy(path);
}

// The program must lie directly in the default folder of an earlier edition. Since the split is at
// the last backslash, a file in a subfolder leaves a longer folder text that matches none of them.
bool earlier_program_path_allowed(std::string_view program_files_root, std::string_view program) {
  const auto slash = program.rfind('\\');
  if (slash == std::string_view::npos) return false;
  const std::string_view folder = program.substr(0, slash);
  const std::string name = lowered(program.substr(slash + 1));
  if (!one_of(kServicePrograms, name)) return false;
  return std::any_of(kEarlierEditions.begin(), kEarlierEditions.end(), [&](const auto& e) {
    return earlier_names_equal(folder, default_location(program_files_root, e.name));
  });
}

bool earlier_driver_image_matches(std::string_view service_name, std::string_view inf_name,
                                  std::string_view image_path) {
  // Lowered once here, so the later comparisons can be exact.
  const std::string path = lowered(unquote_command_path(image_path));
  std::string_view rest = path;
  if (rest.starts_with("\\??\\")) rest.remove_prefix(4);
  // Reduces the spellings of the Windows folder to one form starting at "system32\":
  // "\SystemRoot\" is 12 characters and "c:\windows\" is 11. A path already relative to that
  // folder is left as it is, and anything else is refused.
  if (rest.starts_with("\\systemroot\\")) {
    rest.remove_prefix(12);
  } else if (rest.size() >= 11 && rest[0] >= 'a' && rest[0] <= 'z' &&
             rest.substr(1, 10) == ":\\windows\\") {
    rest.remove_prefix(11);
  } else if (!rest.starts_with("system32\\")) {
    return false;
  }
  const std::string image = lowered(service_name) + ".sys";
  if (rest == "system32\\drivers\\" + image) return true;
  // The other accepted place is a driver store folder, for example "quorvanwfp.inf_amd64_0a1b".
  // After the prefix come 1 to 32 hexadecimal digits, and the image must lie directly in that
  // folder.
  const std::string store =
      "system32\\driverstore\\filerepository\\" + lowered(inf_name) + "_amd64_";
  if (!rest.starts_with(store)) return false;
  rest.remove_prefix(store.size());
  const auto slash = rest.find('\\');
  if (slash == std::string_view::npos || slash == 0 || slash > 32) return false;
  const std::string_view hex = rest.substr(0, slash);
  return std::all_of(hex.begin(), hex.end(), is_hex) && rest.substr(slash + 1) == image;
}

// Checks the text form of a descriptor in its fixed order: owner, optional group, access list. It
// passes only if the owner is one of three accounts and ace_trusted accepts each entry. A
// descriptor without an access list fails.
bool earlier_security_descriptor_trusted(std::string_view sddl) {
  if (!sddl.starts_with("O:")) return false;
  std::string_view rest = sddl.substr(2);
  bool owner_ok = false;
  for (std::string_view owner :
       {std::string_view("SY"), std::string_view("BA"), kTrustedInstallerSid}) {
    if (!rest.starts_with(owner)) continue;
    const std::string_view next = rest.substr(owner.size());
    // The owner must be followed directly by the next section, so a longer value that merely
    // begins with "SY" or "BA" is not taken for it.
    if (next.starts_with("D:") || next.starts_with("G:") || next.starts_with("S:")) {
      rest = next;
      owner_ok = true;
      break;
    }
  }
  if (!owner_ok) return false;
  if (rest.starts_with("G:")) {
    // The group is skipped, not judged. If no section follows, the rest becomes empty and the test
    // for "D:" below refuses it.
    const auto d = rest.find("D:");
    const auto s = rest.find("S:");
    rest = rest.substr(std::min(d, s) == std::string_view::npos ? rest.size() : std::min(d, s));
  }
  if (!rest.starts_with("D:")) return false;
  std::string_view dacl = rest.substr(2);
  // The access list runs to the system list, which is not judged here.
  std::size_t end = 0;
  int depth = 0;
  for (; end < dacl.size(); ++end) {
    if (dacl[end] == '(') ++depth;
    if (dacl[end] == ')') --depth;
    // Looks for the system list only outside parentheses, so the same two characters inside an
    // entry do not cut the access list short.
    if (depth == 0 && dacl.substr(end).starts_with("S:")) break;
  }
  dacl = dacl.substr(0, end);
  // This text stands for a null access list, which would give everyone full access.
  if (dacl.find("NO_ACCESS_CONTROL") != std::string_view::npos) return false;
  // Flags such as P, AI and AR before the entries.
  while (!dacl.empty() && dacl.front() != '(') {
    if (dacl.front() < 'A' || dacl.front() > 'Z') return false;
    dacl.remove_prefix(1);
  }
  // Each pass takes one parenthesised entry, and nothing may stand between entries. An access list
  // with no entries passes, because it grants no access to anyone.
  while (!dacl.empty()) {
    if (dacl.front() != '(') return false;
    const auto close = dacl.find(')');
    if (close == std::string_view::npos) return false;
    if (!ace_trusted(dacl.substr(1, close - 1))) return false;
    dacl.remove_prefix(close + 1);
  }
  return true;
}

EarlierVerdict classify_earlier_installation(const EarlierSnapshot& s) {
  // Any one sign is enough. QuorvanUpdate is not among them, because earlier installations can
  // have a service of that name too.
  const bool current =
      s.uninstall_key_present || s.gen2_present ||
      std::any_of(s.services.begin(), s.services.end(),
                  [](const EarlierService& svc) { return current_service_name(svc.name); }) ||
      std::any_of(s.driver_packages.begin(), s.driver_packages.end(),
                  [](const EarlierDriverPackage& p) { return p.store_name == kCurrentDriverInf; });
  if (current) return classify_current_edition(s);

  // Lowered and closed with a backslash, the same form that pending_rename_path produces, so a
  // plain prefix test is enough.
  std::vector<std::string> roots;
  for (const EarlierEdition& edition : kEarlierEditions) {
    roots.push_back(lowered(default_location(s.program_files_root, edition.name)) + "\\");
  }
  if (!s.program_data_root.empty()) {
    roots.push_back(lowered(without_trailing_backslashes(s.program_data_root)) + "\\quorvan\\");
  }
  RetirementPlan plan;
  for (const std::string& entry : s.pending_renames) {
    const std::string path = pending_rename_path(entry);
    if (std::any_of(roots.begin(), roots.end(),
                    [&](const std::string& root) { return path.starts_with(root); })) {
      // One pending rename below these roots is enough. The flag also keeps the test below from
      // answering NothingEarlier while such a rename is waiting.
      plan.restart_tolerated = true;
      break;
    }
  }
  if (s.uninstall_entries.empty() && s.services.empty() && s.install_folders.empty() &&
      s.driver_packages.empty() && s.recovery_tasks.empty() && !plan.restart_tolerated &&
      data_folder_settled(s)) {
    return NothingEarlier{};
  }
  // Comes before any planning: with a recovery task present no plan is made, whatever else was
  // found.
  if (!s.recovery_tasks.empty()) return Refusal{"earlier_quorvan_interrupted_update_pending"};

  for (const EarlierUninstallEntry& entry : s.uninstall_entries) {
    // The entry may already have changed the plan in earlier rounds, but a refusal returns without
    // it.
    if (auto reason = plan_entry(s, entry, plan)) return Refusal{std::move(*reason)};
  }
  for (const EarlierFolder& folder : s.install_folders) {
    const bool known =
        std::any_of(kEarlierEditions.begin(), kEarlierEditions.end(),
                    [&](const EarlierEdition& e) { return folder.folder_name == e.name; });
    if (!known) return Refusal{"earlier_quorvan_directory_unknown"};
    if (!folder.trusted) return Refusal{"earlier_quorvan_directory_not_protected"};
    // A single name outside the allowed list refuses the whole installation; it is not left out of
    // the plan. An empty folder passes.
    if (!std::all_of(folder.entries.begin(), folder.entries.end(),
                     [](const std::string& e) { return earlier_install_entry_allowed(e); })) {
      return Refusal{"earlier_quorvan_directory_has_foreign_files"};
    }
    plan.install_folders.push_back(default_location(s.program_files_root, folder.folder_name));
  }
  for (const EarlierService& service : s.services) {
    if (!service.is_driver) {
      const std::string program = unquote_command_path(service.program_path.value_or(""));
      // A service needs a program, and that program must either be a known file in a default
      // folder or carry the product's signature. A signed one may lie elsewhere.
      if (program.empty() || !(earlier_program_path_allowed(s.program_files_root, program) ||
                               service.product_signed)) {
        return Refusal{"earlier_quorvan_service_not_provable"};
      }
      plan.services.push_back(service.name);
      plan.process_exclusions.push_back(lowered(program));
      continue;
    }
    // The service name selects a row, and the image is then checked against the names in that row,
    // not against text from the snapshot.
    const auto* driver = std::find_if(
        kEarlierDrivers.begin(), kEarlierDrivers.end(),
        [&](const EarlierDriver& d) { return earlier_names_equal(service.name, d.service); });
    if (driver == kEarlierDrivers.end() || !service.program_path ||
        !earlier_driver_image_matches(driver->service, driver->inf, *service.program_path)) {
      return Refusal{"earlier_quorvan_driver_not_provable"};
    }
    plan.drivers.push_back(service.name);
  }
  for (const EarlierDriverPackage& package : s.driver_packages) {
    const bool earlier_inf =
        package.store_name == "quorvanwfpv1dev.inf" || package.store_name == "quorvanwfp.inf";
    if (!published_inf_name(package.published_name) || !earlier_inf) {
      return Refusal{"earlier_quorvan_driver_package_not_provable"};
    }
    plan.driver_packages.push_back(package.published_name);
  }
  // Only the folder named "Quorvan" is handed to the updater file check; other editions' folders
  // do not count there.
  std::vector<ListedFolder> quorvan_folder;
  for (const EarlierFolder& folder : s.install_folders) {
    if (folder.folder_name == "Quorvan")
      quorvan_folder.push_back({folder.folder_name, folder.entries});
  }
  // Any of three signs will do: an uninstaller of kind 1, a planned service called QuorvanUpdate,
  // or updater files in the folder. Without one, the updates folder is neither judged nor removed.
  const bool earlier_updater =
      std::any_of(plan.uninstallers.begin(), plan.uninstallers.end(),
                  [](const EarlierUninstaller& u) { return u.kind == 1; }) ||
      std::any_of(
          plan.services.begin(), plan.services.end(),
          [](const std::string& name) { return earlier_names_equal(name, kCurrentUpdaterName); }) ||
      earlier_updater_files_present(quorvan_folder);
  if (earlier_updater) {
    if (s.updates_folder == UpdatesFolder::NotTrusted) {
      return Refusal{"earlier_quorvan_updates_not_protected"};
    }
    plan.remove_updates_folder = s.updates_folder == UpdatesFolder::Trusted;
  }
  // A protected data folder is left out of the plan. An unprotected one needs both an accepted
  // owner and allowed names before its removal is planned.
  if (s.data_folder && !s.data_folder->is_protected) {
    if (!s.data_folder->owner_trusted || !earlier_data_names_allowed(s.data_folder->names)) {
      return Refusal{"earlier_quorvan_data_not_provable"};
    }
    plan.remove_data_artifacts = true;
  }
  return plan;
}

// Returns 0 when nothing earlier exists and no restart is given, and 1 when nothing exists but
// restart is set. A plan also gives 1 if it has no uninstall entries and a restart is either given
// or tolerated. Other plans, and each refusal, give 2.
int judge_earlier_retirement(const EarlierSnapshot& snapshot, bool restart) {
  const EarlierVerdict verdict = classify_earlier_installation(snapshot);
  if (std::holds_alternative<NothingEarlier>(verdict)) return restart ? 1 : 0;
  if (const auto* plan = std::get_if<RetirementPlan>(&verdict)) {
    if (plan->uninstall_entries.empty() && (restart || plan->restart_tolerated)) return 1;
  }
  return 2;
}

}  // namespace quorvan::migration
