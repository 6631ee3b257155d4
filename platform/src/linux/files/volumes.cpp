#include "platform/files/volumes.hpp"

#include <fstream>

#include "platform/files/machine_root.hpp"
#include "platform/utf16.hpp"

namespace quorvan::platform {
namespace {

bool ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::filesystem::path record_of(const std::filesystem::path& root, char drive) {
  return root / "volumes" / (std::string(1, drive) + ".volume");
}

}  // namespace

base::Result<WindowsPath, FileError> parse_local_windows_path(std::string_view path) {
  if (path.size() < 4 || !ascii_letter(path[0]) || path[1] != ':' || path[2] != '\\' ||
      path.find(':', 2) != std::string_view::npos) {
    return base::fail(FileError::Untrusted);
  }
  WindowsPath out;
  out.drive = upper(path[0]);
  std::string_view rest = path.substr(3);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\\');
    const std::string_view name = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (name.empty() || name == ".") continue;
    if (name == ".." || !utf16_from_utf8(name)) return base::fail(FileError::Untrusted);
    out.components.emplace_back(name);
  }
  return out;
}

base::Result<std::filesystem::path, FileError> volume_root_folder(char drive) {
  auto root = machine_root();
  if (!root) return base::fail(FileError::Persistence);
  drive = upper(drive);
  if (drive == 'C') return std::move(root).value();
  return *root / "volumes" / std::string(1, drive);
}

base::Result<std::filesystem::path, FileError> local_path_on_machine(std::string_view path) {
  auto parsed = parse_local_windows_path(path);
  if (!parsed) return base::fail(parsed.error());
  auto folder = volume_root_folder(parsed->drive);
  if (!folder) return base::fail(folder.error());
  std::filesystem::path out = std::move(folder).value();
  for (const std::string& component : parsed->components) out /= component;
  return out;
}

base::Result<VolumeFacts, FileError> volume_facts(char drive) {
  auto root = machine_root();
  if (!root) return base::fail(FileError::Persistence);
  const auto record = record_of(*root, upper(drive));
  std::error_code ec;
  if (!std::filesystem::exists(record, ec)) {
    if (ec) return base::fail(FileError::Persistence);
    return VolumeFacts{};
  }
  std::ifstream in(record);
  VolumeFacts facts;
  std::string where;
  if (!std::getline(in, facts.file_system_name) || !std::getline(in, where) ||
      (where != "remote" && where != "local")) {
    return base::fail(FileError::Persistence);
  }
  facts.remote = where == "remote";
  return facts;
}

base::Status set_volume_facts(const std::filesystem::path& root, char drive,
                              const VolumeFacts& facts) {
  std::error_code ec;
  std::filesystem::create_directories(root / "volumes", ec);
  if (ec) return base::fail("volume folder: " + ec.message());
  std::ofstream out(record_of(root, upper(drive)), std::ios::trunc);
  out << facts.file_system_name << '\n' << (facts.remote ? "remote" : "local") << '\n';
  out.close();
  if (!out) return base::fail("volume record not written");
  return {};
}

}  // namespace quorvan::platform
