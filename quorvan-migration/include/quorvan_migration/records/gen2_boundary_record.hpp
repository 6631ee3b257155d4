#pragma once

// "gen2-boundary.json": the Gen2 boundary files as the installer publishes them in the Updates
// folder (schema, ABI, the routing baseline's identity and one entry per role). The installer
// checks it against its install record and the updater against the signed release; both read it
// here.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quorvan::migration {

struct BoundaryFile {
  std::string role;
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const BoundaryFile&, const BoundaryFile&) = default;
};

struct Boundary {
  std::uint32_t schema = 0;
  std::uint32_t abi = 0;
  std::string baseline_id;
  std::vector<BoundaryFile> files;
  friend bool operator==(const Boundary&, const Boundary&) = default;
};

// The role of each boundary entry and the logical path it must name, in the manifest's order.
struct BoundaryRole {
  std::string_view role;
  std::string_view path;
};
inline constexpr std::string_view kInstalledDriverRole = "installed_driver";
inline constexpr std::array<BoundaryRole, 6> kBoundaryRoles = {{
    {"route_service", "Gen2\\Boundary\\QuorvanGen2RouteService.exe"},
    {"recovery", "Gen2\\Boundary\\QuorvanRecovery.exe"},
    {"driver_sys", "Gen2\\Boundary\\QuorvanWfpV1Gen2.sys"},
    {"driver_inf", "Gen2\\Boundary\\QuorvanWfpV1Gen2.inf"},
    {"driver_cat", "Gen2\\Boundary\\QuorvanWfpV1Gen2.cat"},
    {kInstalledDriverRole, "@installed-driver"},
}};

// What the reader does with a key that names no field: the updater refuses it, the installer,
// which wrote the file, skips it.
enum class BoundaryExtraKeys : std::uint8_t { refuse, skip };

// Repeated fields are refused, as is anything after the value but white space; the reader's own
// text is the failure.
base::Result<Boundary> parse_boundary_json(std::string_view text,
                                           BoundaryExtraKeys extra = BoundaryExtraKeys::refuse);

}  // namespace quorvan::migration
