#include "quorvan_update/gen2_boundary.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <system_error>

#include "base/hex.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/file_share.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/files/program_folders.hpp"
#include "platform/model/service_api.hpp"
#include "platform/utf16.hpp"
#include "quorvan_migration/operations/driver_install.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/updates_files.hpp"
#include "quorvan_update/client_only_update.hpp"
#include "quorvan_update/manifest_trust.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;
namespace r = platform::service_rights;
namespace svc = platform::service;
using platform::ServiceApi;

constexpr std::string_view kBoundaryName = migration::kBoundaryManifestFile;
constexpr std::string_view kDriverImage = "QuorvanWfpV1Gen2.sys";
constexpr std::string_view kInstalledDriver = migration::kInstalledDriverRole;
constexpr std::uint64_t kMostBoundaryFileBytes = 268'435'456;

struct ServiceRole {
  std::string_view service;
  std::string_view role;
  std::uint32_t type;
  std::uint32_t state;
  bool own_process;
};
constexpr std::array<ServiceRole, 3> kServiceRoles = {{
    {migration::kRouteServiceName, "route_service", svc::kWin32OwnProcess, svc::kRunning, true},
    {migration::kRecoveryServiceName, "recovery", svc::kWin32OwnProcess, svc::kStopped, true},
    {migration::kDriverServiceName, kInstalledDriver, svc::kKernelDriver, svc::kRunning, false},
}};

const migration::BoundaryRole* role_entry(std::string_view role) {
  for (const auto& entry : migration::kBoundaryRoles) {
    if (entry.role == role) return &entry;
  }
  return nullptr;
}

bool hex_digest(std::string_view text, std::size_t length) {
  return text.size() == length && text != std::string(length, '0') &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

base::Error input_refused(const platform::FileError& error) {
  return {"protected Gen2 update input refused: " + error.debug()};
}

std::string service_error(std::string_view call, const platform::Win32Error& error) {
  return std::string(call) + ": " + error.display();
}

std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The updater's open of a system folder: the system default policy, strictly, with its handles
// sharing reading and writing so that the installer can still open the folders it holds.
base::Result<platform::ProtectedDirectory, platform::FileError> open_system_protected_directory_shared(
    const fs::path& folder) {
  auto windows_path = platform::system_drive_path(folder);
  if (!windows_path.ok()) return base::fail(windows_path.error());
  auto policy = platform::new_system_directory_acl_policy();
  if (!policy.ok()) return base::fail(policy.error());
  policy.value().share_mode = platform::file_share::kRead | platform::file_share::kWrite;
  return platform::ProtectedDirectory::open_local_ntfs_path(windows_path.value(),
                                                             std::move(policy).value(), false);
}

base::Result<platform::ProtectedDirectory, platform::FileError> open_driver_store_folder(
    const fs::path& folder) {
  auto windows_path = platform::system_drive_path(folder);
  if (!windows_path.ok()) return base::fail(windows_path.error());
  return platform::open_driver_store_package_directory(windows_path.value());
}

// The service manager's form of an image path as a path of this machine: "\SystemRoot\" names
// the Windows folder, "\??\" a drive path.
fs::path configured_image_location(std::string_view configured, const fs::path& windows) {
  constexpr std::string_view kSystemRoot = "\\SystemRoot\\";
  constexpr std::string_view kDevicePrefix = "\\??\\";
  const auto slashed = [](std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
  };
  if (configured.size() > 11 && configured.starts_with(kSystemRoot)) {
    return windows / slashed(configured.substr(kSystemRoot.size()));
  }
  if (configured.size() > 3 && configured.starts_with(kDevicePrefix)) {
    const std::string_view drive_path = configured.substr(kDevicePrefix.size());
    auto root = platform::machine_root();
    if (root.ok() && drive_path.size() >= 3 && (drive_path[0] == 'C' || drive_path[0] == 'c') &&
        drive_path.substr(1, 2) == ":\\") {
      return root.value() / slashed(drive_path.substr(3));
    }
    return fs::path(drive_path);
  }
  return fs::path(configured);
}

// The configured image path without the quotes this service manager keeps it in.
std::string configured_image_text(const std::string& binary_path_name) {
  auto split = platform::split_service_command_line(binary_path_name);
  if (split && split->second.empty()) return split->first;
  return binary_path_name;
}

// The file name a boundary entry is opened by in its folder.
base::Result<std::string> boundary_file_name(const BoundaryFile& entry) {
  if (entry.role == kInstalledDriver) return std::string(kDriverImage);
  const auto slash = entry.path.rfind('\\');
  if (slash == std::string::npos || slash + 1 == entry.path.size()) {
    return base::fail("boundary filename");
  }
  return entry.path.substr(slash + 1);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return base::hex_encode(platform::sha256(bytes)); }

base::Result<Boundary> verify_boundary_manifest(std::string_view bytes, const ClientOnly& release) {
  if (auto entry = check_client_only(release); !entry.ok()) return base::fail(entry.error());
  if (bytes.empty() || bytes.size() > kBoundaryFileLimit) return base::fail("Gen2 baseline size");
  if (sha256_hex(bytes) != release.baseline_sha256) {
    return base::fail("Gen2 baseline differs from signed release");
  }
  auto boundary = parse_boundary_json(bytes);
  if (!boundary.ok()) return boundary;
  const Boundary& b = boundary.value();
  if (b.schema != 1 || b.abi != release.abi) return base::fail("Gen2 boundary ABI/schema");
  if (!hex_digest(b.baseline_id, 32)) return base::fail("Gen2 release baseline identity");
  if (b.files.size() != migration::kBoundaryRoles.size()) return base::fail("complete exact Gen2 boundary required");
  std::vector<std::string_view> seen;
  for (const auto& file : b.files) {
    const migration::BoundaryRole* role = role_entry(file.role);
    if (role == nullptr || std::find(seen.begin(), seen.end(), file.role) != seen.end()) {
      return base::fail("Gen2 boundary role ambiguity");
    }
    seen.push_back(file.role);
    if (file.bytes == 0 || file.bytes > kMostBoundaryFileBytes) {
      return base::fail("Gen2 boundary file size");
    }
    if (!hex_digest(file.sha256, 64)) return base::fail("Gen2 boundary file hash");
    if (file.path != role->path) return base::fail("exact logical boundary path required");
  }
  // Six entries, no role twice: both drivers are there. The driver store's image is the
  // package's own.
  const auto find = [&b](std::string_view role) {
    return *std::find_if(b.files.begin(), b.files.end(),
                         [role](const BoundaryFile& f) { return f.role == role; });
  };
  const BoundaryFile package = find("driver_sys");
  const BoundaryFile installed = find(kInstalledDriver);
  if (package.bytes != installed.bytes || package.sha256 != installed.sha256) {
    return base::fail("installed SYS differs from package SYS");
  }
  return boundary;
}

base::Result<std::vector<fs::path>> resolve_boundary_paths(const fs::path& updates,
                                                          const Boundary& boundary) {
  std::vector<fs::path> paths;
  for (const auto& file : boundary.files) {
    if (file.role == kInstalledDriver && file.path == "@installed-driver") {
      auto located = locate_installed_driver_sys();
      if (!located.ok()) return base::fail(located.error());
      paths.push_back(std::move(located).value());
      continue;
    }
    const fs::path folder = updates.has_filename() ? updates : updates.parent_path();
    if (folder.filename() != migration::kUpdatesFolder) {
      return base::fail("Gen2 update directory identity");
    }
    const fs::path product = folder.parent_path();
    if (product.empty() || product == folder) return base::fail("Gen2 product root");
    fs::path real = product;
    std::string_view rest = file.path;
    for (auto slash = rest.find('\\'); slash != std::string_view::npos; slash = rest.find('\\')) {
      real /= std::string(rest.substr(0, slash));
      rest.remove_prefix(slash + 1);
    }
    paths.push_back(real / std::string(rest));
  }
  return paths;
}

base::Result<fs::path> locate_installed_driver_sys() {
  auto manager = ServiceApi::open_sc_manager(r::kManagerConnect);
  if (!manager.ok()) return base::fail(service_error("OpenSCManagerW", manager.error()));
  auto service =
      ServiceApi::open_service(manager.value(), migration::kDriverServiceName, r::kQueryConfig);
  if (!service.ok()) return base::fail(service_error("OpenServiceW", service.error()));
  auto config = ServiceApi::query_config(service.value());
  if (!config.ok()) return base::fail(service_error("QueryServiceConfigW", config.error()));
  const std::string configured = configured_image_text(config.value().binary_path_name);
  if (!platform::utf16_from_utf8(configured)) return base::fail("non-Unicode driver path");
  auto windows = migration::windows_directory();
  if (!windows.ok()) return base::fail("Windows directory unavailable");
  const fs::path image = configured_image_location(configured, windows.value());
  if (!image.has_filename() ||
      !migration::names_equal_ignore_ascii_case(image.filename().string(), kDriverImage)) {
    return base::fail("exact installed SYS filename required");
  }
  if (!image.has_parent_path() || image.parent_path() == image) {
    return base::fail("driver parent");
  }
  auto folder = open_driver_store_folder(image.parent_path());
  if (!folder.ok()) return base::fail("installed DriverStore path refused: " + folder.error().debug());
  return image;
}

bool service_command_matches_role(std::string_view command, const fs::path& real_path,
                                  std::string_view role) {
  std::string_view suffix;
  if (role == "route_service") {
    suffix = " --gen2-service";
  } else if (role == "recovery") {
    suffix = " --recovery-service";
  } else {
    return false;
  }
  if (command.size() < suffix.size() || !command.ends_with(suffix)) return false;
  const std::string quoted = "\"" + real_path.string() + "\"";
  return migration::names_equal_ignore_ascii_case(command.substr(0, command.size() - suffix.size()),
                                                  quoted);
}

base::Result<std::vector<std::string>> snapshot_gen2_service_roles(
    const Boundary& boundary, const std::vector<fs::path>& paths) {
  auto manager = ServiceApi::open_sc_manager(r::kManagerConnect);
  if (!manager.ok()) return base::fail(service_error("OpenSCManagerW", manager.error()));
  std::vector<std::string> identities;
  for (const auto& role : kServiceRoles) {
    const auto entry =
        std::find_if(boundary.files.begin(), boundary.files.end(),
                     [&role](const BoundaryFile& file) { return file.role == role.role; });
    if (entry == boundary.files.end()) return base::fail("boundary role");
    auto service =
        ServiceApi::open_service(manager.value(), role.service, r::kQueryConfig | r::kQueryStatus);
    if (!service.ok()) return base::fail(service_error("OpenServiceW", service.error()));
    auto config = ServiceApi::query_config(service.value());
    if (!config.ok()) return base::fail(service_error("QueryServiceConfigW", config.error()));
    auto status = ServiceApi::query_status(service.value());
    if (!status.ok()) return base::fail(service_error("QueryServiceStatusEx", status.error()));
    if (config.value().service_type != role.type) return base::fail("Gen2 SCM role type mismatch");
    const std::string& command = config.value().binary_path_name;
    if (!platform::utf16_from_utf8(command)) return base::fail("non-Unicode Gen2 SCM path");
    const auto position = static_cast<std::size_t>(entry - boundary.files.begin());
    if (position >= paths.size()) return base::fail("held boundary path");
    const fs::path& real = paths[position];
    if (role.own_process) {
      if (!platform::utf16_from_utf8(real.string())) return base::fail("Gen2 boundary path");
      if (!service_command_matches_role(command, real, role.role)) {
        return base::fail("Gen2 SCM exact role command mismatch");
      }
    } else {
      auto located = locate_installed_driver_sys();
      if (!located.ok()) return base::fail(located.error());
      if (!migration::names_equal_ignore_ascii_case(located.value().string(), real.string())) {
        return base::fail("configured driver differs from held SYS");
      }
    }
    const std::uint32_t state = status.value().status.current_state;
    if (state != role.state) {
      return base::fail(
          "Gen2 route/driver must be running and Recovery idle before client-only update");
    }
    if (role.own_process && config.value().service_start_name != "LocalSystem") {
      return base::fail("Gen2 SCM account mismatch");
    }
    const std::uint32_t pid = status.value().process_id;
    identities.push_back(std::string(role.service) + ":" + command + ":" +
                         std::to_string(config.value().service_type) + ":" +
                         std::to_string(config.value().start_type) + ":" + std::to_string(state) +
                         ":" + (pid != 0 ? std::to_string(pid) : std::string("none")));
  }
  return identities;
}

base::Result<HeldBoundary> hold_installed_boundary(const fs::path& updates,
                                                   const ClientOnly& release) {
  HeldBoundary held;
  auto folder = open_system_protected_directory_shared(updates);
  if (!folder.ok()) return base::fail(input_refused(folder.error()));
  held.updates = std::make_unique<platform::ProtectedDirectory>(std::move(folder).value());
  std::error_code error;
  const auto size = fs::file_size(updates / std::string(kBoundaryName), error);
  if (error) return base::fail(error.message());
  if (size > kBoundaryFileLimit) return base::fail("boundary manifest bound");
  auto manifest = platform::open_protected_file_exact_size(*held.updates, kBoundaryName, size);
  if (!manifest.ok()) return base::fail(input_refused(manifest.error()));
  held.manifest = std::move(manifest).value();
  auto bytes = platform::read_protected_file_contents(held.manifest);
  if (!bytes.ok()) return base::fail(input_refused(bytes.error()));
  auto boundary = verify_boundary_manifest(text_of(bytes.value()), release);
  if (!boundary.ok()) return base::fail(boundary.error());
  held.boundary = std::move(boundary).value();
  auto paths = resolve_boundary_paths(updates, held.boundary);
  if (!paths.ok()) return base::fail(paths.error());
  held.paths = std::move(paths).value();

  for (std::size_t i = 0; i < held.paths.size(); ++i) {
    const fs::path& real = held.paths[i];
    if (!real.has_parent_path() || real.parent_path() == real) return base::fail("boundary parent");
    auto parent = held.boundary.files[i].role == kInstalledDriver
                      ? open_driver_store_folder(real.parent_path())
                      : open_system_protected_directory_shared(real.parent_path());
    if (!parent.ok()) return base::fail(input_refused(parent.error()));
    held.folders.push_back(std::make_unique<platform::ProtectedDirectory>(std::move(parent).value()));
  }
  for (std::size_t i = 0; i < held.paths.size(); ++i) {
    const BoundaryFile& entry = held.boundary.files[i];
    auto name = boundary_file_name(entry);
    if (!name.ok()) return base::fail(name.error());
    auto file = platform::open_protected_file_exact_size(*held.folders[i], name.value(), entry.bytes);
    if (!file.ok()) return base::fail(input_refused(file.error()));
    auto content = platform::read_protected_file_contents(file.value());
    if (!content.ok()) return base::fail(input_refused(content.error()));
    if (sha256_hex(text_of(content.value())) != entry.sha256) {
      return base::fail("installed Gen2 boundary drift");
    }
    held.files.push_back(std::move(file).value());
  }
  return held;
}

base::Result<void> revalidate_held_boundary(const HeldBoundary& held) {
  for (const auto& file : held.files) {
    if (auto same = platform::revalidate_protected_file(file); !same.ok()) {
      return base::fail(input_refused(same.error()));
    }
  }
  if (auto same = platform::revalidate_protected_file(held.manifest); !same.ok()) {
    return base::fail(input_refused(same.error()));
  }
  return {};
}

}  // namespace quorvan::quorvan_update
