#pragma once

// The records the client reads by its own reading rules, and the bodies it writes, for the probe
// program.

#include <string_view>
#include <vector>

#include "testing/wire/wire_records.hpp"

namespace quorvan::testing {

// known_record false when `record` names none of them.
DecodeOutcome decode_client_record(std::string_view record, std::string_view text);
std::vector<std::string_view> known_client_records();
RewriteOutcome rewrite_client_record(std::string_view record, std::string_view text);
std::vector<std::string_view> known_client_written_records();

}  // namespace quorvan::testing
