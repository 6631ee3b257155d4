#pragma once

#include <string>
#include <string_view>

#include "base/json/record.hpp"

namespace quorvan::api_types::testing {

// "ok", or the reader's message without its position, so that tables stay readable.
template <class T>
std::string read_outcome(std::string_view text) {
  auto result = base::json::read_json<T>(text);
  return result ? std::string("ok") : result.error().message;
}

}  // namespace quorvan::api_types::testing
