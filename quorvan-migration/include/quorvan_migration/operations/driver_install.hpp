#pragma once

// The driver package installation and the three markers that bracket it in the protected install
// store folder: the intent written before the installation, the native result written right after
// it and the outcome written once the installed package was verified. A later run reads them to
// complete a cut write or to confirm a finished step; the installation itself is never repeated
// blindly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "platform/model/loaded_modules.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/model/service_api.hpp"
#include "quorvan_migration/records/install_records.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

// What the store's driver step hands every operation here.
struct DriverStep {
  std::string intent;  // opaque bytes naming this installation attempt
  const platform::ProtectedDirectory* directory = nullptr;
};

// The content of "public-driver.native": [1, intent bytes, native result].
struct DriverNativeMarker {
  std::uint32_t version = 0;
  Bytes intent;
  NativeResult result;
};

inline constexpr std::string_view kDriverInfName = "QuorvanWfpV1Gen2.inf";

// DiInstallDriverW for the Boundary folder's driver INF; a failed installation is a result.
base::Result<NativeResult, MigrationError> install_driver_package();

std::string encode_driver_native_marker(std::string_view intent, const NativeResult& result);
std::string encode_driver_outcome(std::string_view intent, bool restart);

base::Result<void, MigrationError> write_public_driver_intent(const DriverStep& step);
// False when absent, true when it holds exactly the intent; PendingOperation otherwise.
base::Result<bool, MigrationError> check_public_driver_intent(const DriverStep& step);
base::Result<void, MigrationError> write_public_driver_native_marker(const DriverStep& step,
                                                                     const NativeResult& result);
base::Result<std::optional<NativeResult>, MigrationError> read_public_driver_native_marker(
    const DriverStep& step);
base::Result<void, MigrationError> write_public_driver_outcome(const DriverStep& step,
                                                               bool restart);
base::Result<std::optional<bool>, MigrationError> read_public_driver_outcome(
    const DriverStep& step);
base::Result<void, MigrationError> confirm_public_driver_step(const DriverStep& step);

// ---- the installed driver package ----

// How a package check reports a digest and a signer mismatch: the removal engine's check says
// Evidence for both, the installed-package check Binding and Untrusted.
struct PackageMismatchKinds {
  MigrationError digest;
  MigrationError signer;
};

// Members 2, 3 and 4 of the release (image, INF, catalogue) in `folder`, each with its exact size
// and digest; the catalogue signed by member 4's signer, and the image and the INF listed in it
// under the same signer; every file re-checked at the end.
base::Result<void, MigrationError> verify_driver_package_files(const std::filesystem::path& folder,
                                                               const InstallRelease& release,
                                                               const PackageMismatchKinds& kinds);
// The removal engine's check of the package folder holding `inf_path`.
base::Result<void, MigrationError> verify_driver_store_package(
    const std::filesystem::path& inf_path, const InstallRelease& release);

// The registered kernel driver service, proved against the release: its handle and the image
// path it loads, normalised.
struct VerifiedDriverService {
  platform::ServiceHandle service;
  std::filesystem::path image_path;
};
base::Result<VerifiedDriverService, MigrationError> verify_driver_service(
    const platform::ScManagerHandle& manager, const InstallRelease& release,
    std::uint32_t start_type, const std::optional<std::filesystem::path>& expected_image_path,
    bool verify_image);
// "oem", one to nine digits, ".inf", without regard to case.
bool is_published_inf_name(std::string_view name);
// The name under which Windows published the package INF beside `image_path`, proved to name
// the same bytes as the package's own INF of `inf_size` bytes.
base::Result<std::string, MigrationError> resolve_published_driver_inf(
    const std::filesystem::path& image_path, std::uint64_t inf_size);

// A release member held open while a step runs.
struct HeldMember {
  const Member* member;
  platform::ProtectedFile file;
};
// The member's name in `folder` still leads to the file held open, of the recorded size
// (Binding otherwise).
base::Result<void, MigrationError> recheck_held_member(const platform::ProtectedDirectory& folder,
                                                       const HeldMember& held);

// The first seven release members, the files of the Boundary folder, opened in `boundary` with
// their exact sizes, each hashed to its recorded SHA-256 (Binding otherwise), checked again by
// name and kept open for as long as the caller holds them. Fewer than seven members is Evidence.
base::Result<std::vector<HeldMember>, MigrationError> verify_and_hold_member_files(
    const platform::ProtectedDirectory& boundary, const InstallRelease& release);

// The member guard: the first five release members (route service program, recovery program,
// driver image, INF, catalogue) are opened in `boundary` with their exact sizes and held open,
// hashed, their signatures and the catalogue's listing of the image and the INF checked, and
// re-checked by name before `step` runs and again after it succeeded. A failing step's own error
// is returned unchanged.
base::Result<void, MigrationError> with_verified_install_members(
    const platform::ProtectedDirectory& boundary, const InstallRelease& release,
    const std::function<base::Result<void, MigrationError>()>& step);
base::Result<void, MigrationError> verify_install_members(
    const platform::ProtectedDirectory& boundary, const InstallRelease& release);

// The package guard: the registered driver service must point into the product's driver-store
// package folder, whose image, INF and catalogue are held open and proved against members 2 to 4
// (content, then the catalogue's signer, then its listing of the image and the INF) before `step`
// runs with the open driver service, and re-checked after it succeeded.
base::Result<void, MigrationError> with_verified_driver_package(
    const platform::ScManagerHandle& manager, const InstallRelease& release,
    const std::function<base::Result<void, MigrationError>(const platform::ServiceHandle&)>& step);

// True while the kernel driver service is not registered yet (the driver step may begin).
base::Result<bool, MigrationError> probe_driver_service(const platform::ScManagerHandle& manager);

bool names_equal_ignore_ascii_case(std::string_view a, std::string_view b);
// Exactly "QuorvanWfpV1Gen2.sys" without regard to ASCII case.
bool is_driver_image_name(std::string_view name);

// False when the driver service does not exist; true when it and its package passed every check.
base::Result<bool, MigrationError> verify_installed_driver_package(
    const platform::ScManagerHandle& manager, const InstallRelease& release);

// ---- the loaded driver image ----

// Two snapshots of the loaded kernel modules named like one of the product's drivers (current,
// development or earlier edition), taken one after the other; a snapshot that failed carries its
// error.
struct NativeModuleSnapshot {
  std::vector<platform::LoadedModule> product_modules;
  std::optional<MigrationError> failure;
};
struct NativeModuleInspection {
  NativeModuleSnapshot first;
  NativeModuleSnapshot second;
  bool identical() const {
    return !first.failure && !second.failure && first.product_modules == second.product_modules;
  }
};
NativeModuleInspection inspect_loaded_native_modules();

// A loaded module's path as a file path: "\SystemRoot\" names the Windows folder and a leading
// "\??\" is dropped.
std::filesystem::path normalise_loaded_image_path(std::string_view path,
                                                  const std::filesystem::path& windows);

// Exactly the product's driver is loaded, from `expected_image_path`: a failed snapshot is its
// error, unstable snapshots PendingOperation, no product driver or another one beside it
// UnsupportedPair, a path that is not a plain absolute one or another path Binding.
base::Result<void, MigrationError> verify_driver_store_image_path(
    const std::filesystem::path& expected_image_path);

}  // namespace quorvan::migration

namespace quorvan::base::json {

// Array form only, exactly three elements.
template <>
struct Codec<migration::DriverNativeMarker> {
  static std::string expected() { return "a tuple of size 3"; }
  static ReadStatus read(TextReader& r, migration::DriverNativeMarker& out);
  static ReadStatus read(const TapeValue& v, migration::DriverNativeMarker&) {
    return invalid_type(v.unexpected(), expected());
  }
  static void write(Writer& w, const migration::DriverNativeMarker& v);
};

}  // namespace quorvan::base::json
