/*
 * Keeps the Windows build number as decimal text in one file under the machine root. Writing
 * replaces the file atomically; reading is strict and gives no number for a missing file or for
 * text that is not wholly a number.
 */
#include "platform/model/os_version.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/files/file_io.hpp"
#include "platform/files/machine_root.hpp"

namespace quorvan::platform {

namespace {
const std::filesystem::path kBuildNumberFile = std::filesystem::path("Windows") / "build-number";
}

std::optional<std::uint32_t> read_windows_build_number() {
  auto root = machine_root();
  if (!root.ok()) return std::nullopt;
  std::ifstream in(root.value() / kBuildNumberFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::uint32_t build = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), build);
  // The number must fill the whole text once line ends are cut: "12x" and a value above 32 bits
  // both give nothing.
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return build;
}

base::Status set_windows_build_number(const std::filesystem::path& root, std::uint32_t build) {
  // A failure here shows up as the failed write below.
  std::error_code ignored;
  std::filesystem::create_directories((root / kBuildNumberFile).parent_path(), ignored);
  if (!write_file_atomically(root / kBuildNumberFile, std::to_string(build)).ok()) {
    return base::fail("cannot write " + (root / kBuildNumberFile).string());
  }
  return {};
}

}  // namespace quorvan::platform
