#include "testing/machine/fresh_machine.hpp"

#include <fstream>

#include "platform/security/caller_identity.hpp"
#include "platform/files/directory_acl_policy.hpp"
#include "platform/files/file_disposition.hpp"
#include "platform/files/file_security.hpp"
#include "testing/machine/machine_identity.hpp"

namespace quorvan::testing {

namespace {

// Read control and write owner and access list: what setting a descriptor takes.
constexpr std::uint32_t kDescriptorAccess = 0x20000 | 0x40000 | 0x80000;

bool describe(const std::filesystem::path& path, const platform::ObjectSecurity& descriptor) {
  auto folder = platform::open_object_no_follow(path, kDescriptorAccess, 7);
  return folder.ok() && platform::set_file_security(folder.value(), descriptor) == 0;
}

}  // namespace

bool describe_machine_folders(const std::filesystem::path& root) {
  // Inherited lists that let users create entries, as a volume root and ProgramData have them.
  auto system = platform::object_security_from_sddl(
      "O:SYG:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x12019f;;;BU)", 1);
  auto product = platform::new_configuration_directory_policy(false);
  if (!system.ok() || !product.ok()) return false;
  return describe(root, system.value()) && describe(root / "ProgramData", system.value()) &&
         describe(root / "ProgramData" / "Quorvan", product->descriptor);
}

bool describe_as_product(const std::filesystem::path& path) {
  auto product = platform::new_configuration_directory_policy(false);
  return product.ok() && describe(path, product->descriptor);
}

bool lay_down_fresh_machine(const std::filesystem::path& root,
                            std::string_view publisher_roots_pem) {
  namespace fs = std::filesystem;
  if (!lay_down_machine_identity(root)) return false;
  (void)lay_down_driver_store(root);
  std::error_code ec;
  for (const fs::path& folder : {root / "Windows" / "INF", root / "Windows" / "System32",
                                 root / "Program Files", root / "ProgramData" / "Quorvan"}) {
    if (fs::create_directories(folder, ec); ec) return false;
  }
  {
    std::ofstream roots(root / "ProgramData" / "Quorvan" / "publisher-roots.pem",
                        std::ios::binary | std::ios::trunc);
    roots << publisher_roots_pem;
    if (!roots.flush()) return false;
  }
  return describe_machine_folders(root);
}

}  // namespace quorvan::testing
