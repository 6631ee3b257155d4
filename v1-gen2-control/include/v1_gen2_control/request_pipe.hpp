#pragma once

// The route service's end of the request pipe: creating its server instances with their access
// list, reading the framed request of one connection, and establishing who the caller is by
// impersonating it just long enough to read its token.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/pipe/gen2_pipe.hpp"
#include "base/result.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "v1_gen2_control/io_error.hpp"

namespace quorvan::v1_gen2_control {

using api_types::kGen2PipeName;
using api_types::kRouteServiceName;

// Instance parameters.
inline constexpr std::uint32_t kPipeAccessDuplex = 0x3;
inline constexpr std::uint32_t kFileFlagOverlapped = 0x40000000;
inline constexpr std::uint32_t kFileFlagFirstPipeInstance = 0x00080000;
inline constexpr std::uint32_t kPipeRejectRemoteClients = 0x8;
inline constexpr std::uint32_t kPipeBufferBytes = 65536;

// The per-service SID of the route service: "S-1-5-80-" and the five little-endian words of the
// SHA-1 of the upper-cased service name in UTF-16LE (32 bytes in binary form).
std::string route_service_sid_text();
platform::Sid route_service_sid();

// The pipe's access list: LocalSystem generic all, the route service generic read and write,
// Authenticated Users 0x0012019b (everything a client needs, but not creating an instance).
std::string gen2_pipe_sddl();

// CreateNamedPipeW for "\\.\pipe\Quorvan-V1-Gen2". "pipe security descriptor" when the access
// list cannot be converted; otherwise the Windows error (ERROR_ACCESS_DENIED for a first instance
// when the name already has one).
base::Result<platform::NamedPipeServer, IoError> create_gen2_pipe_instance(bool first);

// The self-relative descriptor granting access mask 1 to one SID alone: 36 + SID length bytes.
std::vector<std::uint8_t> build_match_descriptor(std::span<const std::uint8_t> sid);
// The route service's own: 68 bytes.
std::vector<std::uint8_t> service_match_descriptor();

// S-1-5-21-x-y-z-rid with x, y, z non-zero and rid at least 1000, 28 bytes.
bool is_individual_account_sid(std::span<const std::uint8_t> sid);

struct LocalPrincipal {
  std::vector<std::uint8_t> sid;               // 28 bytes
  std::vector<std::uint8_t> match_descriptor;  // 64 bytes
  std::uint64_t logon_id = 0;                  // never 0
  std::uint32_t session_id = 0xFFFFFFFF;       // 0xFFFFFFFF when the token has none

  friend bool operator==(const LocalPrincipal&, const LocalPrincipal&) = default;
};

// GetTokenInformation, sized first: "token information length" for a size below 4 or above
// 65,536, "cannot read pipe principal token", "token information overflow".
base::Result<std::vector<std::uint8_t>, IoError> read_token_information(
    const platform::AccessToken& token, platform::TokenInformationClass info);

// The SID of TokenUser data whose SID pointer points into the data itself: "short token user",
// "token SID header range", "invalid token SID", "token SID range".
base::Result<std::vector<std::uint8_t>, IoError> token_user_sid(
    std::span<const std::uint8_t> token_user);

// The principal a token names (the checks after the token is in hand).
base::Result<LocalPrincipal, IoError> principal_from_token(const platform::AccessToken& token);

// Who the connected client is. Runs on a thread that is not impersonating, after a request body
// has been read from the connection. Reverts before anything else; ends the process when it
// cannot revert.
base::Result<LocalPrincipal, IoError> read_pipe_principal(const platform::NamedPipeServer& pipe);

// Framing: a 32-bit little-endian length, then the body (read and written by the coroutines of
// request_pipe_io.hpp).
inline constexpr std::uint32_t kMostRequestFrameBytes = 1065984;
inline constexpr std::uint32_t kMostReplyFrameBytes = 131072;
// What the first read of a request takes at most: its length and, for most requests, the body.
inline constexpr std::size_t kFirstRequestRead = 1024;

struct LocalRequestFrame {
  LocalPrincipal principal;
  std::vector<std::uint8_t> body;
};

}  // namespace quorvan::v1_gen2_control
