#pragma once

// Whether a logon still exists, for the logon ids `AccessToken::for_peer` gives.

#include <cstdint>

namespace quorvan::platform {

// A logon made of a process session ends once every process of that session has ended, which is
// when Windows would report its logoff. Any other logon (a login session, the account's one
// logon) is taken to exist.
bool logon_session_exists(std::uint64_t logon_id);

}  // namespace quorvan::platform
