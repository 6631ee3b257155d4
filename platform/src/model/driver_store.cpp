/*
 * Models driver installation on disk: a package is staged in a store folder, published under an
 * oemN.inf name and registered as a kernel driver service. The link between the two places is a
 * .pnf file beside each published INF, whose whole content is "<package>/<inf name>". Installing
 * writes that record, and uninstalling and both lookups depend on it, one reading it backwards
 * from the package to the published name. Each public operation that takes an INF can be made to
 * fail by an injected fault before it touches any file.
 */
#include "platform/model/driver_store.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/security/crypto.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/service_manager.hpp"

namespace quorvan::platform {
namespace {

namespace fs = std::filesystem;

// The exact bytes matter: they are hashed for the package name, copied into the store and compared
// as records.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The store's files are rewritten whole through the file layer, readable by every account.
constexpr unsigned kStoreFileMode = 0644;
// The modelled kernel loads a driver by running its image as the driver's stand-in program.
constexpr unsigned kStoreImageMode = 0755;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The values are success, the Win32 code and whether a restart is needed, so a failure does not
// ask for a restart.
DriverInstallOutcome failed(std::uint32_t code) {
  return {false, code, false};
}

// The published INF ("oemN.inf") whose record names `package_inf` ("<package>/<inf name>").
std::optional<fs::path> published_for(const fs::path& inf_dir, std::string_view package_inf) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(inf_dir, ec)) {
    if (entry.path().extension() != ".pnf") continue;
    // The whole content must match, so a record with even a trailing newline would not be found.
    // An unreadable record compares as nullopt and simply does not match.
    if (read_text(entry.path()) == std::string(package_inf)) {
      return fs::path(entry.path()).replace_extension(".inf");
    }
  }
  return std::nullopt;
}

}  // namespace

base::Result<fs::path, Win32Error> windows_folder() {
  auto root = machine_root();
  // Whatever kept the machine root from resolving, callers see kPathNotFound.
  if (!root.ok()) return base::fail(Win32Error{win32::kPathNotFound});
  return root.value() / "Windows";
}

base::Result<fs::path, Win32Error> driver_store_root() {
  auto windows = windows_folder();
  if (!windows.ok()) return base::fail(windows.error());
  return windows.value() / "System32" / "DriverStore" / "FileRepository";
}

DriverInstallOutcome di_install_driver(const fs::path& inf_path) {
  if (auto code = injected_fault("DiInstallDriverW")) return failed(*code);
  auto windows = windows_folder();
  auto store = driver_store_root();
  if (!windows.ok() || !store.ok()) return failed(win32::kPathNotFound);
  auto inf = read_text(inf_path);
  if (!inf) return failed(win32::kFileNotFound);
  const std::string stem = inf_path.stem().string();
  const auto digest = sha256(*inf);
  // Eight digest bytes make 16 hex digits plus the terminator. Each snprintf writes two digits and
  // a NUL that the next one overwrites; the last, at i = 7, fills hex[14] to hex[16].
  char hex[17];
  for (std::size_t i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  // The name depends only on the INF's stem and bytes. Installing the same INF again lands in the
  // same folder and rewrites its files, while a changed INF gets a new folder beside the old one.
  const std::string package = lower(stem) + ".inf_amd64_" + hex;
  const fs::path folder = store.value() / package;
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::create_directories(windows.value() / "INF", ec);
  if (ec) return failed(win32::kAccessDenied);
  // The package: the INF with its image and catalogue of the same name.
  for (const char* extension : {".inf", ".sys", ".cat"}) {
    fs::path from = inf_path;
    from.replace_extension(extension);
    auto bytes = read_text(from);
    // All three files are required. Publishing comes after this loop, so a package with a missing
    // file is not given a new published name.
    if (!bytes) return failed(win32::kFileNotFound);
    const unsigned mode = std::string_view(extension) == ".sys" ? kStoreImageMode : kStoreFileMode;
    if (!write_file_atomically(folder / from.filename(), *bytes, mode)) {
      return failed(win32::kWriteFault);
    }
  }
  // A catalogue's own signature travels beside it.
  fs::path signature = inf_path;
  signature.replace_extension(".cat.p7s");
  // The signature is optional: without it the install goes on, and the DISM model then reports the
  // lower signature value for the package.
  if (auto bytes = read_text(signature)) {
    if (!write_file_atomically(folder / signature.filename(), *bytes, kStoreFileMode)) {
      return failed(win32::kWriteFault);
    }
  }
  const std::string package_inf = package + "/" + inf_path.filename().string();
  const fs::path inf_dir = windows.value() / "INF";
  // A package that is already published keeps its number, so repeated installs do not pile up
  // oemN.inf names.
  if (!published_for(inf_dir, package_inf)) {
    for (unsigned n = 1;; ++n) {
      const fs::path candidate = inf_dir / ("oem" + std::to_string(n) + ".inf");
      // The lowest free number is taken, gaps included: with oem1.inf and oem3.inf present, the
      // new one is oem2.inf.
      if (fs::exists(candidate, ec)) continue;
      if (!write_file_atomically(candidate, *inf, kStoreFileMode)) {
        return failed(win32::kWriteFault);
      }
      if (!write_file_atomically(fs::path(candidate).replace_extension(".pnf"), package_inf,
                                 kStoreFileMode)) {
        return failed(win32::kWriteFault);
      }
      break;
    }
  }
  // The kernel driver service the INF adds, pointing at the staged image.
  auto client = ServiceManagerClient::open();
  if (!client.ok()) return failed(client.error().code);
  ServiceConfig config;
  config.binary_path = (folder / (stem + ".sys")).string();
  config.service_type = service::kKernelDriver;
  config.start_type = service::kDemandStart;
  auto existing = client->query_service_config(stem);
  base::Result<void, Win32Error> registered{};
  if (existing.ok()) {
    // An existing service keeps its settings, such as its start type, and only its image path
    // moves to the newly staged package. The defaults above apply only when the service is
    // created.
    ServiceConfig updated = existing.value();
    updated.binary_path = config.binary_path;
    registered = client->change_service_config(stem, updated);
  } else {
    registered = client->create_service(stem, config);
  }
  if (!registered.ok()) return failed(registered.error().code);
  // A restart is reported only if this fault is set to exactly 1; the install itself is complete
  // either way.
  const bool restart = injected_fault("DiInstallDriverW.restart") == 1u;
  return {true, 0, restart};
}

DriverInstallOutcome di_uninstall_driver(std::string_view published_inf) {
  if (auto code = injected_fault("DiUninstallDriverW")) return failed(*code);
  auto windows = windows_folder();
  auto store = driver_store_root();
  if (!windows.ok() || !store.ok()) return failed(win32::kPathNotFound);
  const fs::path published = windows.value() / "INF" / std::string(published_inf);
  // The record must be read before anything is removed, since it alone tells which package the
  // published name stands for.
  auto package_inf = read_text(fs::path(published).replace_extension(".pnf"));
  if (!package_inf) return failed(win32::kFileNotFound);
  const fs::path inf_in_store = store.value() / *package_inf;
  // Windows may need a restart before the package's files are really gone: until then the
  // package stays in the store and published.
  const bool restart = injected_fault("DiUninstallDriverW.restart") == 1u;
  std::error_code ec;
  if (!restart) {
    // The record names the INF inside the package, so its parent is the whole package folder, with
    // image, catalogue and signature.
    fs::remove_all(inf_in_store.parent_path(), ec);
    fs::remove(published, ec);
    fs::remove(fs::path(published).replace_extension(".pnf"), ec);
  }
  auto client = ServiceManagerClient::open();
  // The service is named after the INF's stem, as at installation. It is deleted even when the
  // files wait for a restart, and a failure here does not change the outcome.
  if (client.ok()) (void)client->delete_service(inf_in_store.stem().string());
  return {true, 0, restart};
}

base::Result<std::string, Win32Error> setup_get_inf_published_name(
    const fs::path& driver_store_inf) {
  if (auto code = injected_fault("SetupGetInfPublishedNameW")) {
    return base::fail(Win32Error{*code});
  }
  auto windows = windows_folder();
  if (!windows.ok()) return base::fail(windows.error());
  // Only the last two path components are used, so the part of the path above the package folder
  // does not matter. The result is the full path of the published INF, not just "oemN.inf".
  const std::string package_inf = driver_store_inf.parent_path().filename().string() + "/" +
                                  driver_store_inf.filename().string();
  auto published = published_for(windows.value() / "INF", package_inf);
  if (!published) return base::fail(Win32Error{win32::kFileNotFound});
  return published->string();
}

base::Result<std::string, Win32Error> setup_get_inf_driver_store_location(
    const fs::path& published_inf) {
  if (auto code = injected_fault("SetupGetInfDriverStoreLocationW")) {
    return base::fail(Win32Error{*code});
  }
  auto store = driver_store_root();
  if (!store.ok()) return base::fail(store.error());
  // The record is looked for beside the path given, so a caller passes the full published path
  // here, whereas di_uninstall_driver takes the bare name.
  auto package_inf = read_text(fs::path(published_inf).replace_extension(".pnf"));
  if (!package_inf) return base::fail(Win32Error{win32::kFileNotFound});
  // A published INF whose package left the store has no location.
  const fs::path inf_in_store = store.value() / *package_inf;
  std::error_code ec;
  if (!fs::is_regular_file(inf_in_store, ec)) return base::fail(Win32Error{win32::kFileNotFound});
  return inf_in_store.string();
}

}  // namespace quorvan::platform
