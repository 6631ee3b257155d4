/*
 * Builds access policies for directories and files and tests open handles against them. A policy
 * names accepted owners, an alternate owner, an optional writer and a descriptor; the evaluation
 * uses the first three, while the descriptor is what the derive functions extend. Strict mode is
 * for the object itself, and relaxed mode tolerates what ancestor folders usually carry. A second
 * group of functions asks the opposite question, whether given principals really hold the rights
 * they need. Descriptors that cannot be queried and entries that are malformed count as untrusted.
 */
#include "platform/files/directory_acl_policy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "platform/files/file_security.hpp"

namespace quorvan::platform {
namespace {

// A SID has 8 fixed bytes and 4 for each sub-authority, of which there are at most 15: 8 + 4 * 15
// = 68.
constexpr std::size_t kMinimumSid = 8;
constexpr std::size_t kMaximumSid = 68;
constexpr GenericMapping kFileMapping{acl_rights::kFileGenericRead, acl_rights::kFileGenericWrite,
                                      acl_rights::kFileGenericExecute, acl_rights::kFileAllAccess};

const base::Result<void, FileError> kPass{};

base::Result<void, FileError> untrusted() {
  return base::fail(FileError::Untrusted);
}

// An entry as the access list holds it: an allow or deny type, and a size that holds its SID.
bool entry_well_formed(const AccessEntry& entry) {
  if (entry.type != kAccessAllowedAceType && entry.type != kAccessDeniedAceType) return false;
  // The sub-authority count is the SID's second byte, so two bytes must exist before it is read.
  // The entry needs 16 fixed bytes and 4 per sub-authority, so a count of 2 asks for at least 24.
  if (entry.sid.size() < 2) return false;
  const std::size_t size = entry.size();
  return size >= 16 && size >= 16 + 4 * static_cast<std::size_t>(entry.sid[1]);
}

bool same_sid(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

// The alternate owner is the same for each policy built here, and evaluation accepts it in relaxed
// mode only. The writer is left for the caller to set.
base::Result<DirectoryAclPolicy, FileError> policy_with(std::vector<std::string_view> owners,
                                                        std::string_view descriptor) {
  DirectoryAclPolicy policy;
  for (auto owner : owners) {
    // An owner may be an alias such as SY or a full SID string; the prefix turns it into
    // descriptor text, so the SDDL parser resolves both forms.
    auto sid = parse_sddl_owner_sid("O:" + std::string(owner));
    if (!sid) return base::fail(sid.error());
    policy.owners.push_back(std::move(sid).value());
  }
  auto alternate = parse_sddl_owner_sid("O:" + std::string(kTrustedInstallerSid));
  if (!alternate) return base::fail(alternate.error());
  policy.alternate_owner = std::move(alternate).value();
  auto converted = sddl_to_security_descriptor(descriptor);
  if (!converted) return base::fail(converted.error());
  policy.descriptor = std::move(converted).value();
  return policy;
}

// The policy's descriptor as text with one more non-inheritable grant to the recovery service.
base::Result<ObjectSecurity, FileError> with_recovery_grant(const ObjectSecurity& descriptor,
                                                            std::string_view mask) {
  // The new entry is appended to the text, which works only if an access list is there and comes
  // last in it.
  if (!descriptor.dacl_present) return base::fail(FileError::Untrusted);
  const std::string text = object_security_to_sddl(descriptor) + "(A;;" + std::string(mask) +
                           ";;;" + std::string(kRecoveryServiceSid) + ")";
  return sddl_to_security_descriptor(text);
}

// A descriptor that cannot be queried is treated as one that fails the policy, so no caller goes
// on without knowing the rights.
base::Result<ObjectSecurity, FileError> handle_security(const FileHandle& handle) {
  auto security = query_file_security(handle);
  if (!security) return base::fail(FileError::Untrusted);
  return std::move(security).value();
}

// The rights the access list grants `principal` after mapping, refusing any deny entry that
// takes away a right of `required`.
base::Result<std::uint32_t, FileError> rights_granted(const ObjectSecurity& security,
                                                      const Sid& principal,
                                                      std::uint32_t required) {
  if (!security.dacl_present || security.dacl.empty()) return base::fail(FileError::Untrusted);
  std::uint32_t granted = 0;
  for (const auto& entry : security.dacl) {
    if (!entry_well_formed(entry)) return base::fail(FileError::Untrusted);
    // An inherit-only entry applies to children and not to this object, so it neither grants nor
    // denies here.
    if (entry.flags & kInheritOnlyAce) continue;
    // Generic bits are turned into file rights first; otherwise a grant of generic read would not
    // match the specific bits in required.
    const std::uint32_t mask = map_generic_mask(entry.mask, kFileMapping);
    if (entry.type == kAccessDeniedAceType) {
      // A deny entry counts whichever SID it names and wherever it stands in the list. Group
      // membership is not looked up, so an entry for another SID might still affect the principal.
      if (mask & required) return base::fail(FileError::Untrusted);
      continue;
    }
    auto sid = copy_checked_sid(entry.sid);
    if (!sid) return base::fail(sid.error());
    // Grants add up over several entries, but only those naming this exact SID count; rights held
    // through a group are left out.
    if (same_sid(*sid, principal)) granted |= mask;
  }
  return granted;
}

// Each principal holds every right of its `required`, and no deny entry takes one away.
base::Result<void, FileError> principals_hold(const FileHandle& handle,
                                              std::span<const Sid> principals,
                                              std::span<const std::uint32_t> required) {
  auto security = handle_security(handle);
  if (!security) return base::fail(security.error());
  if (!security->dacl_present) return untrusted();
  // The two spans are paired by index, so required must have at least as many elements as
  // principals.
  for (std::size_t i = 0; i < principals.size(); ++i) {
    auto granted = rights_granted(*security, principals[i], required[i]);
    if (!granted) return base::fail(granted.error());
    if ((*granted & required[i]) != required[i]) return untrusted();
  }
  return kPass;
}

}  // namespace

base::Result<ObjectSecurity, FileError> sddl_to_security_descriptor(std::string_view text) {
  auto converted = object_security_from_sddl(text, 1);
  // Text that does not convert gives Persistence, which keeps it apart from the Untrusted of a
  // failed judgement.
  if (!converted) return base::fail(FileError::Persistence);
  return std::move(converted).value();
}

// Parses the text as a whole descriptor and keeps the owner, so the text needs an owner part.
base::Result<Sid, FileError> parse_sddl_owner_sid(std::string_view text) {
  auto converted = sddl_to_security_descriptor(text);
  if (!converted) return base::fail(converted.error());
  if (!converted->owner) return base::fail(FileError::Untrusted);
  return copy_checked_sid(*converted->owner);
}

// Copies only the length the SID itself states, so trailing bytes in the input are dropped. That
// length is checked against the input's size first, because the copy would otherwise run past its
// end.
base::Result<Sid, FileError> copy_checked_sid(std::span<const std::uint8_t> sid) {
  if (sid.empty() || !is_valid_sid(sid)) return base::fail(FileError::Untrusted);
  const std::size_t length = sid_length(sid);
  if (length < kMinimumSid || length > kMaximumSid || length > sid.size()) {
    return base::fail(FileError::Untrusted);
  }
  return Sid(sid.begin(), sid.begin() + static_cast<std::ptrdiff_t>(length));
}

base::Result<DirectoryAclPolicy, FileError> new_system_directory_acl_policy() {
  return policy_with({"SY", "BA"}, "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
}

// Both services get read and execute, inherited by files and folders. With route_writes the route
// service gets a second entry and also becomes the policy's writer; without the latter, evaluation
// would refuse the write rights of that entry.
base::Result<DirectoryAclPolicy, FileError> new_configuration_directory_policy(bool route_writes) {
  const std::string route(kRouteServiceSid);
  const std::string recovery(kRecoveryServiceSid);
  std::string text = "O:BAG:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;" + route +
                     ")(A;OICI;GRGX;;;" + recovery + ")";
  if (route_writes) text += "(A;OICI;0x120116;;;" + route + ")";
  auto policy = policy_with({"SY", "BA"}, text);
  if (!policy) return policy;
  if (route_writes) {
    auto writer = parse_sddl_owner_sid("O:" + route);
    if (!writer) return base::fail(writer.error());
    policy->writer = std::move(writer).value();
  }
  return policy;
}

// Keeps the directory's owners and adds the recovery service twice: as a grant in the descriptor
// and as the writer. The two belong together, since a grant with write rights passes evaluation
// only for an owner or the writer.
base::Result<DirectoryAclPolicy, FileError> derive_recovery_writable_file_policy(
    const DirectoryAclPolicy& directory_policy) {
  auto policy = new_configuration_directory_policy(false);
  if (!policy) return policy;
  auto descriptor = with_recovery_grant(directory_policy.descriptor, "0x12019f");
  if (!descriptor) return base::fail(descriptor.error());
  auto writer = parse_sddl_owner_sid("O:" + std::string(kRecoveryServiceSid));
  if (!writer) return base::fail(writer.error());
  policy->descriptor = std::move(descriptor).value();
  policy->owners = directory_policy.owners;
  policy->alternate_owner = directory_policy.alternate_owner;
  policy->writer = std::move(writer).value();
  return policy;
}

// Unlike the writable variant this sets no writer, so the recovery service gets its grant but is
// not accepted as a holder of write rights unless it is among the owners.
base::Result<DirectoryAclPolicy, FileError> recovery_service_directory_acl_policy(
    const DirectoryAclPolicy& policy) {
  auto derived = new_system_directory_acl_policy();
  if (!derived) return derived;
  auto descriptor = with_recovery_grant(policy.descriptor, "0x120089");
  if (!descriptor) return base::fail(descriptor.error());
  derived->descriptor = std::move(descriptor).value();
  derived->owners = policy.owners;
  derived->alternate_owner = policy.alternate_owner;
  return derived;
}

// An accepted owner may hold any right. Beyond that, relaxed mode admits the alternate owner
// alone, and strict mode admits the writer as long as rights has no bit of kBeyondWriter.
bool acl_policy_permits_writer(const DirectoryAclPolicy& policy, std::span<const std::uint8_t> sid,
                               std::uint32_t rights, bool relaxed) {
  for (const auto& owner : policy.owners) {
    if (same_sid(owner, sid)) return true;
  }
  if (relaxed) return same_sid(policy.alternate_owner, sid);
  return policy.writer && same_sid(*policy.writer, sid) &&
         (rights & acl_rights::kBeyondWriter) == 0;
}

// Checks the owner first, then protection from inheritance, then each entry. An access list that
// is present but empty passes the last step, since it grants nothing to anyone.
base::Result<void, FileError> evaluate_descriptor_against_acl_policy(
    const DirectoryAclPolicy& policy, const ObjectSecurity& descriptor, bool relaxed) {
  // A present, non-null access list and an owner.
  if (!descriptor.owner || !descriptor.dacl_present) return untrusted();
  auto owner = copy_checked_sid(*descriptor.owner);
  if (!owner) return base::fail(owner.error());
  const bool listed = std::ranges::any_of(
      policy.owners, [&](const Sid& accepted) { return same_sid(accepted, *owner); });
  // The alternate owner is accepted for ancestors only; in strict mode the owner must be in the
  // policy's list.
  if (!listed && !(relaxed && same_sid(policy.alternate_owner, *owner))) return untrusted();
  // An inherited list can change with any ancestor's; only an observed object may carry one.
  if (!relaxed && !policy.read_only && !descriptor.dacl_protected) return untrusted();
  // Ancestors such as a volume root or ProgramData let users create entries: relaxed mode
  // leaves the data rights out, while delete, ownership and DAC rights still count.
  const std::uint32_t write_rights = relaxed ? acl_rights::kRelaxedWrite : acl_rights::kStrictWrite;
  for (const auto& entry : descriptor.dacl) {
    // Tested before entries are filtered, so one malformed deny or inherit-only entry refuses the
    // whole list.
    if (!entry_well_formed(entry)) return untrusted();
    // Deny entries only take rights away and inherit-only entries do not apply to this object, so
    // neither can give a stranger write access here.
    const bool applies = entry.type == kAccessAllowedAceType && !(entry.flags & kInheritOnlyAce);
    if (!applies) continue;
    if (relaxed) {
      // The general test below ignores data rights in relaxed mode, so the writer needs this test
      // of its own.
      auto sid = copy_checked_sid(entry.sid);
      if (!sid) return base::fail(sid.error());
      // The writer may hold no data right on an ancestor.
      if (policy.writer && same_sid(*policy.writer, *sid) &&
          (entry.mask & acl_rights::kDataWrite)) {
        return untrusted();
      }
    }
    if (entry.mask & write_rights) {
      auto sid = copy_checked_sid(entry.sid);
      if (!sid) return base::fail(sid.error());
      if (!acl_policy_permits_writer(policy, *sid, entry.mask & write_rights, relaxed)) {
        return untrusted();
      }
    }
  }
  return kPass;
}

// Rights are read from the open handle, so the result concerns the opened object whatever its name
// refers to later.
base::Result<void, FileError> check_handle_acl_policy(const DirectoryAclPolicy& policy,
                                                      const FileHandle& handle, bool relaxed) {
  auto security = handle_security(handle);
  if (!security) return base::fail(security.error());
  struct stat st {};
  if (::fstat(handle.get(), &st) != 0) return untrusted();
  // A folder never grants the writer a write right: the writer's rights are for files.
  if (S_ISDIR(st.st_mode) && policy.writer) {
    // The system policy has no writer, so a write right for the writer fails this first
    // evaluation. A folder has to pass both this one and the one against its own policy.
    auto system = new_system_directory_acl_policy();
    if (!system) return base::fail(system.error());
    if (auto ok = evaluate_descriptor_against_acl_policy(*system, *security, relaxed); !ok) {
      return ok;
    }
  }
  return evaluate_descriptor_against_acl_policy(policy, *security, relaxed);
}

// Always strict. A policy without a writer is settled by the first check; with one, a folder must
// also satisfy the system policy.
base::Result<void, FileError> verify_handle_acl_or_system_default(const DirectoryAclPolicy& policy,
                                                                  const FileHandle& handle) {
  if (auto ok = check_handle_acl_policy(policy, handle, false); !ok) return ok;
  if (!policy.writer) return kPass;
  struct stat st {};
  if (::fstat(handle.get(), &st) != 0) return base::fail(FileError::Persistence);
  if (!S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return kPass;
  auto system = new_system_directory_acl_policy();
  if (!system) return base::fail(system.error());
  return check_handle_acl_policy(*system, handle, false);
}

// Takes the owners from the given policy but not its writer, so write rights are accepted for
// those owners alone.
base::Result<void, FileError> verify_handle_owners_with_system_acl(const DirectoryAclPolicy& policy,
                                                                   const FileHandle& handle) {
  auto system = new_system_directory_acl_policy();
  if (!system) return base::fail(system.error());
  system->owners = policy.owners;
  system->alternate_owner = policy.alternate_owner;
  return verify_handle_acl_or_system_default(*system, handle);
}

base::Result<void, FileError> verify_configuration_directory_acl(const FileHandle& handle,
                                                                 bool route_must_write) {
  auto route = parse_sddl_owner_sid("O:" + std::string(kRouteServiceSid));
  auto recovery = parse_sddl_owner_sid("O:" + std::string(kRecoveryServiceSid));
  if (!route || !recovery) return untrusted();
  // Order matters: the first principal is matched with the first mask below, and only the route
  // service's mask depends on the argument.
  const Sid principals[] = {std::move(route).value(), std::move(recovery).value()};
  const std::uint32_t required[] = {
      route_must_write ? acl_rights::kRouteWrites : acl_rights::kReadAndTraverse,
      acl_rights::kReadAndTraverse};
  return principals_hold(handle, principals, required);
}

// Both principals must hold the same rights, each through entries that name it directly.
base::Result<void, FileError> verify_system_and_recovery_access(const FileHandle& handle,
                                                                std::uint32_t required_rights) {
  auto recovery = parse_sddl_owner_sid("O:" + std::string(kRecoveryServiceSid));
  if (!recovery) return untrusted();
  const Sid principals[] = {local_system_sid(), std::move(recovery).value()};
  const std::uint32_t required[] = {required_rights, required_rights};
  return principals_hold(handle, principals, required);
}

base::Result<void, FileError> check_handle_access_mask(const FileHandle& handle,
                                                       std::uint32_t mask) {
  // Only these three masks are accepted; another value is refused before the handle is looked at.
  if (mask != acl_rights::kFileGenericRead && mask != acl_rights::kReadAndTraverse &&
      mask != acl_rights::kReadAndWrite) {
    return untrusted();
  }
  if (auto ok = verify_system_and_recovery_access(handle, mask); !ok) return ok;
  // A reader holds what its mask names and no write right beside it.
  auto recovery = parse_sddl_owner_sid("O:" + std::string(kRecoveryServiceSid));
  if (!recovery) return untrusted();
  auto security = handle_security(handle);
  if (!security) return base::fail(security.error());
  // The mask limits which deny entries matter, but the result holds everything granted to the
  // recovery service, which the next test needs.
  auto granted = rights_granted(*security, *recovery, mask);
  if (!granted) return base::fail(granted.error());
  // Keeps the write bits that were granted without being asked for. If the mask names a write
  // right, that bit is cleared and passes; if it is a read mask, the same bit remains and the
  // handle is refused.
  if ((*granted & acl_rights::kStrictWrite & ~mask) != 0) return untrusted();
  return kPass;
}

}  // namespace quorvan::platform
