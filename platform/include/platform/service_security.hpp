#pragma once

// Service object security descriptors as the install library reads and sets them: an owner SID,
// a group SID and a discretionary access list of allow and deny entries, each with its flags, its
// access mask and its SID. The service manager model keeps a descriptor as SDDL text; these
// convert between that text and the parsed form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/caller_identity.hpp"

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

// SECURITY_INFORMATION bits.
inline constexpr std::uint32_t kOwnerSecurityInformation = 0x1;
inline constexpr std::uint32_t kGroupSecurityInformation = 0x2;
inline constexpr std::uint32_t kDaclSecurityInformation = 0x4;

inline constexpr std::uint8_t kAccessAllowedAceType = 0;
inline constexpr std::uint8_t kAccessDeniedAceType = 1;
inline constexpr std::uint8_t kInheritOnlyAce = 0x08;

struct AccessEntry {
  std::uint8_t type = kAccessAllowedAceType;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  Sid sid;
  // The entry's size in its binary form: the 8-byte header and the SID.
  std::uint32_t size() const { return 8 + static_cast<std::uint32_t>(sid.size()); }
  friend bool operator==(const AccessEntry&, const AccessEntry&) = default;
};

struct ObjectSecurity {
  std::optional<Sid> owner;
  std::optional<Sid> group;
  bool dacl_present = false;
  bool dacl_protected = false;
  std::vector<AccessEntry> dacl;
  friend bool operator==(const ObjectSecurity&, const ObjectSecurity&) = default;
};

// SDDL to the parsed form: "O:" owner, "G:" group, "D:" with the flag "P" and entries
// "(A|D;flags;rights;;;trustee)". Rights are a 0x number or two-letter codes (GA GR GW GX, the
// service codes CC DC LC SW RP WP DT LO CR, and SD RC WD WO); flags are "" or a run of OI CI NP
// IO ID; trustees are SY BA BU IU AU WD LS NS or a SID text. ERROR_UNKNOWN_REVISION for a
// revision other than 1, ERROR_INVALID_PARAMETER for any other fault.
base::Result<ObjectSecurity, std::uint32_t> object_security_from_sddl(std::string_view sddl,
                                                                      std::uint32_t revision);
// The parsed form as SDDL text with SID texts and hexadecimal masks; reads back to itself.
std::string object_security_to_sddl(const ObjectSecurity& security);

// The well-known SIDs the service checks name.
Sid builtin_administrators_sid();  // S-1-5-32-544
Sid builtin_users_sid();           // S-1-5-32-545
Sid interactive_users_sid();       // S-1-5-4

}  // namespace quorvan::platform
