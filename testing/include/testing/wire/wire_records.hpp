#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvan::testing {

// The outcome of decoding one JSON text as a named record with the service's own reader.
struct DecodeOutcome {
  bool known_record = false;  // false: no reader is registered under that name
  bool ok = false;
  std::string error_text;  // the full error text (with path and position where known)
};

DecodeOutcome decode_record(std::string_view record, std::string_view text);

// Every record name decode_record knows.
std::vector<std::string_view> known_records();

// The outcome of reading one JSON text as a named written record and writing it again with the
// service's own writer.
struct RewriteOutcome {
  bool known_record = false;  // false: no writer is registered under that name, or the value
                              // has no written form (a selection its own rules refuse)
  bool ok = false;
  std::string text;  // the written bytes, or the reading error text
};

RewriteOutcome rewrite_record(std::string_view record, std::string_view text);

// Every record name rewrite_record knows.
std::vector<std::string_view> known_written_records();

}  // namespace quorvan::testing
