#pragma once

// Report fields that are a text or null.

#include <optional>
#include <string>

namespace quorvan::base::json {

// The JSON string literal of `text`, or null when there is none.
void append_json_string_or_null(std::string& out, const std::optional<std::string>& text);

}  // namespace quorvan::base::json
