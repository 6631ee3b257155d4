/*
 * Turns Win32 error codes into English messages and errno values into Win32 codes. The two
 * directions share only the win32 constants: a switch maps the errno of a failed POSIX call, and
 * the resulting code can then be looked up in a constant table for its text. An unlisted code gets
 * a generic text and an unlisted errno a general failure code, so callers need no separate path
 * for unknown values. Nothing here keeps mutable state.
 */
#include "platform/win32_error.hpp"

#include "platform/files/file_disposition.hpp"
#include "platform/win32_dependency_error.hpp"

#include <cerrno>
#include <utility>

namespace quorvan::platform {

namespace {

// Pairs a code with a view of a string literal, which lives as long as the program, so the view
// can be copied and returned freely.
struct Entry {
  std::uint32_t code;
  std::string_view text;
};

// Searched front to back, so the order of rows does not matter while each code appears once; with
// a repeated code the first row would win. Texts are handed out as written: the %1 and %2 in the
// kMrMidNotFound row are not filled in here. A new win32 constant needs a row of its own, or it
// reads as unknown.
constexpr Entry kTable[] = {
    {win32::kSuccess, "The operation completed successfully."},
    {win32::kInvalidFunction, "Incorrect function."},
    {win32::kFileNotFound, "The system cannot find the file specified."},
    {win32::kPathNotFound, "The system cannot find the path specified."},
    {win32::kAccessDenied, "Access is denied."},
    {win32::kInvalidHandle, "The handle is invalid."},
    {win32::kNotEnoughMemory, "Not enough memory resources are available to process this command."},
    {win32::kInvalidData, "The data is invalid."},
    {win32::kInvalidDrive, "The system cannot find the drive specified."},
    {win32::kNotReady, "The device is not ready."},
    {win32::kWriteFault, "The system cannot write to the specified device."},
    {win32::kGenFailure, "A device attached to the system is not functioning."},
    {win32::kSharingViolation,
     "The process cannot access the file because it is being used by another process."},
    {win32::kNotSupported, "The request is not supported."},
    {win32::kInvalidParameter, "The parameter is incorrect."},
    {win32::kBrokenPipe, "The pipe has been ended."},
    {win32::kDiskFull, "There is not enough space on the disk."},
    {win32::kCallNotImplemented, "This function is not supported on this system."},
    {win32::kSemTimeout, "The semaphore timeout period has expired."},
    {win32::kInsufficientBuffer, "The data area passed to a system call is too small."},
    {win32::kInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
    {win32::kDirNotEmpty, "The directory is not empty."},
    {win32::kBusy, "The requested resource is in use."},
    {win32::kAlreadyExists, "Cannot create a file when that file already exists."},
    {win32::kFilenameExcedRange, "The filename or extension is too long."},
    {win32::kPipeBusy, "All pipe instances are busy."},
    {win32::kNoData, "The pipe is being closed."},
    {win32::kPipeNotConnected, "No process is on the other end of the pipe."},
    {win32::kWaitTimeout, "The wait operation timed out."},
    {win32::kNotOwner, "Attempt to release mutex not owned by caller."},
    {win32::kMrMidNotFound,
     "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {win32::kPipeConnected, "There is a process on other end of the pipe."},
    {win32::kOperationAborted,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {win32::kIoIncomplete, "Overlapped I/O event is not in a signaled state."},
    {win32::kIoPending, "Overlapped I/O operation is in progress."},
    {win32::kNoToken, "An attempt was made to reference a token that does not exist."},
    {win32::kKeyDeleted,
     "Illegal operation attempted on a registry key that has been marked for deletion."},
    {win32::kChildMustBeVolatile, "Cannot create a stable subkey under a volatile parent key."},
    {win32::kInvalidServiceControl, "The requested control is not valid for this service."},
    {win32::kServiceRequestTimeout,
     "The service did not respond to the start or control request in a timely fashion."},
    {win32::kServiceNoThread, "A thread could not be created for the service."},
    {win32::kServiceAlreadyRunning, "An instance of the service is already running."},
    {win32::kServiceDisabled,
     "The service cannot be started, either because it is disabled or because it has no enabled "
     "devices associated with it."},
    {win32::kCircularDependency, "Circular service dependency was specified."},
    {win32::kServiceDoesNotExist, "The specified service does not exist as an installed service."},
    {win32::kServiceCannotAcceptControl,
     "The service cannot accept control messages at this time."},
    {win32::kServiceNotActive, "The service has not been started."},
    {win32::kFailedServiceControllerConnect,
     "The service process could not connect to the service controller."},
    {win32::kExceptionInService,
     "An exception occurred in the service when handling the control request."},
    {win32::kServiceSpecificError, "The service has returned a service-specific error code."},
    {win32::kProcessAborted, "The process terminated unexpectedly."},
    {win32::kServiceDependencyFail, "The dependency service or group failed to start."},
    {win32::kServiceMarkedForDelete, "The specified service has been marked for deletion."},
    {win32::kServiceExists, "The specified service already exists."},
    {win32::kServiceDependencyDeleted,
     "The dependency service does not exist or has been marked for deletion."},
    {win32::kServiceNotInExe,
     "The executable program that this service is configured to run in does not implement the "
     "service."},
    {win32::kNotFound, "Element not found."},
    {win32::kRetry, "The operation could not be completed. A retry should be performed."},
    {win32::kNotAllAssigned, "Not all privileges or groups referenced are assigned to the caller."},
    {win32::kUnknownRevision, "The revision level is unknown."},
    {win32::kNoSuchLogonSession,
     "A specified logon session does not exist. It may already have been terminated."},
    {win32::kInvalidSid, "The security ID structure is invalid."},
    {win32::kCannotImpersonate,
     "Unable to impersonate using a named pipe until data has been read from that pipe."},
    {win32::kNoSystemResources,
     "Insufficient system resources exist to complete the requested service."},
    {win32::kTimeout, "This operation returned because the timeout period expired."},
    {win32::kEventlogFileCorrupt, "The event log file is corrupted."},
    {win32::kLogFileFull, "The event log file is full."},
    {win32::kDeviceRemoved, "The device has been removed."},
    {win32::kRpcServerUnavailable, "The RPC server is unavailable."},
    {win32::kInvalidUserBuffer,
     "The supplied user buffer is not valid for the requested operation."},
};

}  // namespace

// The returned view points at static storage and outlives the call. A code with no row yields the
// generic text, never an empty view, so the text alone cannot tell two unlisted codes apart.
std::string_view win32_error_text(std::uint32_t code) {
  for (const auto& entry : kTable) {
    if (entry.code == code) return entry.text;
  }
  return "Unknown error";
}

// The decimal code follows the text, which keeps codes with the same text distinguishable. With
// the text "Access is denied." and code 5 the result is "Access is denied. (os error 5)".
std::string Win32Error::display() const {
  std::string out(text());
  out += " (os error ";
  out += std::to_string(code);
  out += ')';
  return out;
}

// Expects errno as the C library sets it, or 0; a negated value such as -ENOENT lands in the
// default. Several errno values share one result, so the errno cannot be recovered from the code.
std::uint32_t win32_from_errno(int error) {
  switch (error) {
    case 0:
      return win32::kSuccess;
    // Covers a missing parent directory too, since POSIX reports ENOENT for that as well;
    // kPathNotFound comes only from ENOTDIR, where a path component is not a directory.
    case ENOENT:
      return win32::kFileNotFound;
    case ENOTDIR:
      return win32::kPathNotFound;
    case EACCES:
    case EPERM:
    // A read-only file system is reported like a missing permission, so callers cannot tell the
    // two apart by code.
    case EROFS:
      return win32::kAccessDenied;
    case EBADF:
      return win32::kInvalidHandle;
    case ENOMEM:
      return win32::kNotEnoughMemory;
    case EINVAL:
      return win32::kInvalidParameter;
    case EPIPE:
    case ECONNRESET:
      return win32::kBrokenPipe;
    case ENOSPC:
      return win32::kDiskFull;
    case EEXIST:
      return win32::kAlreadyExists;
    case EBUSY:
      return win32::kBusy;
    case ENOTEMPTY:
      return win32::kDirNotEmpty;
    // An overlong name maps to kInvalidName, not to kFilenameExcedRange, so a caller testing for
    // the latter will not get it from here.
    case ENAMETOOLONG:
      return win32::kInvalidName;
    // The table also has texts for kSemTimeout and kWaitTimeout, but a time-out that arrives as
    // errno becomes kTimeout.
    case ETIMEDOUT:
      return win32::kTimeout;
    case ECONNREFUSED:
      return win32::kRpcServerUnavailable;
    // Errno values without a case, such as EAGAIN and EINTR, end here, so an unlisted failure is
    // still reported as a failure.
    default:
      return win32::kGenFailure;
  }
}

}  // namespace quorvan::platform
