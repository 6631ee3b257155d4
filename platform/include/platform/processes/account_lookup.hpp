#pragma once

// LookupAccountNameW on the local machine: an account named "DOMAIN\user" to its SID, the
// domain it was found in and the kind of account.
//
// Linux: the domain is the host's name (compared without ASCII case, as the session queries
// report it) and the user a local account of the password database; its SID is the one every
// token of that uid carries (`account_sid_for_uid`). An unknown account, or another domain, is
// ERROR_NONE_MAPPED. Fault point: "LookupAccountNameW".

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/security/caller_identity.hpp"

namespace quorvan::platform {

inline constexpr std::uint32_t kSidTypeUser = 1;

struct FoundAccount {
  Sid sid;
  std::string domain;
  std::uint32_t use = 0;  // SID_NAME_USE
};

base::Result<FoundAccount, std::uint32_t> lookup_account_name(std::string_view account);

}  // namespace quorvan::platform
