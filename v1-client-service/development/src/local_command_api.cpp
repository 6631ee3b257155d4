#include "v1_client_service/local_command_api.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/little_endian.hpp"
#include "platform/file_io.hpp"
#include "platform/machine_root.hpp"
#include "platform/process_token.hpp"
#include "platform/process_watch.hpp"
#include "platform/socket_owners.hpp"

namespace quorvan::v1_client_service {

namespace {

// A token file is small; anything longer than this is not a token we could have written.
constexpr std::uint64_t kLongestTokenFile = 1 << 20;
constexpr std::size_t kFirstTableBuffer = 1024;

// Decodes one UTF-8 sequence at `at`; none when it is not a valid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return std::pair{char32_t{lead}, std::size_t{1}};
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return std::nullopt;
  char32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    point = point << 6 | (byte(at + i) & 0x3F);
  }
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kShortest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    return std::nullopt;
  }
  return std::pair{point, length};
}

bool is_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = decode_utf8(text, at);
    if (!decoded) return false;
    at += decoded->second;
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Trims white space at both ends of valid UTF-8 text.
std::string trim_unicode_space(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> points;  // start, length
  for (std::size_t at = 0; at < text.size();) {
    auto decoded = decode_utf8(text, at);
    points.emplace_back(at, decoded->second);
    at += decoded->second;
  }
  std::size_t first = 0, last = points.size();
  auto space_at = [&](std::size_t i) {
    return is_unicode_space(decode_utf8(text, points[i].first)->first);
  };
  while (first < last && space_at(first)) ++first;
  while (last > first && space_at(last - 1)) --last;
  if (first == last) return {};
  std::size_t begin = points[first].first;
  std::size_t end = points[last - 1].first + points[last - 1].second;
  return std::string(text.substr(begin, end - begin));
}

base::Result<std::string, ServiceError> read_token_file(const std::filesystem::path& path) {
  auto bytes = platform::read_file_prefix(path, kLongestTokenFile);
  if (!bytes.ok()) return base::fail(ServiceError::of(bytes.error()));
  if (!is_utf8(*bytes)) {
    return base::fail(ServiceError::of(IoError::other("stream did not contain valid UTF-8")));
  }
  return trim_unicode_space(*bytes);
}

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

EnvironmentLookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_utf8(value)) return std::nullopt;
    return std::string(value);
  };
}

base::Result<std::string, ServiceError> load_ipc_token(const EnvironmentLookup& environment) {
  if (auto token = environment("ZILO_IPC_TOKEN")) return *token;
  if (auto file = environment("ZILO_IPC_TOKEN_FILE")) return read_token_file(*file);
  auto program_data = environment("ProgramData");
  if (!program_data) {
    return base::fail(
        ServiceError::message("environment variable not found").context("ProgramData missing"));
  }
  return read_token_file(std::filesystem::path(*program_data) / "Quorvan" / "Runtime" /
                         "ipc.token");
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
