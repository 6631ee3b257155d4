/*
 * Finds a SID by recomputing the group id of every `.json` record's stem until one equals `gid`. A
 * missing machine root, an unreadable directory or no match gives `nullopt`.
 */
#include "service_groups.hpp"

#include <filesystem>
#include <system_error>

#include "platform/files/machine_root.hpp"
#include "platform/processes/process_identity.hpp"

namespace quorvan::platform {

std::optional<Sid> registered_service_sid_for_group(std::uint32_t gid) {
  auto root = machine_root();
  if (!root.ok()) return std::nullopt;
  std::error_code ec;
  for (const auto& item :
       std::filesystem::directory_iterator(root.value() / "services" / "records", ec)) {
    if (item.path().extension() != ".json") continue;
    const std::string name = item.path().stem().string();
    if (service_group_id(name) == gid) return service_sid(name);
  }
  return std::nullopt;
}

}  // namespace quorvan::platform
