#pragma once

// The thin, strict layer over the servicing API's driver calls: the library loaded by full path
// from the system directory, one online session opened and torn down, the driver store's packages
// listed and one package's detail read, each native record turned into an owned, bounded and
// validated record, every buffer released and every failed clean-up call recorded, not ignored.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/model/dism_api.hpp"

namespace quorvan::migration {

struct DismCleanupFailure {
  std::string operation;  // "DismCloseSession", "DismShutdown" or "DismDelete"
  std::int32_t hresult = 0;
  friend bool operator==(const DismCleanupFailure&, const DismCleanupFailure&) = default;
};

struct DismFailure {
  std::string operation;  // the failed call's tag or the refused rule
  std::optional<std::int32_t> hresult;
  std::optional<std::uint32_t> windows_error;
  std::optional<std::string> log_path;
  std::vector<DismCleanupFailure> cleanup;

  static DismFailure rule(std::string operation) { return {std::move(operation), {}, {}, {}, {}}; }
};

// {"operation":..,"hresult":..|null,"windows_error":..|null,"log_path":..|null,"cleanup":[..]}
std::string dism_failure_json(const DismFailure& failure);

struct DriverStorePackage {
  std::string published_name;
  std::string original_file_name;
  bool in_box = false;
  std::string catalog_file;
  std::string class_name;
  std::string class_guid;
  bool boot_critical = false;
  std::uint32_t driver_signature = 0;  // unknown, unsigned, signed
  std::string provider_name;
  std::array<std::uint16_t, 8> date{};
  std::array<std::uint32_t, 4> version{};
  std::optional<std::uint32_t> driver_count;  // only from a detail read
  friend bool operator==(const DriverStorePackage&, const DriverStorePackage&) = default;
};

struct DismEntryPoints {
  platform::dism::InitializeFn initialize = nullptr;
  platform::dism::ShutdownFn shutdown = nullptr;
  platform::dism::OpenSessionFn open_session = nullptr;
  platform::dism::CloseSessionFn close_session = nullptr;
  platform::dism::GetDriversFn get_drivers = nullptr;
  platform::dism::GetDriverInfoFn get_driver_info = nullptr;
  platform::dism::DeleteFn delete_buffer = nullptr;
};

// One loaded servicing API with its session state; owned by one read on one thread.
class DismBinding {
 public:
  // Over entry points already resolved, with no library to unload (what a test drives).
  explicit DismBinding(DismEntryPoints entry_points, platform::dism::ModuleHandle module = 0)
      : entry_(entry_points), module_(module) {}
  DismBinding(DismBinding&& other) noexcept;
  DismBinding& operator=(DismBinding&&) = delete;
  DismBinding(const DismBinding&) = delete;
  ~DismBinding();

  const DismEntryPoints& entry_points() const { return entry_; }
  bool session_open() const { return session_open_; }
  platform::dism::Session session() const { return session_; }
  bool initialized() const { return initialized_; }
  bool closed() const { return closed_; }
  bool cleanup_failed() const { return cleanup_failed_; }
  const std::vector<DismCleanupFailure>& cleanup() const { return cleanup_; }
  std::vector<DismCleanupFailure> take_cleanup() { return std::move(cleanup_); }
  platform::dism::ModuleHandle module() const { return module_; }

 private:
  friend base::Result<void, DismFailure> open_online_dism_session(DismBinding&, std::string_view,
                                                                  std::string_view);
  friend void close_dism_session(DismBinding&);
  friend void release_dism_binding(DismBinding&);
  friend void delete_dism_buffer(DismBinding&, const void*);

  DismEntryPoints entry_;
  platform::dism::ModuleHandle module_ = 0;
  bool session_open_ = false;
  platform::dism::Session session_ = 0;
  bool initialized_ = false;
  bool closed_ = false;
  bool cleanup_failed_ = false;
  bool released_ = false;
  std::vector<DismCleanupFailure> cleanup_;
};

base::Result<DismBinding, DismFailure> load_dism_binding();
base::Result<void, DismFailure> open_online_dism_session(DismBinding& binding,
                                                         std::string_view scratch_directory,
                                                         std::string_view log_path);
// Never fails; a failed call is recorded in the binding. Safe to call more than once.
void close_dism_session(DismBinding& binding);
// Closes if needed; unloads the library only from a clean end state, else leaves it loaded.
void release_dism_binding(DismBinding& binding);
void delete_dism_buffer(DismBinding& binding, const void* buffer);

base::Result<std::vector<DriverStorePackage>, DismFailure> enumerate_driver_store_packages(
    DismBinding& binding);
base::Result<DriverStorePackage, DismFailure> read_published_package_detail(
    DismBinding& binding, std::string_view published_name);
base::Result<DriverStorePackage, DismFailure> parse_dism_driver_package(
    const platform::dism::DriverPackage& native);
// NUL-terminated UTF-16 of a non-empty text without NUL of at most 32,767 units.
base::Result<std::u16string, DismFailure> to_bounded_native_text(std::string_view text);

// The system directory as text, or "GetSystemDirectoryW" / "system_directory_utf16".
base::Result<std::string, DismFailure> dism_system_directory();
// An OEM published name: "oem" + 1 to 10 digits + ".inf", without regard to ASCII case.
bool is_oem_published_name(std::string_view name);

}  // namespace quorvan::migration
