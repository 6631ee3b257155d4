#pragma once

// Before the client writes anything into a product service's pipe it proves that the pipe's
// server is the registered service it expects, running now, and not a look-alike that created a
// pipe of the same name first. The proof reads the pipe (server process and session, owner and
// access list), the service's registration and status, and the service's instance watch; the
// token it returns later tells whether the same instance still runs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "client_core/error_kinds.hpp"
#include "client_core/service/service_instance_watch.hpp"
#include "platform/ipc/named_pipe.hpp"

namespace quorvan::client_core {

// What one pipe kind's server must be.
struct PipeServerExpectation {
  std::string image_command_line;  // the registration's image path with its arguments
  std::string pipe_sddl;           // the access list the pipe must carry
  std::string service_name;        // the service that must serve it
  std::optional<std::string> owner_sid;  // accepted as owner besides the fixed ones
  std::uint32_t sid_type = 0;      // 0 none, 1 unrestricted, 3 restricted
  // 1: LocalSystem, Administrators, any logon-session SID or `owner_sid` may own the pipe; any
  // other value: only LocalSystem.
  std::uint8_t owner_rule = 0;
};

// The verified service instance behind a pipe.
struct PipeServerProof {
  std::shared_ptr<ServiceInstanceWatch> watch;
  std::uint64_t generation = 0;
  std::uint32_t process_id = 0;
};

// One access list entry as the proof compares it.
struct AclEntry {
  std::vector<std::uint8_t> sid;
  std::uint32_t mask = 0;  // generic rights mapped with the file mapping
  std::uint8_t ace_type = 0;
  std::uint8_t ace_flags = 0;
  friend bool operator==(const AclEntry&, const AclEntry&) = default;
};

// Read and write access without the right to create pipe instances.
inline constexpr std::uint32_t kLocalPipeClientAccess = 0x0012019B;

// Opens a product pipe as its client; the Windows error of the open, nothing retried.
base::Result<platform::NamedPipeClient, platform::IoError> open_local_pipe_client(
    std::string_view pipe_path);

// Blocking (service manager calls and the wait for the instance watch).
base::Result<PipeServerProof, AuthStep> prove_pipe_server(const platform::NamedPipeClient& pipe,
                                                          const PipeServerExpectation& expected);

// The route service's request pipe: its registered image under ProgramData's
// Quorvan\Gen2\Boundary with "--gen2-service", its three-entry access list, restricted service
// SID, owned by the system, the administrators, a logon session or the service itself.
base::Result<PipeServerProof, AuthStep> prove_route_service_pipe(
    const platform::NamedPipeClient& pipe);

// The proven instance still runs: same process id (non-zero) and generation.
bool is_pipe_server_proof_current(const PipeServerProof& proof);

// The ProgramData known folder as its Windows path.
base::Result<std::string, AuthStep> program_data_directory();

// The string SID of the user the client process runs as.
base::Result<std::string, AuthStep> current_user_sid_string();

// The entries of an access list as the proof compares them; none when the list is absent or an
// entry is not an allow or deny entry with a sound SID.
std::optional<std::vector<AclEntry>> read_acl_entries(const platform::ObjectSecurity& security);

}  // namespace quorvan::client_core
