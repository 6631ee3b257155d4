#pragma once

// The servicing API's driver calls, loaded at run time from the system directory. The records are
// laid out as the API defines them (byte-packed, UTF-16 texts that may be absent); every buffer the
// API hands out is released with its delete call.
//
// Model: the system directory is <Windows>\System32 of the machine root
// (platform/model/driver_store.hpp) and "DismApi.dll" there is a text file naming the entry points the library exports, one a line;
// the entry points read the driver store model: a published INF under <Windows>\INF with its
// ".pnf" naming "<package folder>/<inf name>" is one package, in-box when its published name is not
// an OEM name. The package's fields come from the INF's [Version] section (Class, ClassGuid,
// Provider, CatalogFile, DriverVer=mm/dd/yyyy,a.b.c.d). A call fails with an HRESULT written (as
// an unsigned decimal) in the root's fault point of its name ("DismInitialize", "DismOpenSession",
// "DismGetDrivers", "DismGetDriverInfo", "DismDelete", "DismCloseSession", "DismShutdown");
// "DismOpenSession.once" fails the next opening only, "DismOpenSession.null" makes it succeed
// without a session. "LoadLibraryExW" and "GetSystemDirectoryW" fail with a Windows error.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform::dism {

using HResult = std::int32_t;
using Session = std::uint32_t;

inline constexpr std::int32_t kLogErrors = 0;  // DismLogErrors
inline constexpr std::uint32_t kLoadLibrarySearchSystem32 = 0x00000800;
inline constexpr std::uint32_t kErrorModNotFound = 126;
inline constexpr std::uint32_t kErrorProcNotFound = 127;
inline constexpr std::u16string_view kOnlineImage = u"DISM_{53BFAE52-B167-4E2F-A258-0A37B57FF845}";

#pragma pack(push, 1)
struct SystemTime {
  std::uint16_t year, month, day_of_week, day, hour, minute, second, milliseconds;
};

struct DriverPackage {
  const char16_t* PublishedName;
  const char16_t* OriginalFileName;
  std::uint32_t InBox;
  const char16_t* CatalogFile;
  const char16_t* ClassName;
  const char16_t* ClassGuid;
  const char16_t* ClassDescription;
  std::uint32_t BootCritical;
  std::uint32_t DriverSignature;
  const char16_t* ProviderName;
  SystemTime Date;
  std::uint32_t MajorVersion;
  std::uint32_t MinorVersion;
  std::uint32_t Build;
  std::uint32_t Revision;
};

struct Driver {
  const char16_t* ManufacturerName;
  const char16_t* HardwareDescription;
  const char16_t* HardwareId;
  std::uint32_t Architecture;
  const char16_t* ServiceName;
  const char16_t* CompatibleIds;
  const char16_t* ExcludeIds;
};
#pragma pack(pop)

using InitializeFn = HResult (*)(std::int32_t log_level, const char16_t* log_path,
                                 const char16_t* scratch_directory);
using ShutdownFn = HResult (*)();
using OpenSessionFn = HResult (*)(const char16_t* image_path, const char16_t* windows_directory,
                                  const char16_t* system_drive, Session* session);
using CloseSessionFn = HResult (*)(Session session);
using GetDriversFn = HResult (*)(Session session, std::int32_t all_drivers,
                                 DriverPackage** packages, std::uint32_t* count);
using GetDriverInfoFn = HResult (*)(Session session, const char16_t* published_name,
                                    Driver** drivers, std::uint32_t* count,
                                    DriverPackage** package);
using DeleteFn = HResult (*)(const void* buffer);

// A loaded library; 0 is none.
using ModuleHandle = std::uintptr_t;

// GetSystemDirectoryW: the system directory as UTF-16, without a terminator.
base::Result<std::u16string, Win32Error> get_system_directory();
// LoadLibraryExW of a full path (NUL-terminated UTF-16).
base::Result<ModuleHandle, Win32Error> load_library(const char16_t* path, std::uint32_t flags);
// GetProcAddress: ERROR_PROC_NOT_FOUND for a name the library does not export.
base::Result<void*, Win32Error> get_proc_address(ModuleHandle module, const char* name);
void free_library(ModuleHandle module);
// How many libraries are loaded in this process: shows a library left loaded on purpose.
std::uint32_t loaded_library_count();

}  // namespace quorvan::platform::dism
