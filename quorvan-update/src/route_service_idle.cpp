/*
 * Tells whether the route service can be regarded as idle. A service that does not exist or is
 * stopped counts as idle without being asked; otherwise the service's token is read from the file
 * named in its registry environment and a status command is posted to the local port. Before the
 * token is sent, the listener on that port has to be the process that the service manager reports.
 * Failures on the way give false, so a caller that waits for idleness errs towards waiting.
 */
#include "quorvan_update/route_service_idle.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "api_types/status/service_command.hpp"
#include "backend_client/async.hpp"
#include "base/json/record.hpp"
#include "base/json/value.hpp"
#include "base/little_endian.hpp"
#include "platform/files/file_io.hpp"
#include "platform/model/registry.hpp"
#include "platform/model/service_api.hpp"
#include "platform/network/socket_owners.hpp"
#include "platform/utf16.hpp"

namespace quorvan::quorvan_update {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMostEnvironmentBytes = 8192;
constexpr std::uintmax_t kMostTokenFileBytes = 4096;
constexpr std::size_t kShortestToken = 32;
// Matched with its case and including the equals sign, so what follows the prefix is the path
// itself.
constexpr std::string_view kTokenFileEntry = "ZILO_IPC_TOKEN_FILE=";
constexpr auto kLocalCommandTimeout = std::chrono::seconds(3);
constexpr std::size_t kMostReplyBytes = 1 << 20;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Reads the service's own configured environment from the registry, not the environment of this
// process, which may differ.
std::optional<std::string> token_file_entry() {
  auto key = platform::reg_open_local_machine_key(
      "SYSTEM\\CurrentControlSet\\Services\\" + std::string(kRouteServiceName));
  if (!key.ok()) return std::nullopt;
  auto value = platform::reg_query_value(key.value(), "Environment", kMostEnvironmentBytes);
  if (!value.ok() || value->type != platform::registry::kRegMultiSz) return std::nullopt;
  const auto& bytes = value->data;
  // Registry strings are little-endian UTF-16, so the bytes 41 00 become the unit 0x0041. Halving
  // the size drops an odd last byte.
  std::u16string units(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  std::size_t start = 0;
  // Runs one step past the end so that a last string without a terminator is still seen. For the
  // units of A=1, a zero and B=2, entries end at 3 and at 7, the latter being the size.
  for (std::size_t i = 0; i <= units.size(); ++i) {
    if (i != units.size() && units[i] != u'\0') continue;
    const std::string entry =
        platform::utf8_from_utf16_lossy(std::u16string_view(units).substr(start, i - start));
    // Only the first such entry counts, even when it fails later.
    if (entry.starts_with(kTokenFileEntry)) return entry.substr(kTokenFileEntry.size());
    start = i + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_route_service_token() {
  const auto entry = token_file_entry();
  if (!entry) return std::nullopt;
  const fs::path file(*entry);
  // A relative path would be resolved against the current directory of this process, not that of
  // the service.
  if (!file.is_absolute()) return std::nullopt;
  std::error_code error;
  const auto size = fs::file_size(file, error);
  if (error || size > kMostTokenFileBytes) return std::nullopt;
  // The file can grow after its size was taken, so the read is bounded on its own, and the extra
  // byte reveals a file that is now too large.
  auto text = platform::read_file_prefix(file, kMostTokenFileBytes + 1);
  if (!text || text->size() > kMostTokenFileBytes) return std::nullopt;
  // The converted text is thrown away; the call serves as a test for valid UTF-8.
  if (!platform::utf16_from_utf8(*text)) return std::nullopt;
  const std::string_view token = trimmed(*text);
  // Measured after trimming, so a trailing line break does not help a short token reach the limit.
  if (token.size() < kShortestToken) return std::nullopt;
  return std::string(token);
}

std::optional<std::uint32_t> find_listening_process(std::uint16_t port) {
  auto tables = platform::make_socket_owner_tables();
  std::vector<std::uint8_t> table(4096);
  std::uint32_t needed = 0;
  std::uint32_t code = 0;
  // The table may grow between the size it asks for and the next read.
  for (int attempt = 0; attempt < 4; ++attempt) {
    code = tables->get_extended_tcp_table(table, needed, platform::kAfInet,
                                          platform::kTcpTableOwnerPidListener);
    if (code != platform::kErrorInsufficientBuffer) break;
    // The spare 1024 bytes leave room for connections that appear before the next attempt. If four
    // attempts do not suffice, code still holds the error and the test below gives up.
    table.resize(needed + 1024);
  }
  if (code != 0 || needed < 4) return std::nullopt;
  // The row count stated in the table is capped by the bytes reported: with 24-byte rows and
  // needed at 52, at most (52 - 4) / 24 = 2 rows are read.
  const std::size_t rows = std::min<std::size_t>(base::load_le<std::uint32_t>(table.data()),
                                                 (needed - 4) / platform::kTcp4RowSize);
  std::optional<std::uint32_t> owner;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint8_t* row = table.data() + 4 + i * platform::kTcp4RowSize;
    // The port is stored in network byte order whatever the machine, so the bytes 1F 90 give
    // 0x1F90, which is 8080.
    const std::uint16_t row_port = static_cast<std::uint16_t>(row[8] << 8 | row[9]);
    const bool loopback = row[4] == 127 && row[5] == 0 && row[6] == 0 && row[7] == 1;
    const bool any = row[4] == 0 && row[5] == 0 && row[6] == 0 && row[7] == 0;
    if (row_port != port || !(loopback || any)) continue;
    const std::uint32_t pid = base::load_le<std::uint32_t>(row + 20);
    // The same process may hold both the loopback and the wildcard address; two rows with one pid
    // are no conflict.
    if (owner && *owner != pid) return std::nullopt;  // shared with another process
    owner = pid;
  }
  if (owner && *owner == 0) return std::nullopt;
  return owner;
}

// The token is taken by value so that it lives in the coroutine frame; a view could dangle once
// the coroutine is suspended.
boost::asio::awaitable<bool> route_service_answers_idle(std::uint32_t service_pid,
                                                        std::uint16_t port, std::string token) {
  // The token goes only to the service itself, never to whatever else took its port.
  const auto listener = find_listening_process(port);
  if (!listener || *listener != service_pid) co_return false;
  backend_client::Endpoint endpoint;
  endpoint.host = "127.0.0.1";
  endpoint.port = port;
  endpoint.scheme = backend_client::Scheme::http;
  backend_client::Request post;
  post.method = "POST";
  post.target = "/v1/command";
  post.headers = {{"X-Zilo-Token", std::move(token)},
                  {"Content-Type", "application/json"},
                  {"Accept", "*/*"}};
  post.body = base::json::write_json(api_types::V1ServiceCommand{api_types::V1ServiceCommand::Status{}});
  backend_client::Limits limits;
  limits.deadline = kLocalCommandTimeout;
  limits.body_limit = kMostReplyBytes;
  // Kept as a named local so that it lives in the coroutine frame until the exchange has finished.
  const backend_client::Client client(std::move(endpoint));
  auto exchange = backend_client::async_exchange(client, std::move(post), limits);
  auto reply = co_await std::move(exchange);
  // A reply cut off at the body limit is not judged, since the part that is missing could matter.
  if (!reply || reply->status >= 400 || reply->overflow != backend_client::Overflow::none) {
    co_return false;
  }
  auto value = base::json::read_json<base::json::Value>(reply->body);
  if (!value) co_return false;
  const auto* object = value->as_object();
  if (object == nullptr) co_return false;
  for (const auto& member : *object) {
    // The first member named state decides, and a value that is not a string counts as not idle.
    if (member.key != "state") continue;
    const auto* state = member.value.as_string();
    co_return state != nullptr && *state == "idle";
  }
  co_return false;
}

boost::asio::awaitable<bool> route_service_is_idle(std::uint16_t port) {
  using platform::ServiceApi;
  namespace rights = platform::service_rights;
  auto manager = ServiceApi::open_sc_manager(rights::kManagerConnect);
  if (!manager.ok()) co_return false;
  auto service = ServiceApi::open_service(manager.value(), kRouteServiceName, rights::kQueryStatus);
  // A service that is not installed has no work in progress, so it is idle; other errors, such as
  // denied access, leave the state unknown and give false.
  if (!service.ok()) co_return service.error().code == platform::win32::kServiceDoesNotExist;
  auto status = ServiceApi::query_status(service.value());
  if (!status.ok()) co_return false;
  // Has to come before the token is read: a stopped service cannot answer, and asking it would
  // report false.
  if (status->status.current_state == platform::service::kStopped) co_return true;
  auto token = read_route_service_token();
  if (!token) co_return false;
  // The process id comes from the service manager and is what the listener on the port is compared
  // with, so a restart in between makes the check fail instead of reaching another process.
  auto asked = route_service_answers_idle(status->process_id, port, std::move(*token));
  co_return co_await std::move(asked);
}

}  // namespace quorvan::quorvan_update
