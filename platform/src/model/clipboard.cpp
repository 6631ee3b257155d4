/*
 * Keeps the clipboard as one file, desktop/clipboard, below the machine root, so processes with
 * the same root share its text. Setting replaces the file through write_file_atomically.
 */
#include "platform/model/clipboard.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/files/file_io.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {
namespace {
base::Result<std::filesystem::path> clipboard_file() {
  auto root = machine_root();
  if (!root) return base::fail(root.error());
  return *root / "desktop" / "clipboard";
}
}  // namespace

base::Status set_clipboard_text(std::string_view text) {
  if (auto code = injected_fault("clipboard.set")) {
    return base::fail(std::string(win32_error_text(*code)));
  }
  auto file = clipboard_file();
  if (!file) return base::fail(file.error());
  std::error_code ignored;
  // The error is not looked at here, since a missing folder makes the write below fail and that
  // failure is reported.
  std::filesystem::create_directories(file->parent_path(), ignored);
  if (auto written = write_file_atomically(*file, text); !written) {
    return base::fail(written.error().text);
  }
  return {};
}

std::optional<std::string> clipboard_text() {
  auto file = clipboard_file();
  if (!file) return std::nullopt;
  // A file that cannot be opened gives no value, while an existing empty file gives an empty
  // string.
  std::ifstream in(*file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace quorvan::platform
