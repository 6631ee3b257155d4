#pragma once

// How often the calling thread blocked, for the tests that check a polling thread blocks when
// nothing it polls for is owed.

#include <sys/resource.h>

namespace quorvan::v1_data_plane::test {

// The calling thread's voluntary context switches: each is a time it blocked.
inline long voluntary_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

}  // namespace quorvan::v1_data_plane::test
