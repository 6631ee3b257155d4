#include "platform/model/shell_open.hpp"

#include <filesystem>
#include <fstream>

#include "platform/files/machine_root.hpp"

namespace quorvan::platform {
namespace {
base::Result<std::filesystem::path> record_file() {
  auto root = machine_root();
  if (!root) return base::fail(root.error());
  return *root / "desktop" / "opened-urls";
}
}  // namespace

base::Status open_in_browser(std::string_view url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
    return base::fail("only web addresses are opened in the browser");
  }
  if (url.find_first_of("\r\n") != std::string_view::npos) {
    return base::fail("a web address holds no line breaks");
  }
  auto file = record_file();
  if (!file) return base::fail(file.error());
  std::error_code ignored;
  std::filesystem::create_directories(file->parent_path(), ignored);
  std::ofstream out(*file, std::ios::app | std::ios::binary);
  out << url << '\n';
  if (!out.flush()) return base::fail("the browser could not be started");
  return {};
}

std::vector<std::string> opened_urls() {
  std::vector<std::string> urls;
  auto file = record_file();
  if (!file) return urls;
  std::ifstream in(*file, std::ios::binary);
  for (std::string line; std::getline(in, line);) urls.push_back(line);
  return urls;
}

}  // namespace quorvan::platform
