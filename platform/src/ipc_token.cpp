#include "platform/ipc_token.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/files/file_io.hpp"
#include "platform/utf16.hpp"

namespace quorvan::platform {

namespace {

bool is_utf8(std::string_view text) { return utf16_from_utf8(text).has_value(); }

// Decodes the scalar at `at` of well-formed UTF-8 and its byte length.
char32_t scalar_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    code = (code << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3Fu);
  }
  return code;
}

bool unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text, well-formed UTF-8, without Unicode white space at either end.
std::string trim_white_space(std::string_view text) {
  std::optional<std::size_t> begin;
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 1;
    if (!unicode_white_space(scalar_at(text, at, length))) {
      if (!begin) begin = at;
      end = at + length;
    }
    at += length;
  }
  if (!begin) return {};
  return std::string(text.substr(*begin, end - *begin));
}

base::Result<std::string, IoError> read_token_file(const std::filesystem::path& path) {
  auto bytes = read_file_prefix(path, kMostIpcTokenFileBytes + 1);
  if (!bytes.ok()) return base::fail(bytes.error());
  if (bytes->size() > kMostIpcTokenFileBytes) {
    return base::fail(IoError::other(std::string(kIpcTokenFileTooLarge)));
  }
  if (!is_utf8(*bytes)) return base::fail(IoError::other("stream did not contain valid UTF-8"));
  return trim_white_space(*bytes);
}

}  // namespace

IpcTokenEnvironment process_ipc_token_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

base::Result<std::string, IoError> load_ipc_token(const IpcTokenEnvironment& environment) {
  if (auto token = environment(kIpcTokenVariable)) return std::move(*token);
  if (auto file = environment(kIpcTokenFileVariable)) return read_token_file(*file);
  auto program_data = environment("ProgramData");
  if (!program_data) return base::fail(IoError::other(std::string(kIpcTokenNoProgramData)));
  return read_token_file(std::filesystem::path(*program_data) / "Quorvan" / "Runtime" /
                         "ipc.token");
}

}  // namespace quorvan::platform
