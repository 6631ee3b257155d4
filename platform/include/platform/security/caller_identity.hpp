#pragma once

// Caller identity in the shapes the Windows-facing code reasons in: SIDs, access tokens with
// their information classes, security descriptors given as SDDL text, and the per-thread
// impersonation sequence. A token is built from a local peer's credentials: the account SID from
// its uid, the logon id and session id from its login session.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {

// The Win32 error numbers these operations report, from the shared table.
namespace identity_error {
inline constexpr std::uint32_t kInvalidParameter = win32::kInvalidParameter;
inline constexpr std::uint32_t kInsufficientBuffer = win32::kInsufficientBuffer;
inline constexpr std::uint32_t kNoToken = win32::kNoToken;
inline constexpr std::uint32_t kUnknownRevision = win32::kUnknownRevision;
inline constexpr std::uint32_t kNoSuchLogonSession = win32::kNoSuchLogonSession;
inline constexpr std::uint32_t kInvalidSid = win32::kInvalidSid;
inline constexpr std::uint32_t kCannotImpersonate = win32::kCannotImpersonate;
}  // namespace identity_error

// A SID in its binary form: revision, sub-authority count, 6-byte big-endian identifier
// authority, then little-endian 32-bit sub-authorities.
using Sid = std::vector<std::uint8_t>;

Sid make_sid(std::uint64_t authority, std::span<const std::uint32_t> sub_authorities);
// IsValidSid: revision 1, at most 15 sub-authorities, and the bytes hold the whole SID.
bool is_valid_sid(std::span<const std::uint8_t> bytes);
// GetLengthSid: 8 + 4 × the sub-authority count in byte 1 (the bytes must hold 2 at least).
std::uint32_t sid_length(std::span<const std::uint8_t> bytes);
// "S-1-5-21-..." to and from the binary form (ERROR_INVALID_SID for a malformed text).
base::Result<Sid, std::uint32_t> sid_from_string(std::string_view text);
std::string sid_to_string(std::span<const std::uint8_t> bytes);

Sid local_system_sid();         // S-1-5-18
Sid authenticated_users_sid();  // S-1-5-11
Sid everyone_sid();             // S-1-1-0

// The account SID of a local uid: LocalSystem for uid 0, otherwise the machine's account domain
// S-1-5-21-A-B-C with the uid as relative id (ordinary users have uids of 1000 and more).
Sid account_sid_for_uid(std::uint32_t uid);

// Access rights.
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericExecute = 0x20000000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kFileCreatePipeInstance = 0x4;

struct GenericMapping {
  std::uint32_t read;
  std::uint32_t write;
  std::uint32_t execute;
  std::uint32_t all;
};
std::uint32_t map_generic_mask(std::uint32_t mask, const GenericMapping& mapping);

// SECURITY_INFORMATION bits.
inline constexpr std::uint32_t kOwnerSecurityInformation = 0x1;
inline constexpr std::uint32_t kGroupSecurityInformation = 0x2;
inline constexpr std::uint32_t kDaclSecurityInformation = 0x4;

inline constexpr std::uint8_t kAccessAllowedAceType = 0;
inline constexpr std::uint8_t kAccessDeniedAceType = 1;
inline constexpr std::uint8_t kObjectInheritAce = 0x01;
inline constexpr std::uint8_t kContainerInheritAce = 0x02;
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

// A security descriptor: an owner SID, a group SID and a discretionary access list of allow and
// deny entries, each with its flags, its access mask and its SID.
struct ObjectSecurity {
  std::optional<Sid> owner;
  std::optional<Sid> group;
  bool dacl_present = false;
  bool dacl_protected = false;
  std::vector<AccessEntry> dacl;
  friend bool operator==(const ObjectSecurity&, const ObjectSecurity&) = default;
};

// ConvertStringSecurityDescriptorToSecurityDescriptorW, the one reader of descriptor text every
// object kind uses: "O:" owner, "G:" group, "D:" with the flag "P" and entries
// "(A|D;flags;rights;;;trustee)". Rights are a 0x number or two-letter codes (GA GR GW GX, the
// file codes FA FR FW, the service and directory codes CC DC LC SW RP WP DT LO CR, SD RC WD WO,
// and the registry codes KA KR); flags are "" or a run of OI CI NP IO ID; trustees are SY BA BU
// IU AU WD LS NS or a SID text. ERROR_UNKNOWN_REVISION for a revision other than 1,
// ERROR_INVALID_PARAMETER for any other fault.
base::Result<ObjectSecurity, std::uint32_t> object_security_from_sddl(std::string_view sddl,
                                                                      std::uint32_t revision);
// The descriptor as SDDL text with SID texts and hexadecimal masks; reads back to itself.
std::string object_security_to_sddl(const ObjectSecurity& security);
// A self-relative descriptor in its binary form (what an object's security query hands back):
// its owner, group and DACL entries; ERROR_INVALID_SECURITY_DESCR for bytes that do not hold
// one (a revision other than 1, offsets or lengths outside the bytes, a malformed SID or entry).
base::Result<ObjectSecurity, std::uint32_t> object_security_from_self_relative(
    std::span<const std::uint8_t> bytes);

struct PeerCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

enum class TokenInformationClass : std::uint32_t {
  user = 1,
  groups = 2,
  statistics = 10,
  session_id = 12,
};

class AccessToken {
 public:
  AccessToken(Sid user, std::vector<Sid> groups, std::uint64_t logon_id,
              std::optional<std::uint32_t> session_id);

  // The token of a local peer: account SID from the uid, Everyone and Authenticated Users as
  // groups, logon and session id from the peer's login session as it stands now.
  static AccessToken for_peer(const PeerCredentials& peer);
  // As `for_peer` without the login session (logon id 0, no session id): enough for an access
  // check, and free of the reads of the peer's process that the session costs.
  static AccessToken for_peer_account(const PeerCredentials& peer);
  // This account token with the peer's login session added: what `for_peer` gives, without
  // making the account's SID and groups again when an access check already made them.
  AccessToken with_login_session(const PeerCredentials& peer) &&;

  // GetTokenInformation: writes the class's data into `buffer` when it fits and sets
  // `return_length` to its size; ERROR_INSUFFICIENT_BUFFER when it does not fit,
  // ERROR_NO_SUCH_LOGON_SESSION for a session id the token does not have, ERROR_INVALID_PARAMETER
  // for a class it does not serve. TokenUser holds a SID pointer into `buffer` itself.
  std::uint32_t get_information(TokenInformationClass info, std::span<std::uint8_t> buffer,
                                std::uint32_t& return_length) const;

  const Sid& user() const { return user_; }
  const std::vector<Sid>& groups() const { return groups_; }
  std::uint64_t logon_id() const { return logon_id_; }
  std::optional<std::uint32_t> session_id() const { return session_id_; }

 private:
  Sid user_;
  std::vector<Sid> groups_;
  std::uint64_t logon_id_;
  std::optional<std::uint32_t> session_id_;
  std::uint64_t token_id_;
};

// AccessCheck: the entries that apply to the object itself (not inherit-only) and name the
// token's user or one of its groups are taken in order, generic rights mapped first; a deny entry
// refuses a right still wanted, and the allow entries together must grant every right of
// `desired`. A descriptor without entries grants nothing.
bool access_check(const ObjectSecurity& descriptor, const AccessToken& token,
                  std::uint32_t desired, const GenericMapping& mapping);

// A token handle; closing it is dropping it.
using TokenHandle = std::shared_ptr<const AccessToken>;

// OpenThreadToken (TOKEN_QUERY, open as self): the calling thread's impersonation token, or
// ERROR_NO_TOKEN when the thread is not impersonating.
std::uint32_t open_thread_token(TokenHandle& token);

// RevertToSelf: ends the calling thread's impersonation. False when it could not.
bool revert_to_self();

}  // namespace quorvan::platform
