#pragma once

// What an installed recovery tool left behind, reduced to one detail word: its exit code, the one
// report it prints on standard output and the package error line it may write on standard error.
// The tool is another build's, so nothing of its output is trusted in shape: anything unexpected
// gives no word, or a coarser one. Also the reading of its capability record.

#include <optional>
#include <string_view>

#include "base/json/value.hpp"

namespace quorvan::migration {

// The first line beginning (after white space) with "{" of valid UTF-8 text, parsed whole;
// nothing when there is none or it does not parse. Later lines are never looked at.
std::optional<base::json::Value> first_json_object_line(std::string_view output);

// "recovery_" and the error kind that leads the report's "error" text.
std::optional<std::string_view> recovery_error_kind_word(std::string_view stdout_text);
// The report's "detail" when it is one of the driver unload words.
std::optional<std::string_view> driver_unload_detail_word(std::string_view stdout_text);
std::optional<std::string_view> classify_recovery_exit(int exit_code, std::string_view stdout_text);
// The one package error line of standard error, by its operation; every line must be JSON.
std::optional<std::string_view> package_error_detail_word(std::string_view stderr_text);
std::optional<std::string_view> classify_recovery_removal(
    int exit_code, std::string_view stdout_text, std::optional<std::string_view> stderr_text);

// True only for an exact capability record offering the driver unload behind its opt-in.
bool parse_recovery_capabilities(std::optional<std::string_view> output);

}  // namespace quorvan::migration
