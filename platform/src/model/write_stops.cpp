/*
 * Ends the process with _exit at the nth durable write after arming, so destructors and exit
 * handlers are skipped; zero disarms it.
 */
#include "platform/write_stops.hpp"

#include <unistd.h>

#include <atomic>

namespace quorvan::platform {

namespace {
std::atomic<std::size_t> armed{0};
std::atomic<std::size_t> passed{0};
}  // namespace

void arm_write_stop(std::size_t nth_write) {
  passed.store(0);
  armed.store(nth_write);
}

void passed_durable_write() {
  std::size_t n = armed.load();
  if (n != 0 && passed.fetch_add(1) + 1 == n) ::_exit(kWriteStopExitCode);
}

}  // namespace quorvan::platform
