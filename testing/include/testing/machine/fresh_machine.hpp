#pragma once

// A Windows machine as the product's installer finds it before the product was ever installed,
// laid down in a model machine.

#include <filesystem>
#include <string_view>

namespace quorvan::testing {

// In the machine of `root` (which must be the current machine root): its identity, the Windows
// folder with its "INF" and "System32" folders and a driver store holding another vendor's
// package, an empty "Program Files", and the machine's publisher roots `publisher_roots_pem`.
// The model keeps those roots in the product's ProgramData folder, which therefore stands
// already, guarded as the product guards it, so that the installer takes it for no earlier
// edition's; the folders above it are described as `describe_machine_folders` does. False when a
// piece cannot be laid down.
// The machine's volume root and ProgramData folder described as Windows keeps them (SYSTEM
// owns both; users may add entries), and the product's ProgramData folder, which must stand,
// guarded as the product guards it. False when a descriptor cannot be set.
bool describe_machine_folders(const std::filesystem::path& root);
// The folder or file at `path` (a link is not followed) described as the product's installer
// makes its folders in ProgramData and their files (the configuration folder policy's
// descriptor, without the route service's writes). False when it cannot be set.
bool describe_as_product(const std::filesystem::path& path);

bool lay_down_fresh_machine(const std::filesystem::path& root,
                            std::string_view publisher_roots_pem);

}  // namespace quorvan::testing
