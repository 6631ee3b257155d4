#include "client_core/service/pipe_server_proof.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "api_types/pipe/gen2_pipe.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/files/program_folders.hpp"
#include "platform/model/service_api.hpp"
#include "platform/model/service_security.hpp"

namespace quorvan::client_core {

namespace {

namespace svc = platform::service;

// The file object mapping of generic rights.
constexpr platform::GenericMapping kFileMapping{0x00120089, 0x00120116, 0x001200A0, 0x001F01FF};
constexpr auto kPipeOpenExchange = std::chrono::seconds(2);

AuthStep refused(std::string step) { return AuthStep(std::move(step)); }
AuthStep refused(std::string step, std::uint32_t code) {
  return AuthStep(std::move(step), platform::IoError::windows(code));
}

bool sound_sid(const platform::Sid& sid, std::size_t limit) {
  return platform::is_valid_sid(sid) && platform::sid_length(sid) >= 8 &&
         platform::sid_length(sid) <= limit && sid.size() == platform::sid_length(sid);
}

// S-1-5-5-X-Y: 20 bytes, revision 1, three sub-authorities, authority 5, first sub-authority 5.
bool is_logon_session_sid(const platform::Sid& sid) {
  const bool nt_authority = sid.size() == 20 && sid[0] == 1 && sid[1] == 3 && sid[2] == 0 &&
                            sid[3] == 0 && sid[4] == 0 && sid[5] == 0 && sid[6] == 0 &&
                            sid[7] == 5;
  return nt_authority && sid[8] == 5 && sid[9] == 0 && sid[10] == 0 && sid[11] == 0;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The registered command line with its program as the Windows path it stands for; a program
// outside the machine's system drive stays as registered, so it matches no expectation.
std::string windows_command_line(const std::string& registered) {
  auto split = platform::split_service_command_line(registered);
  if (!split) return registered;
  auto program = platform::system_drive_path(split->first);
  if (!program) return registered;
  std::string line = "\"" + *program + "\"";
  for (const auto& argument : split->second) line += " " + argument;
  return line;
}

}  // namespace

base::Result<platform::NamedPipeClient, platform::IoError> open_local_pipe_client(
    std::string_view pipe_path) {
  auto opened = platform::NamedPipeClient::open(pipe_path, kLocalPipeClientAccess,
                                                std::chrono::steady_clock::now() + kPipeOpenExchange);
  if (!opened) return base::fail(platform::IoError::windows(opened.error()));
  return std::move(opened).value();
}

std::optional<std::vector<AclEntry>> read_acl_entries(const platform::ObjectSecurity& security) {
  if (!security.dacl_present) return std::nullopt;
  std::vector<AclEntry> entries;
  for (const auto& entry : security.dacl) {
    if (entry.size() < 16) return std::nullopt;
    if (entry.type != platform::kAccessAllowedAceType &&
        entry.type != platform::kAccessDeniedAceType) {
      return std::nullopt;
    }
    if (!sound_sid(entry.sid, std::min<std::size_t>(68, entry.size() - 8))) return std::nullopt;
    entries.push_back(
        {entry.sid, platform::map_generic_mask(entry.mask, kFileMapping), entry.type, entry.flags});
  }
  return entries;
}

base::Result<PipeServerProof, AuthStep> prove_pipe_server(const platform::NamedPipeClient& pipe,
                                                          const PipeServerExpectation& expected) {
  // The pipe's server: a process in the services' session.
  const std::uint32_t server_pid = pipe.server_process_id();
  if (server_pid == 0) return base::fail(refused("validate_server_pid"));
  if (pipe.server_session_id() != 0) return base::fail(refused("validate_server_session"));

  // The pipe's owner and access list.
  auto security = pipe.security();
  if (!security) return base::fail(refused("GetSecurityInfo.pipe_owner_dacl", security.error()));
  if (!security->owner || !sound_sid(*security->owner, 68)) {
    return base::fail(refused("validate_pipe_owner"));
  }
  const platform::Sid owner = *security->owner;
  const auto pipe_entries = read_acl_entries(*security);

  std::optional<platform::Sid> accepted_owner;
  if (expected.owner_sid) {
    auto converted = platform::sid_from_string(*expected.owner_sid);
    if (!converted) return base::fail(refused("ConvertStringSidToSidW", converted.error()));
    if (!sound_sid(*converted, 68)) return base::fail(refused("ConvertStringSidToSidW"));
    accepted_owner = std::move(converted).value();
  }
  const bool system_owner = owner == platform::local_system_sid();
  const bool owner_accepted =
      expected.owner_rule == 1
          ? system_owner || owner == platform::builtin_administrators_sid() ||
                is_logon_session_sid(owner) || (accepted_owner && owner == *accepted_owner)
          : system_owner;
  if (!owner_accepted) return base::fail(refused("validate_pipe_owner"));

  if (!pipe_entries) return base::fail(refused("validate_pipe_dacl"));
  auto expected_security = platform::object_security_from_sddl(expected.pipe_sddl, 1);
  if (!expected_security) {
    return base::fail(
        refused("ConvertStringSecurityDescriptor.expected_pipe", expected_security.error()));
  }
  const auto expected_entries = read_acl_entries(*expected_security);
  if (!expected_entries) return base::fail(refused("expected_pipe_dacl"));
  if (*pipe_entries != *expected_entries) return base::fail(refused("validate_pipe_dacl"));

  // The service's registration.
  namespace rights = platform::service_rights;
  auto manager = platform::ServiceApi::open_sc_manager(rights::kManagerConnect);
  if (!manager) return base::fail(refused("OpenSCManagerW.connect", manager.error().code));
  auto service = platform::ServiceApi::open_service(*manager, expected.service_name,
                                                    rights::kQueryStatus | rights::kQueryConfig);
  if (!service) {
    return base::fail(refused("OpenServiceW.query_config_status", service.error().code));
  }
  auto config = platform::ServiceApi::query_config(*service);
  if (!config) return base::fail(refused("QueryServiceConfigW.size", config.error().code));
  const std::string image = windows_command_line(config->binary_path_name);
  if (config->service_type != svc::kWin32OwnProcess ||
      !equal_ignoring_ascii_case(image, expected.image_command_line) ||
      !equal_ignoring_ascii_case(config->service_start_name, "localsystem")) {
    return base::fail(refused("validate_service_registration"));
  }
  auto sid_type = platform::ServiceApi::query_sid_type(*service);
  if (!sid_type) return base::fail(refused("QueryServiceConfig2W.sid_info", sid_type.error().code));
  if (*sid_type != expected.sid_type) return base::fail(refused("validate_service_sid_type"));

  // The running instance: the watch's, the service manager's and the pipe's must be one.
  auto watch = service_instance_watch(expected.service_name);
  auto running = wait_service_instance_running(*watch);
  if (!running) return base::fail(std::move(running).error());
  const auto [watched_pid, generation] = *running;
  if (watched_pid != server_pid) return base::fail(refused("validate_scm_watch_pid"));
  auto status = platform::ServiceApi::query_status(*service);
  if (!status) return base::fail(refused("QueryServiceStatusEx", status.error().code));
  if (status->status.current_state != svc::kRunning) {
    return base::fail(refused("validate_scm_running"));
  }
  if ((status->status.service_type & svc::kWin32OwnProcess) == 0) {
    return base::fail(refused("validate_scm_own_process"));
  }
  if (status->process_id != server_pid) return base::fail(refused("validate_scm_running_pid"));
  if (!is_service_instance_unchanged(*watch, watched_pid, generation)) {
    return base::fail(refused("validate_service_instance_unchanged"));
  }
  return PipeServerProof{std::move(watch), generation, server_pid};
}

base::Result<std::string, AuthStep> program_data_directory() {
  auto folder = platform::program_data_dir();
  if (!folder) return base::fail(refused("SHGetKnownFolderPath.ProgramData"));
  auto windows = platform::system_drive_path(*folder);
  if (!windows) return base::fail(refused("SHGetKnownFolderPath.ProgramData"));
  return std::move(windows).value();
}

base::Result<std::string, AuthStep> current_user_sid_string() {
  const auto self = platform::AccessToken::for_peer_account(
      {static_cast<std::int32_t>(::getpid()), ::geteuid(), ::getegid()});
  return platform::sid_to_string(self.user());
}

base::Result<PipeServerProof, AuthStep> prove_route_service_pipe(
    const platform::NamedPipeClient& pipe) {
  auto program_data = program_data_directory();
  if (!program_data) return base::fail(std::move(program_data).error());
  const std::string service_sid =
      platform::sid_to_string(platform::service_sid(api_types::kRouteServiceName));
  PipeServerExpectation expected;
  expected.image_command_line = "\"" + *program_data +
                                "\\Quorvan\\Gen2\\Boundary\\QuorvanGen2RouteService.exe\"" +
                                " --gen2-service";
  expected.pipe_sddl =
      "D:P(A;;GA;;;SY)(A;;GRGW;;;" + service_sid + ")(A;;0x0012019b;;;AU)";
  expected.service_name = std::string(api_types::kRouteServiceName);
  expected.owner_sid = service_sid;
  expected.sid_type = svc::kSidTypeRestricted;
  expected.owner_rule = 1;
  return prove_pipe_server(pipe, expected);
}

bool is_pipe_server_proof_current(const PipeServerProof& proof) {
  return proof.watch && proof.process_id != 0 &&
         is_service_instance_unchanged(*proof.watch, proof.process_id, proof.generation);
}

}  // namespace quorvan::client_core
