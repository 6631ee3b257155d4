#pragma once

// Where the development route task keeps its routing evidence and warm exits, how they are
// loaded (never failing: a damaged file only costs the gathered evidence) and how they are saved
// (beside the target, flushed, then renamed, so a crash never leaves a partial file in its place).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "v1_client_service/route_records.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::string_view kRouteProductFolder = "Quorvan Route";
inline constexpr std::string_view kV1DevRouteFolder = "QuorvanV1DevRoute";
inline constexpr std::string_view kRouteEvidenceFile = "route-evidence.json";
inline constexpr std::string_view kWarmExitsFile = "warm-exits.json";
inline constexpr std::uintmax_t kRouteEvidenceLimit = 4194304;

// LOCALAPPDATA / "Quorvan Route" / folder / "route-evidence.json"; none without LOCALAPPDATA.
std::optional<std::filesystem::path> v1_route_file_path(std::string_view folder);

// The warm-exit file beside the evidence file.
std::filesystem::path warm_exits_path_beside(const std::filesystem::path& evidence_path);

// "x.json" is saved through "x.json.tmp" in the same folder.
std::filesystem::path temporary_path_of(const std::filesystem::path& target);

// The file's bytes when it can be read and is at most `limit` bytes long.
std::optional<std::string> read_file_capped(const std::filesystem::path& path,
                                            std::uintmax_t limit);

// The stores as their files hold them, cleaned against `unix_now`; the empty store when there is
// no file, it cannot be read, it is too long, or its content is refused.
EvidenceStore load_route_evidence(const std::optional<std::filesystem::path>& path,
                                  std::uint64_t unix_now);
WarmExits load_warm_exits(const std::optional<std::filesystem::path>& path, std::uint64_t unix_now);

// Reports a failure as one standard-error line "V1 <label> not saved: <reason>".
void write_json_file_atomically(const std::optional<std::filesystem::path>& path,
                                std::string_view json, std::string_view label);

}  // namespace quorvan::v1_client_service
