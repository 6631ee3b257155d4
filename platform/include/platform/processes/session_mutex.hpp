#pragma once

// Session-local named mutexes ("Local\<name>") whose only use is their existence: CreateMutexW
// not initially owned, never waited on, and ERROR_ALREADY_EXISTS when another handle of the
// same login session holds it. Each handle is a shared lock on a file under
// "<root>/session-objects/<session>/", so the mutex exists exactly while some process holds a
// handle, and a holder that dies lets it go.

#include <chrono>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

class SessionMutex {
 public:
  struct Created;
  // ERROR_INVALID_NAME for a name that is not "Local\<name>". Fault point "CreateMutexW".
  static base::Result<Created, Win32Error> create(std::string_view name);
  // OpenMutexW with SYNCHRONIZE only, the handle closed at once: whether a handle of this login
  // session holds the mutex (ERROR_FILE_NOT_FOUND from the open is absent). ERROR_INVALID_NAME
  // as above. Fault point "OpenMutexW".
  static base::Result<bool, Win32Error> held(std::string_view name);
  // Until no handle holds the mutex (woken as handles close): true; false once `deadline` has
  // passed while one still does. Errors as `held`.
  static base::Result<bool, Win32Error> await_free(std::string_view name,
                                                  std::chrono::steady_clock::time_point deadline);

  SessionMutex(SessionMutex&&) noexcept;
  SessionMutex& operator=(SessionMutex&&) noexcept;
  // CloseHandle.
  ~SessionMutex();

 private:
  explicit SessionMutex(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

struct SessionMutex::Created {
  SessionMutex handle;
  bool already_existed = false;
};

}  // namespace quorvan::platform
