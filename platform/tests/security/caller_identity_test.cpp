/*
 * Pins how a caller is described and judged: SID texts, accounts derived from uids, descriptor
 * texts, peer tokens, the access check, and the Windows errors that NT statuses become. The access
 * test joins the pieces: a text becomes an access list, a token carries the account and group
 * SIDs, and access_check weighs one against the other through a generic mapping. Uids and gids are
 * passed in as plain numbers, so no test has to switch accounts.
 */
#include "platform/security/caller_identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/little_endian.hpp"
#include "platform/model/device_channel.hpp"

namespace quorvan::platform {
namespace {

TEST(CallerIdentity, SidTextsConvertBothWays) {
  struct Case {
    std::string_view text;
    bool valid;
    std::size_t bytes;
  };
  // A binary SID takes 8 bytes plus 4 for each sub-authority: S-1-5-21-1-2-3-1000 has five of
  // them, so 8 + 5 * 4 = 28. Refused are another revision, no sub-authority at all, 4294967296 as
  // one more than 32 bits hold, and 16 sub-authorities where 15 is the limit.
  const Case cases[] = {
      {"S-1-5-18", true, 12},
      {"S-1-5-21-1-2-3-1000", true, 28},
      {"S-1-5-80-806082652-2373865737-3101996348-625322843-836475946", true, 32},
      {"S-1-1-0", true, 12},
      {"S-2-5-18", false, 0},
      {"S-1-5", false, 0},
      {"S-1-5-4294967296", false, 0},
      {"S-1-5-x", false, 0},
      {"1-5-18", false, 0},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", false, 0},
  };
  for (const auto& c : cases) {
    auto sid = sid_from_string(c.text);
    ASSERT_EQ(sid.ok(), c.valid) << c.text;
    if (!c.valid) {
      EXPECT_EQ(sid.error(), identity_error::kInvalidSid);
      continue;
    }
    EXPECT_EQ(sid->size(), c.bytes) << c.text;
    EXPECT_TRUE(is_valid_sid(*sid));
    // Converting back must give the very same text, which catches a sub-authority stored wrongly
    // although the size is right.
    EXPECT_EQ(sid_to_string(*sid), c.text);
  }
}

TEST(CallerIdentity, AccountSidsFollowTheUid) {
  EXPECT_EQ(account_sid_for_uid(0), local_system_sid());
  auto user = account_sid_for_uid(1234);
  // 28 bytes means five sub-authorities, the last of which is the uid.
  ASSERT_EQ(user.size(), 28u);
  EXPECT_EQ(sid_to_string(user).substr(0, 9), "S-1-5-21-");
  // The dash is part of the comparison, so 1234 must be the whole last number and not just its
  // final digits.
  EXPECT_EQ(sid_to_string(user).substr(sid_to_string(user).size() - 5), "-1234");
  EXPECT_NE(account_sid_for_uid(1235), user);
}

TEST(CallerIdentity, SecurityDescriptorTextsConvertOrAreRefused) {
  struct Case {
    std::string_view sddl;
    std::uint32_t revision;
    std::uint32_t error;  // 0: converted
    std::size_t entries;
  };
  // D:P alone is a valid, empty list and gives 0 entries, not an error. Revision 2 is refused
  // although its text is good. The other refusals are an unknown alias, entry type or right, a
  // missing closing bracket, and a mask wider than 32 bits.
  const Case cases[] = {
      {"D:P(A;;GA;;;SY)(A;;GRGW;;;S-1-5-21-1-2-3-1000)(A;;0x0012019b;;;AU)", 1, 0, 3},
      {"D:(A;;FA;;;BA)", 1, 0, 1},
      {"D:P", 1, 0, 0},
      {"D:P(A;;GA;;;SY)", 2, identity_error::kUnknownRevision, 0},
      {"O:SYD:P(A;;GA;;;SY)", 1, 0, 1},
      {"O:XXD:P(A;;GA;;;SY)", 1, identity_error::kInvalidParameter, 0},
      {"D:P(D;;GA;;;SY)", 1, 0, 1},
      {"O:BAG:BAD:P(A;OICI;FA;;;SY)(A;CIIO;CCLC;;;S-1-5-32-545)", 1, 0, 2},
      {"D:P(U;;GA;;;SY)", 1, identity_error::kInvalidParameter, 0},
      {"D:P(A;;GQ;;;SY)", 1, identity_error::kInvalidParameter, 0},
      {"D:P(A;;GA;;;XX)", 1, identity_error::kInvalidParameter, 0},
      {"D:P(A;;GA;;;SY", 1, identity_error::kInvalidParameter, 0},
      {"D:P(A;;0x1FFFFFFFF;;;SY)", 1, identity_error::kInvalidParameter, 0},
  };
  for (const auto& c : cases) {
    auto converted = object_security_from_sddl(c.sddl, c.revision);
    ASSERT_EQ(converted.ok(), c.error == 0) << c.sddl;
    if (converted.ok()) {
      EXPECT_EQ(converted->dacl.size(), c.entries) << c.sddl;
    } else {
      EXPECT_EQ(converted.error(), c.error) << c.sddl;
    }
  }
}

TEST(CallerIdentity, TokenInformationIsSizedFirst) {
  AccessToken token(account_sid_for_uid(1000), {everyone_sid()}, 0x100000007ull, std::nullopt);
  std::uint32_t needed = 0;
  // The empty buffer makes the call fail but still report the size, which the caller then
  // allocates for the second call.
  EXPECT_EQ(token.get_information(TokenInformationClass::user, {}, needed),
            identity_error::kInsufficientBuffer);
  // 16 bytes of head, a pointer and the attributes with padding, are followed by the 28-byte SID.
  EXPECT_EQ(needed, 16u + 28u);
  std::vector<std::uint8_t> buffer(needed);
  std::uint32_t returned = 0;
  ASSERT_EQ(token.get_information(TokenInformationClass::user, buffer, returned), 0u);
  // The pointer in the result leads into the caller's own buffer, right behind the head. It is
  // good only as long as that buffer stays where it is.
  EXPECT_EQ(base::load_le<std::uint64_t>(buffer.data()),
            reinterpret_cast<std::uintptr_t>(buffer.data() + 16));
  EXPECT_TRUE(std::equal(buffer.begin() + 16, buffer.end(), token.user().begin()));

  std::vector<std::uint8_t> statistics(56);
  ASSERT_EQ(token.get_information(TokenInformationClass::statistics, statistics, returned), 0u);
  // The logon id lies at offset 8 as two little-endian halves: 0x100000007 has the low half 7 at
  // byte 8 and the high half 1 at byte 12.
  EXPECT_EQ(statistics[8], 7);
  EXPECT_EQ(statistics[12], 1);
  std::uint8_t session[4];
  // The token was built without a session, which must come back as an error and not as session 0.
  EXPECT_EQ(token.get_information(TokenInformationClass::session_id, session, returned),
            identity_error::kNoSuchLogonSession);
}

TEST(CallerIdentity, APeerWithoutAVisibleSessionStillHasALogonOfItsAccount) {
  // A pid that names no process stands for a peer whose session leader lies outside our pid
  // namespace: neither its audit session nor its process session can be read.
  const PeerCredentials unseen_first{.pid = 0x3FFFFFFF, .uid = 1000, .gid = 1000};
  const PeerCredentials unseen_second{.pid = 0x3FFFFFFF, .uid = 1001, .gid = 1001};
  const auto first = AccessToken::for_peer(unseen_first);
  const auto second = AccessToken::for_peer(unseen_second);
  EXPECT_NE(first.logon_id(), 0u);
  // Both peers have the same unreadable pid, so the difference can come only from the account. The
  // next check shows that the same peer gets the same id again.
  EXPECT_NE(first.logon_id(), second.logon_id());
  EXPECT_EQ(first.logon_id(), AccessToken::for_peer(unseen_first).logon_id());
}

TEST(CallerIdentity, APeerAccountTokenHasThePeerTokensAccountAndGroupsButNoSession) {
  const PeerCredentials self{.pid = ::getpid(), .uid = 1000, .gid = 1000};
  const auto full = AccessToken::for_peer(self);
  const auto account = AccessToken::for_peer_account(self);
  EXPECT_EQ(account.user(), full.user());
  EXPECT_EQ(account.groups(), full.groups());
  EXPECT_NE(full.logon_id(), 0u);
  // Zero stands for no logon, which the account token has even though the pid is this live
  // process.
  EXPECT_EQ(account.logon_id(), 0u);
  EXPECT_FALSE(account.session_id().has_value());
}

TEST(CallerIdentity, AccessCheckAddsUpTheEntriesThatNameTheToken) {
  AccessToken token(account_sid_for_uid(1000), {authenticated_users_sid()}, 1, 1);
  // The masks are for read, write, execute and all, in that order; generic rights in the request
  // and in the entries are translated through them.
  const GenericMapping mapping{0x120089, 0x120112, 0x1200A0, 0x1F01FF};
  auto dacl = [](std::string_view text) { return *object_security_from_sddl(text, 1); };
  EXPECT_TRUE(access_check(dacl("D:P(A;;GR;;;AU)(A;;GW;;;AU)"), token, kGenericRead | kGenericWrite,
                           mapping));
  // Each requested right has to be granted: the read entry alone does not satisfy a request for
  // read and write.
  EXPECT_FALSE(access_check(dacl("D:P(A;;GR;;;AU)"), token, kGenericRead | kGenericWrite, mapping));
  EXPECT_FALSE(access_check(dacl("D:P(A;;GA;;;SY)"), token, kGenericRead, mapping));
  // Asking for no rights is refused even though the entry grants everything.
  EXPECT_FALSE(access_check(dacl("D:P(A;;GA;;;AU)"), token, 0, mapping));
  // A deny entry ahead of the grant refuses what it names; one after a full grant comes too late,
  // and an inherit-only entry does not apply to the object itself.
  EXPECT_FALSE(access_check(dacl("D:P(D;;0x2;;;AU)(A;;GA;;;AU)"), token,
                            kGenericRead | kGenericWrite, mapping));
  // 0x2 is part of the write mask 0x120112 but not of the read mask 0x120089, so the same deny
  // entry leaves a pure read alone.
  EXPECT_TRUE(access_check(dacl("D:P(D;;0x2;;;AU)(A;;GA;;;AU)"), token, kGenericRead, mapping));
  EXPECT_TRUE(access_check(dacl("D:P(A;;GA;;;AU)(D;;GW;;;AU)"), token, kGenericWrite, mapping));
  EXPECT_FALSE(access_check(dacl("D:P(A;IO;GA;;;AU)"), token, kGenericRead, mapping));
}

TEST(DeviceChannel, CompletionStatusesBecomeWindowsErrors) {
  struct Case {
    std::uint32_t status;
    std::uint32_t error;
  };
  // The last status has no counterpart of its own and falls back to the error Windows uses for
  // statuses it can't translate.
  const Case cases[] = {
      {ntstatus::kSuccess, 0},
      {ntstatus::kDeviceBusy, device_error::kBusy},
      {ntstatus::kNoMoreEntries, device_error::kNoMoreItems},
      {ntstatus::kDeviceNotReady, device_error::kNotReady},
      {ntstatus::kAccessDenied, device_error::kAccessDenied},
      {ntstatus::kNotSupported, device_error::kNotSupported},
      {ntstatus::kCancelled, device_error::kOperationAborted},
      {ntstatus::kDeviceRemoved, device_error::kDeviceRemoved},
      {ntstatus::kInvalidBufferSize, device_error::kInvalidUserBuffer},
      {ntstatus::kInvalidDeviceRequest, device_error::kInvalidFunction},
      {ntstatus::kInvalidParameter, device_error::kInvalidParameter},
      {ntstatus::kRetry, device_error::kRetry},
      {ntstatus::kInsufficientResources, device_error::kNoSystemResources},
      {0xC0001234, device_error::kMrMidNotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win32_error_from_ntstatus(c.status), c.error) << std::hex << c.status;
  }
}

}  // namespace
}  // namespace quorvan::platform
