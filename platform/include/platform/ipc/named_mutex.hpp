#pragma once

// Machine-wide named mutexes ("Global\<name>"), shared by every process of the machine root. As
// on Windows, a mutex whose holder ended without releasing it is handed to the next waiter as
// abandoned, and the wait for it is bounded.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

class NamedMutex {
 public:
  // CreateMutexExW, not initially owned: opens the mutex of that name or makes it with
  // `security` (who may wait on it and release it). ERROR_INVALID_NAME for a name that is not
  // "Global\<name>". Fault point "CreateMutexExW".
  static base::Result<NamedMutex, Win32Error> create(std::string_view name,
                                                     const ObjectSecurity& security);

  NamedMutex(NamedMutex&&) noexcept;
  NamedMutex& operator=(NamedMutex&&) noexcept;
  ~NamedMutex();

  enum class Wait { acquired, abandoned, timed_out };
  // WaitForSingleObject: the calling thread holds the mutex after acquired or abandoned.
  base::Result<Wait, Win32Error> wait(std::chrono::milliseconds timeout);
  // ReleaseMutex: ERROR_NOT_OWNER when the calling thread does not hold it.
  base::Result<void, Win32Error> release();

  struct Impl;

 private:
  explicit NamedMutex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvan::platform
