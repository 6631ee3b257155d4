#include "quorvan_migration/plan/public_earlier.hpp"

#include <algorithm>

#include "platform/model/registry.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/service_api.hpp"
#include "platform/utf16.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/plan/machine_identity.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/wfp_namespaces.hpp"

namespace quorvan::migration {
namespace {

namespace r = platform::service_rights;
using platform::ServiceApi;
using Variant = MigrationError::Variant;

constexpr std::string_view kToleratedResumeName = "quorvaninstallresume";
constexpr std::string_view kSessionManagerKey =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr std::uint64_t kMostPendingRenameBytes = 16 * 1024 * 1024;
constexpr std::size_t kEnumerationBufferBytes = 262144;
constexpr std::size_t kMostEntriesPerPage = kEnumerationBufferBytes / 56;
constexpr std::uint32_t kMostEnumerationCalls = 1024;
constexpr std::uint32_t kProbeRights = r::kReadControl | r::kQueryStatus | r::kQueryConfig;

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return out;
}

}  // namespace

base::Result<void, MigrationError> probe_install_resume_service(
    const platform::ScManagerHandle& manager) {
  auto present = probe_service_exists(manager, kInstallResumeServiceName);
  if (!present.ok()) return base::fail(present.error());
  if (!present.value()) return {};
  auto verified = verify_install_resume_service(manager, platform::service::kAutoStart, true);
  if (!verified.ok()) return base::fail(verified.error());
  auto status = ServiceApi::query_status(verified.value());
  if (!status.ok()) return base::fail(MigrationError::Evidence);
  // At rest, or the service run this very process is.
  const bool at_rest = status->status.current_state == platform::service::kStopped &&
                       status->process_id == 0;
  const bool ourselves = status->status.current_state == platform::service::kRunning &&
                         status->process_id == platform::current_process_id();
  if (!at_rest && !ourselves) return base::fail(MigrationError::plain(Variant::PendingOperation));
  return {};
}

base::Result<void, MigrationError> judge_enumerated_service_names(
    const std::vector<std::string>& names, bool allow_install_resume, std::set<std::string>& seen) {
  for (const std::string& name : names) {
    // A name the service manager hands over holds no NUL and is valid text.
    if (name.find('\0') != std::string::npos || !platform::utf16_from_utf8(name)) {
      return base::fail(MigrationError::plain(Variant::Evidence));
    }
    std::string lowered = ascii_lowered(name);
    if (!seen.insert(lowered).second) return base::fail(MigrationError::plain(Variant::Evidence));
    const bool product =
        lowered.find("quorvan") != std::string::npos || lowered.find("zilo") != std::string::npos;
    if (product && !(allow_install_resume && lowered == kToleratedResumeName)) {
      return base::fail(MigrationError::plain(Variant::UnsupportedOrigin));
    }
  }
  return {};
}

base::Result<void, MigrationError> verify_fresh_machine(bool allow_install_resume) {
  auto manager = ServiceApi::open_sc_manager(r::kManagerConnect | r::kManagerCreateService |
                                             r::kManagerEnumerateService);
  if (!manager.ok())
    return base::fail(MigrationError::native("OpenSCManagerW", manager.error().code));
  if (allow_install_resume) {
    if (auto probed = probe_install_resume_service(manager.value()); !probed.ok()) return probed;
  }
  for (std::string_view name : kEarlierProductServiceNames) {
    if (allow_install_resume && name == kInstallResumeServiceName) continue;
    auto service = ServiceApi::open_service(manager.value(), name, kProbeRights);
    if (service.ok()) return base::fail(MigrationError::plain(Variant::UnsupportedOrigin));
    if (service.error().code != platform::win32::kServiceDoesNotExist) {
      return base::fail(MigrationError::native("OpenServiceW.exact-probe", service.error().code));
    }
  }
  // Every service and driver, page by page through one buffer, each page's names judged with
  // those of the pages before.
  std::set<std::string> seen;
  std::uint32_t resume = 0;
  for (std::uint32_t calls = 0;; ++calls) {
    if (calls >= kMostEnumerationCalls) return base::fail(MigrationError::Evidence);
    const std::uint32_t before = resume;
    auto page = ServiceApi::enum_services_page(manager.value(), kEnumerationBufferBytes, resume);
    if (!page.ok()) {
      return base::fail(MigrationError::native("EnumServicesStatusExW.fresh", page.error().code));
    }
    const std::size_t count = page.value().names.size();
    if (count > kMostEntriesPerPage || (page.value().more && (count == 0 || resume == before))) {
      return base::fail(MigrationError::Evidence);
    }
    if (auto judged =
            judge_enumerated_service_names(page.value().names, allow_install_resume, seen);
        !judged.ok()) {
      return judged;
    }
    if (!page.value().more) break;
  }
  if (auto judged = judge_fresh_module_inspection(inspect_loaded_native_modules()); !judged.ok()) {
    return judged;
  }
  // ProgramData must be a protected folder of the system volume whose machine identity reads;
  // the identity itself is not kept, the folder stays open until the check ends.
  auto data = program_data_directory();
  if (!data.ok()) return base::fail(data.error());
  auto program_data = platform::ProtectedDirectory::open(data.value());
  if (!program_data.ok()) return base::fail(program_data.error());
  if (auto identity = read_machine_identity(program_data.value()); !identity.ok()) {
    return base::fail(identity.error());
  }
  if (auto absent = public_roots_absent(); !absent.ok()) return absent;
  // A product driver loaded while those ran is caught here.
  return judge_fresh_module_inspection(inspect_loaded_native_modules());
}

base::Result<void, MigrationError> judge_fresh_module_inspection(
    const NativeModuleInspection& inspection) {
  for (const auto* snapshot : {&inspection.first, &inspection.second}) {
    if (snapshot->failure) return base::fail(*snapshot->failure);
  }
  if (!inspection.identical()) return base::fail(MigrationError::plain(Variant::PendingOperation));
  if (!inspection.second.product_modules.empty()) {
    return base::fail(MigrationError::plain(Variant::UnsupportedOrigin));
  }
  return {};
}

std::vector<std::string> split_pending_renames(std::u16string_view units) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= units.size(); ++i) {
    if (i == units.size() || units[i] == u'\0') {
      entries.push_back(platform::utf8_from_utf16_lossy(units.substr(start, i - start)));
      start = i + 1;
    }
  }
  return entries;
}

base::Result<std::vector<std::string>, MigrationError> read_pending_file_renames() {
  std::vector<std::string> entries;
  for (std::string_view value : {"PendingFileRenameOperations", "PendingFileRenameOperations2"}) {
    // The key is opened afresh for each value.
    auto key = platform::reg_open_local_machine_key(kSessionManagerKey);
    if (!key.ok()) {
      if (key.error() == platform::win32::kFileNotFound) continue;
      return base::fail(MigrationError::native("RegOpenKeyExW.earlier_entry", key.error()));
    }
    auto size = platform::reg_query_value_size(key.value(), value);
    if (!size.ok()) {
      if (size.error() == platform::win32::kFileNotFound) continue;
      return base::fail(MigrationError::native("RegQueryValueExW.pending_renames", size.error()));
    }
    if (size.value().type != platform::registry::kRegMultiSz ||
        size.value().size > kMostPendingRenameBytes) {
      return base::fail(MigrationError::plain(Variant::Evidence));
    }
    auto read = platform::reg_query_value(key.value(), value, size.value().size);
    if (!read.ok() || read.value().type != platform::registry::kRegMultiSz ||
        read.value().data.size() > size.value().size) {
      return base::fail(MigrationError::plain(Variant::Evidence));
    }
    const auto& bytes = read.value().data;
    std::u16string units(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) {
      units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    auto pieces = split_pending_renames(units);
    entries.insert(entries.end(), pieces.begin(), pieces.end());
  }
  return entries;
}

base::Result<bool, MigrationError> product_rename_pending() {
  auto renames = read_pending_file_renames();
  if (!renames.ok()) return base::fail(renames.error());
  for (const auto& entry : renames.value()) {
    std::string folded = entry;
    for (auto& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (folded.find("quorvan") != std::string::npos) return true;
  }
  return false;
}

}  // namespace quorvan::migration
