#pragma once

// The development mode's local HTTP command API: POST "/v1/command" on 127.0.0.1:47661, plain
// HTTP, admitted by the token in "X-Zilo-Token" and by who the calling process is. Here are the
// parts that need no I/O runtime: the token's sources and comparison, and the caller rule.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/status/service_command.hpp"
#include "base/result.hpp"
#include "v1_client_service/service_error.hpp"

namespace quorvan::v1_client_service {

inline constexpr std::uint16_t kLocalCommandPort = 47661;
inline constexpr std::size_t kShortestIpcToken = 32;
inline constexpr std::string_view kTokenHeader = "X-Zilo-Token";
inline constexpr std::string_view kUntrustedCaller =
    "V1 IPC refused a routing command from an untrusted process";

// An environment variable's value; none when unset or not valid Unicode.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
EnvironmentLookup process_environment();

// ZILO_IPC_TOKEN as given, else the file ZILO_IPC_TOKEN_FILE names, else
// <ProgramData>/Quorvan/Runtime/ipc.token; a file's content is trimmed of white space.
base::Result<std::string, ServiceError> load_ipc_token(const EnvironmentLookup& environment);

// The token rule: a header value with a byte outside tab and 0x20..0x7E counts as none, none
// counts as empty, and the bytes are compared in constant time once the lengths agree.
bool check_v1_command_token(std::optional<std::string_view> header_value, std::string_view token);

enum class V1CallerClass : std::uint8_t { any, elevated, service_folder };
V1CallerClass v1_caller_class(const api_types::V1ServiceCommand& command);

// The folder of an executable path, its ASCII letters lower-cased; none without a parent.
std::optional<std::string> executable_directory_key(std::string_view image_path);

// What the caller rule asks of the system about the process at the other end of a connection.
class V1CallerIdentity {
 public:
  virtual ~V1CallerIdentity() = default;
  // The owner of the IPv4 connection whose local end is the peer's address and port and whose
  // remote port is the server's.
  virtual std::optional<std::uint32_t> find_tcp_peer_process(std::array<std::uint8_t, 4> address,
                                                             std::uint16_t port,
                                                             std::uint16_t server_port) = 0;
  virtual std::optional<std::string> process_image_path(std::uint32_t pid) = 0;
  virtual std::optional<bool> process_elevated(std::uint32_t pid) = 0;
  // The route service's own executable.
  virtual std::optional<std::string> service_image_path() = 0;
};

std::unique_ptr<V1CallerIdentity> system_caller_identity();

// The peer of a connection: an IPv4 address and port; none for IPv6.
struct V1CommandPeer {
  std::optional<std::array<std::uint8_t, 4>> ipv4;
  std::uint16_t port = 0;
};

// One read of the IPv4 TCP connection table with owner process ids into `buffer`: a Windows
// error, with the size the table needs in `needed` when the buffer was too small.
using TcpOwnerTableRead =
    std::function<std::uint32_t(std::vector<std::uint8_t>& buffer, std::uint32_t& needed)>;
// The process that owns the local end of an IPv4 connection to the server's port: the table read
// into 1,024 bytes first, then, after each shortage, the size it asked for in whole 4-byte units
// plus 1,024, at most three more times. None for an IPv6 peer, a failed read, a fourth shortage
// or no such row.
std::optional<std::uint32_t> find_local_api_caller(const V1CommandPeer& peer,
                                                   const TcpOwnerTableRead& read,
                                                   std::uint16_t server_port);

bool check_v1_command_caller(const api_types::V1ServiceCommand& command, const V1CommandPeer& peer,
                             std::uint16_t server_port, V1CallerIdentity& identity);

}  // namespace quorvan::v1_client_service
