#include "v1_client_service/route_files.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/files/file_io.hpp"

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

EvidenceStore load_route_evidence(const std::optional<fs::path>& path, std::uint64_t unix_now) {
  if (!path) return new_evidence_store();
  auto bytes = read_file_capped(*path, kRouteEvidenceLimit);
  if (!bytes) return new_evidence_store();
  return decode_route_evidence(*bytes, unix_now);
}

WarmExits load_warm_exits(const std::optional<fs::path>& path, std::uint64_t unix_now) {
  if (!path) return WarmExits{};
  // A longer file is refused by its decoding anyway; it is never read whole.
  auto bytes = read_file_capped(*path, kWarmExitsFileLimit);
  if (!bytes) return WarmExits{};
  return decode_warm_exits(*bytes, unix_now);
}

void write_json_file_atomically(const std::optional<fs::path>& path, std::string_view json,
                                std::string_view label) {
  if (!path) return;
  std::error_code error;
  const fs::path folder = path->parent_path();
  if (!folder.empty()) fs::create_directories(folder, error);
  std::string reason = error.message();
  if (!error) {
    // The targets are ".json" files, so the layer's "<target>.tmp" is temporary_path_of(target).
    auto saved = platform::write_file_atomically(*path, json, 0600);
    if (saved) return;
    reason = saved.error().text;
  }
  const std::string line = "V1 " + std::string(label) + " not saved: " + reason + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace quorvan::v1_client_service
