/*
 * Ends the process on a broken invariant, limits what a reader may allocate for one input, and
 * runs decode and rewrite checks on JSON records. Every check reports through finding(), which
 * aborts, so code after a failed require() never runs. An AllocationBound opens a counting window
 * over process-wide counters that the malloc hook fills, and its destructor compares them with the
 * limit. The record checks call the wire testing functions by record name and compare the results
 * they return.
 */
#include "fuzz_support.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json/text_reader.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define QUORVAN_FUZZ_WATCH_ALLOCATIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVAN_FUZZ_WATCH_ALLOCATIONS 1
#endif
#endif
#ifdef QUORVAN_FUZZ_WATCH_ALLOCATIONS
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// The sanitizer runtime has it whatever the compiler; only g++ ships no header for it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif
#endif
#include "testing/machine/temporary_directory.hpp"
#include "testing/wire/wire_records.hpp"

namespace quorvan::fuzz {

void finding(std::string_view what, std::string_view detail) {
  // A string_view need not end in a null byte, so the length is passed as the precision, which
  // printf takes as an int.
  std::fprintf(stderr, "fuzz finding: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

namespace {

// Room for what every reader needs whatever its input: the fixtures made on first use, buffers
// of a fixed size.
constexpr std::size_t kAllocationAllowance = 1 << 20;

// These counters are shared by the whole process, so bounds must not overlap: a second one would
// reset the first one's counts, and its end would stop the watching.
std::atomic<bool> watching{false};
std::atomic<std::size_t> largest_allocation{0};
std::atomic<std::size_t> total_allocated{0};

#ifdef QUORVAN_FUZZ_WATCH_ALLOCATIONS
// Runs inside the allocator, possibly on several threads, so it uses only atomics and must not
// allocate. A failed exchange reloads `seen`, and the loop ends once a size at least as large is
// stored.
void on_allocation(const volatile void*, std::size_t size) {
  if (!watching.load(std::memory_order_relaxed)) return;
  total_allocated.fetch_add(size, std::memory_order_relaxed);
  std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
  }
}
// Frees subtract nothing, which makes the total cumulative: 600 blocks of 4,096 bytes count as
// 2,457,600 even if each is freed at once.
void on_release(const volatile void*) {}
#endif

}  // namespace

// With the default factor, a 1,000-byte input may allocate 1,048,576 + 64,000 = 1,112,576 bytes.
AllocationBound::AllocationBound(std::size_t input_size, std::size_t factor)
    : limit_(kAllocationAllowance + factor * input_size) {
#ifdef QUORVAN_FUZZ_WATCH_ALLOCATIONS
  // The static installs the hooks once per process, not once per input; between bounds they stay
  // in place and `watching` turns them off.
  [[maybe_unused]] static const int installed =
      __sanitizer_install_malloc_and_free_hooks(on_allocation, on_release);
#endif
  largest_allocation.store(0);
  total_allocated.store(0);
  watching.store(true);
}

AllocationBound::~AllocationBound() {
  // Watching stops first, so the message strings built below are not counted.
  watching.store(false);
  const std::size_t largest = largest_allocation.load();
  const std::size_t total = total_allocated.load();
  // Reaching the limit exactly passes. One oversized block breaks both limits, and testing this
  // one first reports it as "at once".
  if (largest > limit_) {
    finding("a reader allocated out of proportion to its input",
            std::to_string(largest) + " bytes at once, allowed " + std::to_string(limit_));
  }
  // Many small allocations add up as surely as one large one.
  if (total > limit_) {
    finding("a reader allocated out of proportion to its input",
            std::to_string(total) + " bytes in all, allowed " + std::to_string(limit_));
  }
}

const std::filesystem::path& scratch_folder() {
  static const testing::TemporaryDirectory folder;
  return folder.path();
}

Pick pick(std::string_view input, std::size_t count) {
  if (input.empty()) return {0, input};
  // The cast keeps bytes above 127 from turning negative where char is signed. Byte 14 with a
  // count of 11 gives index 3; `count` must not be zero.
  return {static_cast<unsigned char>(input.front()) % count, input.substr(1)};
}

// Counts brackets without validating the text or matching their kinds: {"a":[1,"]"]} gives 2.
std::size_t json_nesting(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // Only the one character after a backslash is escaped, so in "\\" the second backslash is
      // used up and the quote still closes the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test above keeps a stray closer from wrapping the unsigned depth.
      --depth;
    }
  }
  return deepest;
}

void require_within_nesting(std::string_view text, std::string_view record) {
  const std::size_t bound = base::json::TextReader::kDepthLimit;
  require(json_nesting(text) <= bound, "a reader accepted a text nested past the bound", record);
}

// Refused text is no finding, but a record name without a reader is.
void check_json_record(std::string_view record, std::string_view text) {
  const auto decoded = testing::decode_record(record, text);
  require(decoded.known_record, "no reader for the record", record);
  if (!decoded.ok) return;
  require_within_nesting(text, record);

  const auto written = testing::rewrite_record(record, text);
  // Without a rewriter for the record, the check ends after the reading half.
  if (!written.known_record) return;
  require(written.ok, "the reader and the rewriting reader disagree", record);
  const auto again = testing::rewrite_record(record, written.text);
  require(again.ok, "a written record does not read back", written.text);
  // The comparison is between two written texts, not with the input, which may spell the same
  // value differently.
  require(again.text == written.text, "a written record reads back as a different value",
          written.text + "\n  " + again.text);
}

void check_client_json_record(std::string_view record, std::string_view text) {
  const auto decoded = testing::decode_record(record, text);
  require(decoded.known_record, "no reader for the record", record);
  if (!decoded.ok) return;
  const auto written = testing::rewrite_record(record, text);
  if (!written.known_record) return;
  require(written.ok, "the reader and the rewriting reader disagree", record);
  const auto again = testing::rewrite_record(record, written.text);
  require(again.ok, "a written record does not read back", written.text);
  require(again.text == written.text, "a written record reads back as a different value",
          written.text + "\n  " + again.text);
}

// The check runs one way: a client that accepts what the service refused passes.
void check_client_twin(std::string_view record, std::string_view text, bool service_accepted) {
  const std::string twin = "client." + std::string(record);
  const auto decoded = testing::decode_record(twin, text);
  if (!decoded.known_record) return;
  require(decoded.ok || !service_accepted, "the client refuses what the service accepts",
          twin + ": " + decoded.error_text);
}

}  // namespace quorvan::fuzz
