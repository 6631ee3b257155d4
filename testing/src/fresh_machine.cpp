/*
 * Lays out the folders and files of a newly installed machine under a root, stopping with false at
 * the first checked failure. The access descriptor goes onto the data folder last, once the roots
 * file inside it has been written.
 */
#include "testing/fresh_machine.hpp"

#include <fstream>

#include "platform/directory_acl_policy.hpp"
#include "platform/file_disposition.hpp"
#include "platform/file_security.hpp"
#include "testing/machine_identity.hpp"

namespace quorvan::testing {

bool lay_down_fresh_machine(const std::filesystem::path& root,
                            std::string_view publisher_roots_pem) {
  namespace fs = std::filesystem;
  if (!lay_down_machine_identity(root)) return false;
  (void)lay_down_driver_store(root);
  std::error_code ec;
  // create_directories also returns false for a folder that already exists, so only the error code
  // tells a failure.
  for (const fs::path& folder : {root / "Windows" / "INF", root / "Windows" / "System32",
                                 root / "Program Files", root / "ProgramData" / "Quorvan"}) {
    if (fs::create_directories(folder, ec); ec) return false;
  }
  const fs::path data = root / "ProgramData" / "Quorvan";
  {
    std::ofstream roots(data / "publisher-roots.pem", std::ios::binary | std::ios::trunc);
    roots << publisher_roots_pem;
    // The flush brings out buffered write errors, which would go unseen if left to the destructor.
    if (!roots.flush()) return false;
  }
  auto policy = platform::new_configuration_directory_policy(false);
  if (!policy.ok()) return false;
  // Read control and write owner and access list: what setting a descriptor takes.
  constexpr std::uint32_t kDescriptorAccess = 0x20000 | 0x40000 | 0x80000;
  auto folder = platform::open_object_no_follow(data, kDescriptorAccess, 7);
  return folder.ok() && platform::set_file_security(folder.value(), policy->descriptor) == 0;
}

}  // namespace quorvan::testing
