#include "platform/processes/process_privilege.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace quorvan::platform {
namespace {

constexpr unsigned kDebugCapability = CAP_SYS_PTRACE;
constexpr __u32 kDebugBit = 1u << (kDebugCapability % 32);
constexpr unsigned kDebugWord = kDebugCapability / 32;

struct ThreadCapabilities {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

// errno as the nearest Windows error of a token call.
Win32Error token_error() {
  return Win32Error{errno == EPERM ? win32::kNotAllAssigned : win32::kAccessDenied};
}

base::Result<ThreadCapabilities, Win32Error> read_capabilities() {
  ThreadCapabilities caps;
  if (::syscall(SYS_capget, &caps.header, caps.data) != 0) return base::fail(token_error());
  return caps;
}

}  // namespace

base::Result<bool, Win32Error> debug_privilege_enabled() {
  auto caps = read_capabilities();
  if (!caps.ok()) return base::fail(caps.error());
  return (caps->data[kDebugWord].effective & kDebugBit) != 0;
}

base::Result<bool, Win32Error> adjust_debug_privilege(bool enable) {
  auto caps = read_capabilities();
  if (!caps.ok()) return base::fail(caps.error());
  auto& word = caps->data[kDebugWord];
  const bool was = (word.effective & kDebugBit) != 0;
  if (enable && (word.permitted & kDebugBit) == 0) {
    return base::fail(Win32Error{win32::kNotAllAssigned});
  }
  if (was == enable) return was;
  word.effective = enable ? (word.effective | kDebugBit) : (word.effective & ~kDebugBit);
  if (::syscall(SYS_capset, &caps->header, caps->data) != 0) return base::fail(token_error());
  return was;
}

}  // namespace quorvan::platform
