#include "quorvan_migration/plan/earlier_scan_lists.hpp"

#include <algorithm>
#include <array>

#include "platform/processes/executable_identity.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/model/service_security.hpp"
#include "platform/security/signature_inspection.hpp"
#include "quorvan_migration/operations/service_install.hpp"

namespace quorvan::migration {
namespace {

namespace r = platform::service_rights;

// The service-type bits of a kernel driver (1) and a file-system driver (2).
constexpr std::uint32_t kDriverTypeBits = 0x3;

// The current edition's own services, never an earlier one's.
constexpr std::array<std::string_view, 4> kCurrentServices = {
    kDriverServiceName, kRouteServiceName, kRecoveryServiceName, kInstallResumeServiceName};

constexpr std::array<std::string_view, 6> kKnownDataNames = {"kestrin.log",
                                                             "kestrin.log.previous",
                                                             "aws-ip-ranges.json",
                                                             "aws-ip-ranges.json.new",
                                                             "kestrin-owned-routes.json",
                                                             "kestrin-owned-routes.json.new"};

std::string_view without_trailing_backslashes(std::string_view path) {
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return path;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::optional<Digest32>& product_signer() {
  static std::optional<Digest32> signer;
  return signer;
}

}  // namespace

std::vector<std::string> directory_prefixes(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    out.push_back(std::string(without_trailing_backslashes(path)) + "\\");
  }
  return out;
}

std::vector<std::string> child_directory_prefixes(std::string_view base,
                                                  const std::vector<std::string>& children) {
  const std::string root(without_trailing_backslashes(base));
  std::vector<std::string> out;
  out.reserve(children.size());
  for (const std::string& child : children) out.push_back(root + "\\" + child + "\\");
  return out;
}

bool deeper_path_first(std::string_view a, std::string_view b) {
  const auto pieces = [](std::string_view p) { return std::count(p.begin(), p.end(), '\\') + 1; };
  const auto depth_a = pieces(a);
  const auto depth_b = pieces(b);
  if (depth_a != depth_b) return depth_a > depth_b;
  return !a.ends_with('\\') && b.ends_with('\\');
}

std::optional<ServiceProgram> query_service_program(const platform::ScManagerHandle& manager,
                                                    std::string_view name) {
  auto service = platform::ServiceApi::open_service(manager, name, r::kQueryConfig);
  if (!service) return std::nullopt;
  auto config = platform::ServiceApi::query_config(*service);
  if (!config) return std::nullopt;
  ServiceProgram out;
  out.is_driver = (config->service_type & kDriverTypeBits) != 0;
  // A path the configuration does not hold within its bound, or holds as no text, is none.
  if (auto text = config_text(config->binary_path_name); text && !text->empty()) {
    out.program_path = std::move(*text);
  }
  return out;
}

void register_product_signer(const Digest32& signer) {
  product_signer() = signer;
}

std::optional<Digest32> registered_product_signer() { return product_signer(); }

bool program_signed_by_product(std::string_view program_path) {
  const std::optional<Digest32>& signer = product_signer();
  if (!signer) return false;
  if (program_path.size() >= 2 && program_path.front() == '"' && program_path.back() == '"') {
    program_path = program_path.substr(1, program_path.size() - 2);
  }
  const auto host = platform::host_path_of(program_path);
  if (!host || !host->has_parent_path()) return false;
  auto folder = platform::ProtectedDirectory::open(host->parent_path());
  if (!folder) return false;
  auto file = folder->open_file(host->filename().string(), false);
  if (!file) return false;
  auto inspection = platform::inspect_file_authenticode(*file);
  if (!inspection) return false;
  const platform::Sha256Digest allowed[] = {*signer};
  return platform::authenticode_signer_allowed(*inspection, allowed);
}

std::vector<EarlierService> scan_service_entries(std::map<std::string, std::string> services,
                                                 const platform::ScManagerHandle& manager) {
  std::vector<EarlierService> out;
  out.reserve(services.size());
  for (auto& [key, name] : services) {
    EarlierService entry;
    entry.name = std::move(name);
    if (auto program = query_service_program(manager, entry.name)) {
      entry.program_path = std::move(program->program_path);
      entry.is_driver = program->is_driver;
    }
    const bool current = std::any_of(
        kCurrentServices.begin(), kCurrentServices.end(),
        [&](std::string_view own) { return equal_ignoring_ascii_case(entry.name, own); });
    if (!entry.is_driver && !current && entry.program_path) {
      entry.product_signed = program_signed_by_product(*entry.program_path);
    }
    out.push_back(std::move(entry));
  }
  services.clear();
  return out;
}

bool earlier_data_names_allowed(const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [](const std::string& name) {
    return std::find(kKnownDataNames.begin(), kKnownDataNames.end(), name) != kKnownDataNames.end();
  });
}

bool earlier_updater_files_present(const std::vector<ListedFolder>& folders) {
  for (const ListedFolder& folder : folders) {
    if (folder.name != "Quorvan") continue;
    for (const std::string& entry : folder.entries) {
      if (entry == "manage-v1release.ps1" || entry == "quorvanupdate.exe") return true;
    }
  }
  return false;
}

}  // namespace quorvan::migration
