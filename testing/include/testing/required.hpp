#pragma once

// The value of a result a test helper cannot go on without. A helper that returns a value, or a
// constructor, cannot stop its test with ASSERT_; on a failure this records a fatal failure at
// the caller's line (the note, then the error's own text) and ends the test by an exception the
// test framework catches, so one failure fails that test alone instead of aborting the whole
// program on the error's dereference.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace quorvan::testing {

class RequiredResultFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

template <class R>
std::string failure_text(const R& result) {
  if constexpr (requires { result.error().debug(); }) {
    return result.error().debug();
  } else if constexpr (requires { std::string(result.error().message); }) {
    return std::string(result.error().message);
  } else if constexpr (requires { std::string(result.error().text); }) {
    return std::string(result.error().text);
  } else {
    return "no value";
  }
}

}  // namespace detail

// The caller's file and line come from the builtins as default arguments (evaluated at the call),
// since the fuzz build's clang has no std::source_location.
template <class R>
decltype(auto) required(R&& result, std::string_view note = {},
                        const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (!static_cast<bool>(result)) {
    std::string text = detail::failure_text(result);
    if (!note.empty()) text = std::string(note) + ": " + text;
    [&] { GTEST_FAIL_AT(file, line) << text; }();
    throw RequiredResultFailed(text);
  }
  return *std::forward<R>(result);
}

}  // namespace quorvan::testing
