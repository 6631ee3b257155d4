#include "testing/processes/process_threads.hpp"

#include <filesystem>
#include <system_error>

namespace quorvan::testing {

std::size_t thread_count() {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return error ? 0 : count;
}

}  // namespace quorvan::testing
