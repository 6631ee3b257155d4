#pragma once

// The install library's records, read by its own reading rules, for the probe program.

#include <string_view>
#include <vector>

#include "testing/wire/wire_records.hpp"

namespace quorvan::testing {

// known_record false when `record` names none of them.
DecodeOutcome decode_install_record(std::string_view record, std::string_view text);
std::vector<std::string_view> known_install_records();
// The store's records written back as the store writes them, after the install library's reading.
RewriteOutcome rewrite_install_record(std::string_view record, std::string_view text);
std::vector<std::string_view> known_install_written_records();

}  // namespace quorvan::testing
