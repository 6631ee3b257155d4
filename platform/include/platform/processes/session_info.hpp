#pragma once

// Terminal-services session queries (WTSQuerySessionInformationW on the local server): one piece
// of a session's information as the system's buffer holds it, UTF-16 little-endian with its
// terminating NUL.
//
// Linux: a session is the audit session of a login (/proc/<pid>/sessionid), session 0 the
// services' session outside every login. The window station is "Services" for session 0 and
// "Console" for a login; the user is the login's user (empty for session 0); the domain is the
// host's name. A session no process belongs to is ERROR_INVALID_PARAMETER, as is a class not
// listed here. Fault point: "WTSQuerySessionInformationW".

#include <cstdint>
#include <vector>

#include "base/result.hpp"

namespace quorvan::platform {

enum class SessionInfoClass : std::uint32_t {
  WinStationName = 1,
  UserName = 5,
  DomainName = 7,
};

base::Result<std::vector<std::uint8_t>, std::uint32_t> query_session_information(
    std::uint32_t session_id, SessionInfoClass info_class);

}  // namespace quorvan::platform
