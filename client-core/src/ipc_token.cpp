/*
 * Finds the IPC token by trying, in order, a variable holding the token, a variable naming a token
 * file, and the default file under ProgramData.
 */
#include "client_core/ipc_token.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "client_core/unicode_text.hpp"
#include "platform/file_io.hpp"
#include "platform/utf16.hpp"

namespace quorvan::client_core {

namespace {

bool is_utf8(std::string_view text) { return platform::utf16_from_utf8(text).has_value(); }

// A variable that is not valid UTF-8 counts as unset, so the search moves on to the next source.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_utf8(value)) return std::nullopt;
  return std::string(value);
}

base::Result<std::string> read_token_file(const std::filesystem::path& path) {
  // Asking for one byte more than the limit tells a file of exactly the limit from a larger one.
  auto bytes = platform::read_file_prefix(path, kMostIpcTokenFileBytes + 1);
  if (!bytes.ok()) return base::fail(bytes.error().display());
  if (bytes->size() > kMostIpcTokenFileBytes) return base::fail(std::string(kIpcTokenFileTooLarge));
  if (!is_utf8(*bytes)) return base::fail("stream did not contain valid UTF-8");
  return trim_unicode_white_space(*bytes);
}

}  // namespace

base::Result<std::string> discover_ipc_token() {
  if (auto token = variable(kIpcTokenVariable)) return std::move(*token);
  // Once a file is named, a failure to read it is the result; the default file is not tried
  // instead.
  if (auto file = variable(kIpcTokenFileVariable)) return read_token_file(*file);
  auto program_data = variable("ProgramData");
  if (!program_data) return base::fail("ProgramData missing");
  return read_token_file(std::filesystem::path(*program_data) / "Quorvan" / "Runtime" /
                         "ipc.token");
}

}  // namespace quorvan::client_core
