#include "fuzz_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json/text_reader.hpp"
#include "testing/wire_records.hpp"

namespace quorvan::fuzz {

void finding(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz finding: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

Pick pick(std::string_view input, std::size_t count) {
  if (input.empty()) return {0, input};
  return {static_cast<unsigned char>(input.front()) % count, input.substr(1)};
}

std::size_t json_nesting(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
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
      --depth;
    }
  }
  return deepest;
}

void require_within_nesting(std::string_view text, std::string_view record) {
  const std::size_t bound = base::json::TextReader::kDepthLimit;
  require(json_nesting(text) <= bound, "a reader accepted a text nested past the bound", record);
}

void check_json_record(std::string_view record, std::string_view text) {
  const auto decoded = testing::decode_record(record, text);
  require(decoded.known_record, "no reader for the record", record);
  if (!decoded.ok) return;
  require_within_nesting(text, record);

  const auto written = testing::rewrite_record(record, text);
  if (!written.known_record) return;
  require(written.ok, "the reader and the rewriting reader disagree", record);
  const auto again = testing::rewrite_record(record, written.text);
  require(again.ok, "a written record does not read back", written.text);
  require(again.text == written.text, "a written record reads back as a different value",
          written.text + "\n  " + again.text);
}

}  // namespace quorvan::fuzz
