#include "platform/processes/named_thread.hpp"

#include <pthread.h>

#include <system_error>

#include "platform/files/machine_root.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

base::Result<std::thread> start_named_thread(std::string name, std::function<void()> body) {
  if (auto code = injected_fault("thread.start")) {
    return base::fail(std::string(win32_error_text(*code)));
  }
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      // The system keeps at most 15 characters of a thread's name.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      body();
    });
  } catch (const std::system_error& error) {
    return base::fail(std::string(error.what()));
  }
}

}  // namespace quorvan::platform
