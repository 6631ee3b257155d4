#include "platform/files/file_security.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "platform/files/machine_root.hpp"
#include "platform/model/service_security.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {
namespace {

// The descriptor travels with the object itself, as descriptor text in an extended attribute.
constexpr const char* kSecurityAttribute = "user.quorvan.security";
constexpr std::size_t kDescriptorTextLimit = 65'536;
constexpr const char* kAttributesAttribute = "user.quorvan.attributes";

ObjectSecurity from_owner_and_mode(const struct stat& st) {
  ObjectSecurity out;
  out.owner = account_sid_for_uid(st.st_uid);
  out.group = account_sid_for_uid(st.st_uid);
  out.dacl_present = true;
  // What the mode bits of one class stand for.
  auto rights = [&](unsigned shift) {
    std::uint32_t mask = 0;
    if (st.st_mode & (04 << shift)) mask |= 0x120089;
    if (st.st_mode & (02 << shift)) mask |= 0x120116 | (S_ISDIR(st.st_mode) ? 0x40 : 0);
    if (st.st_mode & (01 << shift)) mask |= 0x1200A0;
    return mask;
  };
  const Sid* principals[] = {&*out.owner, nullptr, nullptr};
  const Sid users = builtin_users_sid();
  const Sid everyone = everyone_sid();
  principals[1] = &users;
  principals[2] = &everyone;
  for (unsigned i = 0; i < 3; ++i) {
    const std::uint32_t mask = rights(6 - 3 * i);
    if (mask == 0) continue;
    out.dacl.push_back({kAccessAllowedAceType, 0x10, mask, *principals[i]});
  }
  return out;
}

// Whether the account owning an object may have left a descriptor naming another owner: the
// superuser, or the account the machine root belongs to, which stands in for it on a machine run
// by an ordinary account (without a root, the running account, which has no machine to share).
// On Windows naming an owner other than oneself takes a privilege, while here an object's owner
// may write its descriptor text, so anyone else's object is owned by its owner whatever that
// text says.
bool may_name_another_owner(uid_t owner) {
  if (owner == 0) return true;
  auto root = machine_root();
  if (!root) return owner == ::geteuid();
  struct stat machine {};
  return ::stat(root->c_str(), &machine) == 0 && machine.st_uid == owner;
}

}  // namespace

base::Result<ObjectSecurity, std::uint32_t> query_file_security(const FileHandle& handle) {
  struct stat st {};
  if (!handle.valid() || ::fstat(handle.get(), &st) != 0) return base::fail(win32::kInvalidHandle);
  std::string text(kDescriptorTextLimit, '\0');
  const ssize_t got = ::fgetxattr(handle.get(), kSecurityAttribute, text.data(), text.size());
  if (got < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return from_owner_and_mode(st);
    return base::fail(errno == ERANGE ? win32::kInvalidSecurityDescr : win32::kAccessDenied);
  }
  text.resize(static_cast<std::size_t>(got));
  auto read = object_security_from_sddl(text, 1);
  if (!read) return base::fail(win32::kInvalidSecurityDescr);
  if (read->owner) {
    const Sid own = account_sid_for_uid(st.st_uid);
    if (*read->owner != own && !may_name_another_owner(st.st_uid)) read->owner = own;
  }
  return std::move(read).value();
}

std::uint32_t set_file_security(const FileHandle& handle, const ObjectSecurity& security) {
  if (!handle.valid()) return win32::kInvalidHandle;
  const std::string text = object_security_to_sddl(security);
  if (text.size() > kDescriptorTextLimit) return win32::kInvalidSecurityDescr;
  if (::fsetxattr(handle.get(), kSecurityAttribute, text.data(), text.size(), 0) != 0) {
    return win32::kAccessDenied;
  }
  return 0;
}

base::Result<std::uint32_t, std::uint32_t> query_kept_file_attributes(const FileHandle& handle) {
  if (!handle.valid()) return base::fail(win32::kInvalidHandle);
  std::uint8_t bytes[4] = {};
  const ssize_t got = ::fgetxattr(handle.get(), kAttributesAttribute, bytes, sizeof bytes);
  if (got < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return 0u;
    return base::fail(errno == EBADF ? win32::kInvalidHandle : win32::kAccessDenied);
  }
  if (got != 4) return base::fail(win32::kInvalidData);
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint32_t set_kept_file_attributes(const FileHandle& handle, std::uint32_t attributes) {
  if (!handle.valid()) return win32::kInvalidHandle;
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(attributes), static_cast<std::uint8_t>(attributes >> 8),
      static_cast<std::uint8_t>(attributes >> 16), static_cast<std::uint8_t>(attributes >> 24)};
  if (::fsetxattr(handle.get(), kAttributesAttribute, bytes, sizeof bytes, 0) != 0) {
    return win32::kAccessDenied;
  }
  return 0;
}

}  // namespace quorvan::platform
