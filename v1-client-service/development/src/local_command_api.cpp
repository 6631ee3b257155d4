#include "v1_client_service/local_command_api.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/little_endian.hpp"
#include "platform/files/file_io.hpp"
#include "platform/ipc_token.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/processes/process_token.hpp"
#include "platform/processes/process_watch.hpp"
#include "platform/network/socket_owners.hpp"

namespace quorvan::v1_client_service {

namespace {

constexpr std::size_t kFirstTableBuffer = 1024;

// Ports sit in the low 16 bits of their field, in network byte order.
std::uint16_t port_at(const std::uint8_t* field) {
  return static_cast<std::uint16_t>(field[0] << 8 | field[1]);
}

std::optional<std::uint32_t> find_in_table(std::span<const std::uint8_t> table,
                                           std::array<std::uint8_t, 4> address, std::uint16_t port,
                                           std::uint16_t server_port) {
  std::size_t rows = std::min<std::size_t>(base::load_le<std::uint32_t>(table.data()),
                                           (table.size() - 4) / platform::kTcp4RowSize);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint8_t* row = table.data() + 4 + i * platform::kTcp4RowSize;
    if (std::equal(address.begin(), address.end(), row + 4) && port_at(row + 8) == port &&
        port_at(row + 16) == server_port) {
      return base::load_le<std::uint32_t>(row + 20);
    }
  }
  return std::nullopt;
}

class SystemCallerIdentity final : public V1CallerIdentity {
 public:
  std::optional<std::uint32_t> find_tcp_peer_process(std::array<std::uint8_t, 4> address,
                                                     std::uint16_t port,
                                                     std::uint16_t server_port) override {
    auto tables = platform::make_socket_owner_tables();
    const TcpOwnerTableRead read = [&tables](std::vector<std::uint8_t>& buffer,
                                             std::uint32_t& needed) {
      return tables->get_extended_tcp_table(buffer, needed, platform::kAfInet,
                                            platform::kTcpTableOwnerPidConnections);
    };
    V1CommandPeer peer;
    peer.ipv4 = address;
    peer.port = port;
    return find_local_api_caller(peer, read, server_port);
  }

  std::optional<std::string> process_image_path(std::uint32_t pid) override {
    return platform::process_image_path(pid);
  }

  std::optional<bool> process_elevated(std::uint32_t pid) override {
    return platform::process_token_elevated(pid);
  }

  std::optional<std::string> service_image_path() override {
    auto path = platform::current_program_path();
    if (!path.ok()) return std::nullopt;
    return path->string();
  }
};

}  // namespace

EnvironmentLookup process_environment() { return platform::process_ipc_token_environment(); }

base::Result<std::string, ServiceError> load_ipc_token(const EnvironmentLookup& environment) {
  auto token = platform::load_ipc_token(environment);
  if (token.ok()) return std::move(token.value());
  // The service has always said why ProgramData matters and what was missing underneath it.
  if (token.error().text == platform::kIpcTokenNoProgramData) {
    return base::fail(ServiceError::message("environment variable not found")
                          .context(std::string(platform::kIpcTokenNoProgramData)));
  }
  return base::fail(ServiceError::of(token.error()));
}

bool check_v1_command_token(std::optional<std::string_view> header_value, std::string_view token) {
  std::string_view value;
  if (header_value) {
    bool visible = std::all_of(header_value->begin(), header_value->end(), [](char c) {
      auto byte = static_cast<unsigned char>(c);
      return byte == 0x09 || (byte >= 0x20 && byte <= 0x7E);
    });
    if (visible) value = *header_value;
  }
  if (value.size() != token.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // The volatile accumulator keeps the loop from ending at the first differing byte.
    difference = static_cast<unsigned char>(difference | (value[i] ^ token[i]));
  }
  return difference == 0;
}

V1CallerClass v1_caller_class(const api_types::V1ServiceCommand& command) {
  using C = api_types::V1ServiceCommand;
  if (std::holds_alternative<C::Status>(command.value)) return V1CallerClass::any;
  if (std::holds_alternative<C::PrepareUpdate>(command.value) ||
      std::holds_alternative<C::CancelUpdate>(command.value)) {
    return V1CallerClass::elevated;
  }
  return V1CallerClass::service_folder;
}

std::optional<std::string> executable_directory_key(std::string_view image_path) {
  std::filesystem::path path{std::string(image_path)};
  if (!path.has_parent_path() || path.parent_path() == path) return std::nullopt;
  std::string key = path.parent_path().string();
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::optional<std::uint32_t> find_local_api_caller(const V1CommandPeer& peer,
                                                   const TcpOwnerTableRead& read,
                                                   std::uint16_t server_port) {
  if (!peer.ipv4) return std::nullopt;
  constexpr int kReads = 4;  // the first and at most three more after a shortage
  std::vector<std::uint8_t> buffer(kFirstTableBuffer, 0);
  for (int attempt = 0; attempt < kReads; ++attempt) {
    std::uint32_t needed = 0;
    const std::uint32_t code = read(buffer, needed);
    if (code == platform::kErrorInsufficientBuffer) {
      // Whole 4-byte units of what the call asked for, and room for rows added meanwhile.
      buffer.assign(std::size_t{needed / 4 * 4} + kFirstTableBuffer, 0);
      continue;
    }
    if (code != 0 || buffer.size() < 4) return std::nullopt;
    return find_in_table(buffer, *peer.ipv4, peer.port, server_port);
  }
  return std::nullopt;
}

std::unique_ptr<V1CallerIdentity> system_caller_identity() {
  return std::make_unique<SystemCallerIdentity>();
}

bool check_v1_command_caller(const api_types::V1ServiceCommand& command, const V1CommandPeer& peer,
                             std::uint16_t server_port, V1CallerIdentity& identity) {
  V1CallerClass caller_class = v1_caller_class(command);
  if (caller_class == V1CallerClass::any) return true;
  if (!peer.ipv4) return false;
  auto pid = identity.find_tcp_peer_process(*peer.ipv4, peer.port, server_port);
  if (!pid) return false;
  if (caller_class == V1CallerClass::elevated) {
    return identity.process_elevated(*pid).value_or(false);
  }
  auto service = identity.service_image_path();
  auto caller = identity.process_image_path(*pid);
  if (!service || !caller) return false;
  auto service_key = executable_directory_key(*service);
  auto caller_key = executable_directory_key(*caller);
  return service_key && caller_key && *service_key == *caller_key;
}

}  // namespace quorvan::v1_client_service
