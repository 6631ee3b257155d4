#pragma once

// The access policies every trusted folder and file of the install library is judged against:
// who may own it, who may hold write rights on it, and the descriptor given to a child the
// library creates under it. The checks read an object's owner and discretionary access list
// (through `query_file_security`) and never change them.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/file_error.hpp"
#include "platform/files/file_handle.hpp"

namespace quorvan::platform {

// The fixed principals the policies name.
inline constexpr std::string_view kTrustedInstallerSid =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr std::string_view kRouteServiceSid =
    "S-1-5-80-806082652-2373865737-3101996348-625322843-836475946";
inline constexpr std::string_view kRecoveryServiceSid =
    "S-1-5-80-3694686542-856931944-2052110247-1122865620-1261990632";

// Access masks of the policies and checks.
namespace acl_rights {
inline constexpr std::uint32_t kFileGenericRead = 0x120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x120116;
inline constexpr std::uint32_t kFileGenericExecute = 0x1200A0;
inline constexpr std::uint32_t kFileAllAccess = 0x1F01FF;
inline constexpr std::uint32_t kReadAndTraverse = 0x1200A9;
inline constexpr std::uint32_t kReadAndWrite = 0x12019F;
inline constexpr std::uint32_t kRouteWrites = 0x1201BF;
// Write data, append data, write extended attributes, write attributes.
inline constexpr std::uint32_t kDataWrite = 0x116;
inline constexpr std::uint32_t kStrictWrite = 0x520D0156;
inline constexpr std::uint32_t kRelaxedWrite = 0x520D0040;
// What a writer may never hold: everything outside the data-write rights and the read set.
inline constexpr std::uint32_t kBeyondWriter = 0x7FFFFEE9;
}  // namespace acl_rights

// SE_DACL_PROTECTED of a descriptor's control word.
inline constexpr std::uint16_t kDaclProtectedControl = 0x1000;

struct DirectoryAclPolicy {
  // Owners accepted in every mode, and holders of any write right.
  std::vector<Sid> owners;
  // Owner (and write-right holder) accepted only in relaxed mode: TrustedInstaller.
  Sid alternate_owner;
  // A principal that may hold the data-write rights on files, and no other write right.
  std::optional<Sid> writer;
  // Given to a child the library creates under the policy.
  ObjectSecurity descriptor;
  // Share mode of a folder opened under the policy.
  std::uint32_t share_mode = 1;
  // The object is only observed: an inherited access list passes in strict mode, and opens that
  // write or create are refused.
  bool read_only = false;
};

// Descriptor text (revision 1) to a descriptor: Persistence when it does not convert.
base::Result<ObjectSecurity, FileError> sddl_to_security_descriptor(std::string_view text);
// The owner of an "O:" text: Persistence when it does not convert, Untrusted when it names no
// owner or the owner is not a valid SID of 8 to 68 bytes.
base::Result<Sid, FileError> parse_sddl_owner_sid(std::string_view text);
// A copy of a SID read out of a descriptor or an entry: Untrusted for none (empty), an invalid
// SID or one outside 8 to 68 bytes.
base::Result<Sid, FileError> copy_checked_sid(std::span<const std::uint8_t> sid);

// The fixed policies.
base::Result<DirectoryAclPolicy, FileError> new_system_directory_acl_policy();
base::Result<DirectoryAclPolicy, FileError> new_configuration_directory_policy(bool route_writes);
// The store file policy: the folder's descriptor with a non-inheritable read-write grant to the
// recovery service, which is its writer.
base::Result<DirectoryAclPolicy, FileError> derive_recovery_writable_file_policy(
    const DirectoryAclPolicy& directory_policy);
// The policy's descriptor with a non-inheritable read grant to the recovery service.
base::Result<DirectoryAclPolicy, FileError> recovery_service_directory_acl_policy(
    const DirectoryAclPolicy& policy);

// The owner and access list of `descriptor` under the policy, strict or relaxed: Untrusted for
// the first rule that fails.
base::Result<void, FileError> evaluate_descriptor_against_acl_policy(
    const DirectoryAclPolicy& policy, const ObjectSecurity& descriptor, bool relaxed);
// Whether `sid` may hold `rights` (already confined to the write rights) under the policy.
bool acl_policy_permits_writer(const DirectoryAclPolicy& policy, std::span<const std::uint8_t> sid,
                               std::uint32_t rights, bool relaxed);

// The open object's owner and access list under the policy; a folder under a policy with a
// writer must pass the system default first, so a folder never grants the writer anything.
base::Result<void, FileError> check_handle_acl_policy(const DirectoryAclPolicy& policy,
                                                      const FileHandle& handle, bool relaxed);
// The strict check of leaves and files.
base::Result<void, FileError> verify_handle_acl_or_system_default(const DirectoryAclPolicy& policy,
                                                                  const FileHandle& handle);
// The strict check under the system default with the policy's owners.
base::Result<void, FileError> verify_handle_owners_with_system_acl(const DirectoryAclPolicy& policy,
                                                                   const FileHandle& handle);
// The route and recovery services can read and traverse the folder (the route service also
// write, when `route_must_write`), and no deny entry takes any of that away.
base::Result<void, FileError> verify_configuration_directory_acl(const FileHandle& handle,
                                                                 bool route_must_write);
// SYSTEM and the recovery service each hold every right of `required_rights`.
base::Result<void, FileError> verify_system_and_recovery_access(const FileHandle& handle,
                                                                std::uint32_t required_rights);
// The access-mask check of a store object held open: `mask` is one of the readers' masks the
// check knows (read 0x120089, folder list and traverse 0x1200A9, read and write 0x12019F),
// SYSTEM and the recovery service each hold every right of it, no deny entry takes one away, and
// the recovery service holds no write right beyond it. Untrusted otherwise.
base::Result<void, FileError> check_handle_access_mask(const FileHandle& handle,
                                                       std::uint32_t mask);

}  // namespace quorvan::platform
