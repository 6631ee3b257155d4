#pragma once

// Win32 error numbers the system reasons in, with their system message texts. One table for every
// module, so a code reads the same wherever it is reported.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvan::platform {

namespace win32 {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kInvalidFunction = 1;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kPathNotFound = 3;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kNotEnoughMemory = 8;
inline constexpr std::uint32_t kInvalidData = 13;
inline constexpr std::uint32_t kInvalidDrive = 15;
inline constexpr std::uint32_t kNotReady = 21;
inline constexpr std::uint32_t kWriteFault = 29;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kSharingViolation = 32;
inline constexpr std::uint32_t kNotSupported = 50;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kBrokenPipe = 109;
inline constexpr std::uint32_t kDiskFull = 112;
inline constexpr std::uint32_t kCallNotImplemented = 120;
inline constexpr std::uint32_t kSemTimeout = 121;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kInvalidName = 123;
inline constexpr std::uint32_t kBusy = 170;
inline constexpr std::uint32_t kAlreadyExists = 183;
inline constexpr std::uint32_t kFilenameExcedRange = 206;
inline constexpr std::uint32_t kPipeBusy = 231;
inline constexpr std::uint32_t kNoData = 232;
inline constexpr std::uint32_t kPipeNotConnected = 233;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kNoMoreItems = 259;
inline constexpr std::uint32_t kNotOwner = 288;
inline constexpr std::uint32_t kMrMidNotFound = 317;
inline constexpr std::uint32_t kPipeConnected = 535;
inline constexpr std::uint32_t kOperationAborted = 995;
inline constexpr std::uint32_t kIoIncomplete = 996;
inline constexpr std::uint32_t kIoPending = 997;
inline constexpr std::uint32_t kNoToken = 1008;
inline constexpr std::uint32_t kKeyDeleted = 1018;
inline constexpr std::uint32_t kChildMustBeVolatile = 1021;
inline constexpr std::uint32_t kInvalidServiceControl = 1052;
inline constexpr std::uint32_t kServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kServiceNoThread = 1054;
inline constexpr std::uint32_t kServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kServiceDisabled = 1058;
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kServiceCannotAcceptControl = 1061;
inline constexpr std::uint32_t kServiceNotActive = 1062;
inline constexpr std::uint32_t kFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kExceptionInService = 1064;
inline constexpr std::uint32_t kServiceSpecificError = 1066;
inline constexpr std::uint32_t kProcessAborted = 1067;
inline constexpr std::uint32_t kServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kServiceExists = 1073;
inline constexpr std::uint32_t kServiceNotInExe = 1083;
inline constexpr std::uint32_t kNotFound = 1168;
inline constexpr std::uint32_t kRetry = 1237;
inline constexpr std::uint32_t kNotAllAssigned = 1300;
inline constexpr std::uint32_t kUnknownRevision = 1305;
inline constexpr std::uint32_t kNoSuchLogonSession = 1312;
inline constexpr std::uint32_t kInvalidSid = 1337;
inline constexpr std::uint32_t kInvalidSecurityDescr = 1338;
inline constexpr std::uint32_t kCannotImpersonate = 1368;
inline constexpr std::uint32_t kNoSystemResources = 1450;
inline constexpr std::uint32_t kTimeout = 1460;
inline constexpr std::uint32_t kEventlogFileCorrupt = 1500;
inline constexpr std::uint32_t kLogFileFull = 1502;
inline constexpr std::uint32_t kDeviceRemoved = 1617;
inline constexpr std::uint32_t kRpcServerUnavailable = 1722;
inline constexpr std::uint32_t kInvalidUserBuffer = 1784;
}  // namespace win32

// The system message text of a code, without the trailing line break; "Unknown error" for a code
// the table does not hold.
std::string_view win32_error_text(std::uint32_t code);

// A failed Win32 call: the code it left as the thread's last error.
struct Win32Error {
  std::uint32_t code = 0;

  std::string_view text() const { return win32_error_text(code); }
  // "<system text> (os error <code>)", the form an operating-system error displays in.
  std::string display() const;

  friend bool operator==(const Win32Error&, const Win32Error&) = default;
};

// The nearest Win32 code for a POSIX errno, for model operations backed by real files and sockets.
std::uint32_t win32_from_errno(int error);

}  // namespace quorvan::platform
