#pragma once

// A Gen2 installation's fixed boundary: the route service, the recovery program and the driver
// package in "Gen2\Boundary" under the product's ProgramData folder, and the driver image the
// driver store holds, as "gen2-boundary.json" in the Updates folder describes them. A client-only
// release is installed only while these files are held open, proved to be what the signed
// release was built for, and the three Gen2 services are proved to run them unchanged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/files/protected_files.hpp"
#include "quorvan_migration/records/gen2_boundary_record.hpp"
#include "quorvan_update/release_manifest.hpp"

namespace quorvan::quorvan_update {

// The record and its reader are the install library's: the installer publishes the file.
using migration::Boundary;
using migration::BoundaryFile;
using migration::parse_boundary_json;

// Lower-case hexadecimal SHA-256 of the exact bytes: the routing baseline of a boundary file.
std::string sha256_hex(std::string_view bytes);

// The boundary file against the staged release's client-only entry; the first rule broken is the
// failure.
base::Result<Boundary> verify_boundary_manifest(std::string_view bytes, const ClientOnly& release);

// The six real locations, in `files` order: the package files under the product folder (the
// Updates folder's parent), the installed driver where its service's image lies.
base::Result<std::vector<std::filesystem::path>> resolve_boundary_paths(
    const std::filesystem::path& updates, const Boundary& boundary);

// The image the driver service is configured with, which must be the product's driver in its
// driver store package folder.
base::Result<std::filesystem::path> locate_installed_driver_sys();

// Whether a service's configured command line is exactly the role's program in double quotes
// and the role's one option ("route_service", "recovery"; any other role is false).
bool service_command_matches_role(std::string_view command, const std::filesystem::path& real_path,
                                  std::string_view role);

// The route service, the recovery service and the driver, in that order, checked against the
// boundary (type, program, state, account); one identity text each, equal lists meaning
// unchanged services.
base::Result<std::vector<std::string>> snapshot_gen2_service_roles(
    const Boundary& boundary, const std::vector<std::filesystem::path>& paths);

// The boundary of one client-only update, held open and verified: nobody can write, rename or
// delete a held file until it is released. The folders are owned through pointers because each
// held file refers to the folder it was opened in.
struct HeldBoundary {
  std::unique_ptr<platform::ProtectedDirectory> updates;
  platform::ProtectedFile manifest;
  Boundary boundary;
  std::vector<std::filesystem::path> paths;
  std::vector<std::unique_ptr<platform::ProtectedDirectory>> folders;
  std::vector<platform::ProtectedFile> files;
};

// Opens the Updates folder, reads and verifies "gen2-boundary.json" against `release`, then
// opens every boundary file at its exact size and checks its digest.
base::Result<HeldBoundary> hold_installed_boundary(const std::filesystem::path& updates,
                                                   const ClientOnly& release);

// Each held file, then the boundary file, is still what was opened.
base::Result<void> revalidate_held_boundary(const HeldBoundary& held);

}  // namespace quorvan::quorvan_update
