#pragma once

// What every fuzz program shares: how a broken invariant is reported, how one input picks among
// a family's readers, and the checks every JSON reader must pass whatever it is given.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace quorvan::fuzz {

// A broken invariant is a finding: it stops the process loudly, so the fuzzer keeps the input.
[[noreturn]] void finding(std::string_view what, std::string_view detail = {});
inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) finding(what, detail);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? std::string_view{}
                   : std::string_view(reinterpret_cast<const char*>(data), size);
}
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// While it lives, neither a single allocation nor all allocations together (freed or not) may
// exceed a fixed allowance plus `factor` bytes per input byte: a reader's memory follows what it
// is given, not what the input claims or a limit allows. Checked in sanitizer builds, where
// allocations can be watched.
class AllocationBound {
 public:
  explicit AllocationBound(std::size_t input_size, std::size_t factor = 64);
  ~AllocationBound();
  AllocationBound(const AllocationBound&) = delete;
  AllocationBound& operator=(const AllocationBound&) = delete;

 private:
  std::size_t limit_;
};

// A folder of this process's own for the files a reader is given, removed when the process ends.
const std::filesystem::path& scratch_folder();

// The first byte picks one of `count` readers; the rest is that reader's input.
struct Pick {
  std::size_t index = 0;
  std::string_view rest;
};
Pick pick(std::string_view input, std::size_t count);

// The deepest nesting of arrays and objects in a JSON text, ignoring brackets inside strings.
std::size_t json_nesting(std::string_view text);

// A reader that accepted `text` must not have gone deeper than the JSON nesting bound.
void require_within_nesting(std::string_view text, std::string_view record);

// Reads `text` as the named record with the service's reader; where the service also writes that
// record, what it writes must read back and write again to the same bytes.
void check_json_record(std::string_view record, std::string_view text);

// Reads `text` as a record the client reads by its own rules. A value under an unknown key is
// skipped whatever its depth there, so the nesting bound is not asked of the whole text; what the
// client writes must read back to the same bytes.
void check_client_json_record(std::string_view record, std::string_view text);

// Where the client reads `record` too (as "client." + record), checks its reading of `text`; the
// client's rules refuse nothing that the service's accept, the message aside.
void check_client_twin(std::string_view record, std::string_view text, bool service_accepted);

}  // namespace quorvan::fuzz
