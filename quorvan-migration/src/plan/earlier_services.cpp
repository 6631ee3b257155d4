#include "quorvan_migration/plan/earlier_services.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "platform/model/driver_store.hpp"
#include "platform/model/service_control.hpp"
#include "platform/utf16.hpp"
#include "quorvan_migration/plan/public_earlier.hpp"
#include "quorvan_migration/operations/service_install.hpp"

namespace quorvan::migration {
namespace {

namespace r = platform::service_rights;
namespace svc = platform::service;
using platform::ServiceApi;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kProbeRights = r::kReadControl | r::kQueryStatus | r::kQueryConfig;
constexpr std::size_t kEnumerationBufferBytes = 262144;
constexpr std::size_t kMostEntriesPerPage = 4681;
constexpr std::uint32_t kMostEnumerationCalls = 1024;
constexpr std::size_t kMostNameUnits = 32770;
constexpr std::size_t kMostLocationUnits = 32768;
constexpr std::chrono::milliseconds kRound{250};
constexpr std::chrono::seconds kStopLimit{30};

constexpr std::string_view kUninstallableInfs[] = {"quorvanwfp.inf", "quorvanwfpv1dev.inf"};

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return out;
}

bool names_product(std::string_view lowered) {
  return lowered.find("quorvan") != std::string_view::npos ||
         lowered.find("zilo") != std::string_view::npos;
}

// A name the service manager gave that ends within its bound and is text.
bool name_readable(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  auto units = platform::utf16_from_utf8(name);
  return units && units->size() < kMostNameUnits;
}

// Until the service is stopped, one round at most and never past `deadline`.
void await_stop_round(const platform::ServiceHandle& service, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return;
  (void)ServiceApi::wait_status(service, svc::kStopped, std::min(kRound, left));
}

}  // namespace

base::Result<std::vector<EarlierService>, MigrationError> enumerate_earlier_services(
    const platform::ScManagerHandle& manager) {
  // Keyed by the lower-cased name; a later sighting's spelling replaces an earlier one.
  std::map<std::string, std::string> found;
  for (std::string_view name : kEarlierProductServiceNames) {
    auto service = ServiceApi::open_service(manager, name, kProbeRights);
    if (service.ok()) {
      found[ascii_lowered(name)] = std::string(name);
      continue;
    }
    if (service.error().code != platform::win32::kServiceDoesNotExist) {
      return base::fail(MigrationError::native("OpenServiceW.exact-probe", service.error().code));
    }
  }
  std::uint32_t resume = 0;
  for (std::uint32_t calls = 0;; ++calls) {
    if (calls >= kMostEnumerationCalls) return base::fail(MigrationError::Evidence);
    const std::uint32_t before = resume;
    auto page = ServiceApi::enum_services_page(manager, kEnumerationBufferBytes, resume);
    if (!page.ok()) {
      return base::fail(MigrationError::native("EnumServicesStatusExW.earlier", page.error().code));
    }
    const std::size_t count = page.value().names.size();
    if (count > kMostEntriesPerPage || (page.value().more && (count == 0 || resume == before))) {
      return base::fail(MigrationError::Evidence);
    }
    for (const std::string& name : page.value().names) {
      if (!name_readable(name)) return base::fail(MigrationError::Evidence);
      std::string lowered = ascii_lowered(name);
      if (names_product(lowered)) found[std::move(lowered)] = name;
    }
    if (!page.value().more) break;
  }
  return scan_service_entries(std::move(found), manager);
}

base::Result<bool, MigrationError> stop_earlier_service(const platform::ScManagerHandle& manager,
                                                        std::string_view name) {
  auto service = ServiceApi::open_service(manager, name, r::kStop | r::kQueryStatus);
  if (!service.ok()) {
    if (service.error().code == platform::win32::kServiceDoesNotExist) return true;
    return base::fail(MigrationError::native("OpenServiceW", service.error().code));
  }
  auto status = ServiceApi::query_status(service.value());
  if (!status.ok()) {
    return base::fail(MigrationError::native("QueryServiceStatus.earlier", status.error().code));
  }
  const std::uint32_t state = status->status.current_state;
  if (state != svc::kStopped && state != svc::kStopPending) {
    auto sent = ServiceApi::control(service.value(), svc::kControlStop);
    if (!sent.ok()) {
      const std::uint32_t code = sent.error().code;
      if (code == platform::win32::kInvalidServiceControl ||
          code == platform::win32::kServiceCannotAcceptControl) {
        return false;
      }
      if (code != platform::win32::kServiceNotActive) {
        return base::fail(MigrationError::native("ControlService.earlier_stop", code));
      }
    }
  }
  const auto deadline = Clock::now() + kStopLimit;
  for (;;) {
    auto now = ServiceApi::query_status(service.value());
    if (!now.ok()) {
      return base::fail(MigrationError::native("QueryServiceStatus.earlier", now.error().code));
    }
    if (now->status.current_state == svc::kStopped) return true;
    if (Clock::now() >= deadline) return false;
    await_stop_round(service.value(), deadline);
  }
}

base::Result<void, MigrationError> disable_earlier_service(const platform::ScManagerHandle& manager,
                                                           std::string_view name) {
  auto service = ServiceApi::open_service(manager, name, r::kChangeConfig);
  if (!service.ok()) {
    if (service.error().code == platform::win32::kServiceDoesNotExist) return {};
    return base::fail(MigrationError::native("OpenServiceW", service.error().code));
  }
  // A service already marked for deletion will never start again: that is disabled enough.
  if (auto changed = ServiceApi::change_start_type(service.value(), svc::kDisabled);
      !changed.ok() && changed.error().code != platform::win32::kServiceMarkedForDelete) {
    return base::fail(
        MigrationError::native("ChangeServiceConfigW.earlier_disable", changed.error().code));
  }
  return {};
}

base::Result<bool, MigrationError> delete_earlier_service(const platform::ScManagerHandle& manager,
                                                          std::string_view name,
                                                          std::chrono::seconds grace) {
  {
    auto service = ServiceApi::open_service(manager, name, r::kDelete);
    if (!service.ok()) {
      if (service.error().code == platform::win32::kServiceDoesNotExist) return false;
      return base::fail(MigrationError::native("OpenServiceW", service.error().code));
    }
    if (auto removed = ServiceApi::remove(service.value());
        !removed.ok() && removed.error().code != platform::win32::kServiceMarkedForDelete) {
      return base::fail(MigrationError::native("DeleteService.earlier", removed.error().code));
    }
  }
  // A deleted service goes once its process has ended and the last handle is closed. Each round
  // waits on the service's stop, then on its process's end (a deleted service can never run
  // again, so that wait ends as soon as no process is left), then looks with no handle held.
  const auto deadline = Clock::now() + grace;
  for (;;) {
    bool settled = false;
    {
      auto probe = ServiceApi::open_service(manager, name, kProbeRights);
      if (!probe.ok()) {
        if (probe.error().code == platform::win32::kServiceDoesNotExist) return false;
        return base::fail(MigrationError::native("OpenServiceW.exact-probe", probe.error().code));
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return true;
      auto status = ServiceApi::query_status(probe.value());
      const bool stopped = status.ok() && status->status.current_state == svc::kStopped;
      if (!stopped) {
        await_stop_round(probe.value(), deadline);
      } else {
        auto ended = ServiceApi::wait_status(probe.value(), svc::kRunning, std::min(kRound, left));
        settled = !ended.ok() && ended.error().code == platform::win32::kServiceNotActive;
      }
    }
    if (!settled) continue;
    // No process left and still there: another holder keeps it, whose close cannot be awaited.
    auto last = ServiceApi::open_service(manager, name, kProbeRights);
    if (!last.ok()) {
      if (last.error().code == platform::win32::kServiceDoesNotExist) return false;
      return base::fail(MigrationError::native("OpenServiceW.exact-probe", last.error().code));
    }
    return true;
  }
}

std::optional<std::string> driver_store_location(const std::filesystem::path& published_inf) {
  auto location = platform::setup_get_inf_driver_store_location(published_inf);
  if (!location.ok()) return std::nullopt;
  const std::string& text = location.value();
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  // The answer and its terminating zero must fit the 32,768-unit buffer.
  auto units = platform::utf16_from_utf8(text);
  if (!units || units->size() + 1 > kMostLocationUnits) return std::nullopt;
  return text;
}

base::Result<std::vector<EarlierDriverPackage>, MigrationError>
enumerate_earlier_driver_packages() {
  auto windows = windows_directory();
  if (!windows.ok()) return base::fail(windows.error());
  const std::filesystem::path inf_dir = windows.value() / "INF";
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(inf_dir, ec);
  if (ec) return base::fail(MigrationError::Evidence);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::fail(MigrationError::Evidence);
  std::vector<EarlierDriverPackage> packages;
  for (const std::string& name : names) {
    std::string lowered = ascii_lowered(name);
    if (!lowered.starts_with("oem") || !lowered.ends_with(".inf")) continue;
    auto location = driver_store_location(inf_dir / name);
    if (!location) continue;
    std::string store_name = ascii_lowered(std::filesystem::path(*location).filename().string());
    if (store_name.find("quorvan") == std::string::npos) continue;
    packages.push_back({std::move(lowered), std::move(store_name)});
  }
  std::sort(packages.begin(), packages.end(),
            [](const auto& a, const auto& b) { return a.published_name < b.published_name; });
  return packages;
}

base::Result<bool, MigrationError> uninstall_earlier_driver_package(
    std::string_view published_name) {
  auto windows = windows_directory();
  if (!windows.ok()) return base::fail(windows.error());
  const std::filesystem::path published = windows.value() / "INF" / std::string(published_name);
  auto location = driver_store_location(published);
  if (!location) return false;
  const std::filesystem::path store_inf(*location);
  const std::string inf_name = ascii_lowered(store_inf.filename().string());
  const std::string folder = ascii_lowered(store_inf.parent_path().filename().string());
  const bool earlier = std::find(std::begin(kUninstallableInfs), std::end(kUninstallableInfs),
                                 inf_name) != std::end(kUninstallableInfs);
  if (!earlier || !folder.starts_with(inf_name + "_amd64_")) {
    return base::fail(MigrationError::Binding);
  }
  const platform::DriverInstallOutcome outcome =
      platform::di_uninstall_driver(std::string(published_name));
  if (!outcome.success) {
    return base::fail(MigrationError::native("DiUninstallDriverW.earlier", outcome.error));
  }
  return outcome.restart && driver_store_location(published).has_value();
}

}  // namespace quorvan::migration
