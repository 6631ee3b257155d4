#pragma once

// The rules every component applies to process matchers: which matchers are acceptable, what the
// path-scoped development driver can enforce, path normalisation, the matcher digest bound into
// route tickets, and matching a matcher against a scanned process.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/pipe/game_selection.hpp"
#include "base/result.hpp"

namespace quorvan::v1_data_plane {

using api_types::ProcessMatcher;

// One running process as the process scan records it.
struct ScannedProcess {
  std::string executable;  // base name of the executable image
  std::string path;        // full path of the image, as the system reports it
  std::optional<std::string> command_line;
  std::optional<std::string> publisher;
  std::optional<std::string> parent_executable;
  std::uint64_t created = 0;  // creation time; only compared
  std::uint32_t pid = 0;
  std::vector<std::uint32_t> ancestors{};  // the parent's id first, then its parent's, ...
};

// The first rule the matcher breaks, with its message.
base::Status validate_process_matcher(const ProcessMatcher& matcher);

// The rules of one application's whole matcher list; the first failure.
base::Status validate_process_matchers(std::span<const ProcessMatcher> matchers);

// Executables in first-seen order, ASCII case ignored, spelled as first seen.
std::vector<std::string> collect_distinct_executables(std::span<const ProcessMatcher> matchers);

// With `full_matcher_support` this is validate_process_matchers; without it only what the
// path-scoped development driver needs.
base::Status check_matchers_for_driver(std::span<const ProcessMatcher> matchers,
                                       bool full_matcher_support);

// "/" becomes "\" and ASCII letters are lowered; nothing else changes.
std::string normalize_windows_path(std::string_view path);

// SHA-256 of the matchers' compact JSON form, as 64 lowercase hexadecimal digits.
std::string digest_process_matchers(std::span<const ProcessMatcher> matchers);

// True when the process satisfies the matcher; an invalid matcher matches nothing.
bool match_process_matcher(const ProcessMatcher& matcher, const ScannedProcess& process);

}  // namespace quorvan::v1_data_plane
