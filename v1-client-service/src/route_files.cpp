#include "v1_client_service/route_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace quorvan::v1_client_service {

namespace fs = std::filesystem;

std::optional<fs::path> v1_route_file_path(std::string_view folder) {
  const char* base = std::getenv("LOCALAPPDATA");
  if (base == nullptr) return std::nullopt;
  return fs::path(base) / kRouteProductFolder / folder / kRouteEvidenceFile;
}

fs::path warm_exits_path_beside(const fs::path& evidence_path) {
  return evidence_path.parent_path() / kWarmExitsFile;
}

fs::path temporary_path_of(const fs::path& target) {
  fs::path temporary = target;
  temporary.replace_extension("json.tmp");
  return temporary;
}

std::optional<std::string> read_file_capped(const fs::path& path, std::uintmax_t limit) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error || size > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  // The file may have grown since its size was read; never read past the limit. The buffer grows
  // with what the file holds, not with the limit.
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > limit) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return bytes;
}

EvidenceStore load_route_evidence(const std::optional<fs::path>& path, std::int64_t unix_now) {
  if (!path) return create_empty_evidence_store();
  auto bytes = read_file_capped(*path, kRouteEvidenceLimit);
  if (!bytes) return create_empty_evidence_store();
  auto store = read_evidence_store(*bytes, unix_now);
  if (!store) return create_empty_evidence_store();
  return std::move(store).value();
}

WarmExits load_warm_exits(const std::optional<fs::path>& path, std::int64_t unix_now) {
  if (!path) return WarmExits{};
  std::error_code error;
  if (!fs::is_regular_file(*path, error)) return WarmExits{};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return WarmExits{};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return WarmExits{};
  return read_warm_exits(bytes, unix_now);
}

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

// Writes all bytes and forces them to disk before the rename makes them visible.
std::error_code write_and_flush(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  std::error_code result;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = last_error();
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!result && ::fsync(fd) != 0) result = last_error();
  if (::close(fd) != 0 && !result) result = last_error();
  return result;
}

// Makes the rename itself durable; a folder that cannot be synced does not undo the save.
void flush_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void write_json_file_atomically(const std::optional<fs::path>& path, std::string_view json,
                                std::string_view label) {
  if (!path) return;
  std::error_code error;
  const fs::path folder = path->parent_path();
  if (!folder.empty()) fs::create_directories(folder, error);
  if (!error) error = write_and_flush(temporary_path_of(*path), json);
  if (!error) fs::rename(temporary_path_of(*path), *path, error);
  if (error) {
    const std::string line = "V1 " + std::string(label) + " not saved: " + error.message() + "\n";
    std::fputs(line.c_str(), stderr);
    return;
  }
  flush_folder(folder.empty() ? fs::path(".") : folder);
}

}  // namespace quorvan::v1_client_service
