// The allocation bound itself: a reader is caught by the total it allocates for one input as well
// as by its largest allocation, and one that stays within both passes.

#include <gtest/gtest.h>

#include <memory>

#include "fuzz_support.hpp"

namespace {

using quorvan::fuzz::AllocationBound;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kWatched = true;
#elif defined(__has_feature)
constexpr bool kWatched = __has_feature(address_sanitizer);
#else
constexpr bool kWatched = false;
#endif

char* volatile sink = nullptr;

// Allocates `count` blocks of `size` bytes, each freed before the next: little is ever held.
void allocate(std::size_t count, std::size_t size) {
  for (std::size_t i = 0; i < count; ++i) {
    auto block = std::make_unique<char[]>(size);
    sink = block.get();
  }
}

// The allowance is 1 MiB plus 64 bytes per input byte: 1,049,600 bytes for a 16-byte input.
TEST(AllocationBound, CountsTheTotalAsWellAsTheLargestAllocation) {
  if (!kWatched) GTEST_SKIP() << "allocations are watched in sanitizer builds only";
  {
    const AllocationBound within(16);
    allocate(100, 4096);  // 409,600 bytes in all
  }
  EXPECT_DEATH(
      {
        const AllocationBound bound(16);
        allocate(1, 2 << 20);
      },
      "2097152 bytes at once");
  EXPECT_DEATH(
      {
        const AllocationBound bound(16);
        allocate(600, 4096);  // 2,457,600 bytes in all, never more than 4 KiB held
      },
      "bytes in all");
}

}  // namespace
