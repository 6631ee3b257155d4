#pragma once

// Service object rights and the well-known SIDs the service checks name. The service manager
// model keeps a descriptor as SDDL text, read with `object_security_from_sddl`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/security/caller_identity.hpp"

namespace quorvan::platform {

namespace service_rights {
inline constexpr std::uint32_t kQueryConfig = 0x0001;
inline constexpr std::uint32_t kChangeConfig = 0x0002;
inline constexpr std::uint32_t kQueryStatus = 0x0004;
inline constexpr std::uint32_t kEnumerateDependents = 0x0008;
inline constexpr std::uint32_t kStart = 0x0010;
inline constexpr std::uint32_t kStop = 0x0020;
inline constexpr std::uint32_t kPauseContinue = 0x0040;
inline constexpr std::uint32_t kInterrogate = 0x0080;
inline constexpr std::uint32_t kUserDefinedControl = 0x0100;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kReadControl = 0x00020000;
inline constexpr std::uint32_t kWriteDac = 0x00040000;
inline constexpr std::uint32_t kWriteOwner = 0x00080000;
inline constexpr std::uint32_t kAllAccess = 0x000F01FF;

// The generic mapping of service objects.
inline constexpr GenericMapping kServiceMapping{0x0002008D, 0x00020002, 0x00020170, 0x000F01FF};

// Service manager rights.
inline constexpr std::uint32_t kManagerConnect = 0x0001;
inline constexpr std::uint32_t kManagerCreateService = 0x0002;
inline constexpr std::uint32_t kManagerEnumerateService = 0x0004;
}  // namespace service_rights

// The well-known SIDs the service checks name.
Sid builtin_administrators_sid();  // S-1-5-32-544
Sid builtin_users_sid();           // S-1-5-32-545
Sid interactive_users_sid();       // S-1-5-4

}  // namespace quorvan::platform
