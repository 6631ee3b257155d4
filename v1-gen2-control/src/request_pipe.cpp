#include "v1_gen2_control/request_pipe.hpp"

#include "platform/ipc/async_named_pipe.hpp"
#include "v1_gen2_control/request_pipe_io.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "api_types/pipe/pipe_frame.hpp"
#include "base/little_endian.hpp"
#include "platform/processes/process_identity.hpp"

namespace quorvan::v1_gen2_control {
namespace {

using base::load_le;
using base::store_le;

namespace identity = platform::identity_error;

IoError plain(std::string text) {
  return {IoErrorKind::other, std::move(text), {}};
}

IoError pipe_io_error(std::uint32_t code) {
  if (code == platform::pipe_error::kSemTimeout) {
    return {IoErrorKind::timed_out, "request pipe deadline", code};
  }
  return IoError::windows(code);
}

}  // namespace

platform::Sid route_service_sid() { return platform::service_sid(kRouteServiceName); }

std::string route_service_sid_text() {
  return platform::sid_to_string(route_service_sid());
}

std::string gen2_pipe_sddl() {
  return "D:P(A;;GA;;;SY)(A;;GRGW;;;" + route_service_sid_text() + ")(A;;0x0012019b;;;AU)";
}

base::Result<platform::NamedPipeServer, IoError> create_gen2_pipe_instance(bool first) {
  // The access list is the same for every instance: converted once, and the options holding it
  // made once, not copied for each instance (the listener makes one for every client).
  static const auto descriptor = platform::object_security_from_sddl(gen2_pipe_sddl(), 1);
  if (!descriptor) return base::fail(plain("pipe security descriptor"));
  static const auto options_of = [](bool first_instance) {
    platform::PipeInstanceOptions options;
    options.first_instance = first_instance;
    options.max_instances = platform::kPipeUnlimitedInstances;
    options.access = descriptor.value();
    return options;
  };
  static const platform::PipeInstanceOptions first_options = options_of(true);
  static const platform::PipeInstanceOptions further_options = options_of(false);
  auto pipe =
      platform::NamedPipeServer::create(kGen2PipeName, first ? first_options : further_options);
  if (!pipe) return base::fail(IoError::windows(pipe.error()));
  return std::move(pipe).value();
}

std::vector<std::uint8_t> build_match_descriptor(std::span<const std::uint8_t> sid) {
  std::vector<std::uint8_t> out(36 + sid.size(), 0);
  out[0] = 1;                                       // revision
  store_le<std::uint16_t>(out.data() + 2, 0x8004);  // self-relative, DACL present
  store_le<std::uint32_t>(out.data() + 16, 20);     // DACL offset
  out[20] = 2;                                      // ACL revision
  store_le<std::uint16_t>(out.data() + 22,
                          static_cast<std::uint16_t>(16 + sid.size()));  // ACL size
  store_le<std::uint16_t>(out.data() + 24, 1);                           // ACE count
  out[28] = 0;                                                           // access allowed
  out[29] = 0;
  store_le<std::uint16_t>(out.data() + 30, static_cast<std::uint16_t>(8 + sid.size()));  // ACE size
  store_le<std::uint32_t>(out.data() + 32, 1);  // access mask
  std::memcpy(out.data() + 36, sid.data(), sid.size());
  return out;
}

std::vector<std::uint8_t> service_match_descriptor() {
  return build_match_descriptor(route_service_sid());
}

bool is_individual_account_sid(std::span<const std::uint8_t> sid) {
  static constexpr std::uint8_t kNtAuthority[6] = {0, 0, 0, 0, 0, 5};
  if (sid.size() != 28 || sid[0] != 1 || sid[1] != 5) return false;
  if (std::memcmp(sid.data() + 2, kNtAuthority, 6) != 0) return false;
  return load_le<std::uint32_t>(sid.data() + 8) == 21 &&
         load_le<std::uint32_t>(sid.data() + 12) != 0 &&
         load_le<std::uint32_t>(sid.data() + 16) != 0 &&
         load_le<std::uint32_t>(sid.data() + 20) != 0 &&
         load_le<std::uint32_t>(sid.data() + 24) >= 1000;
}

base::Result<std::vector<std::uint8_t>, IoError> read_token_information(
    const platform::AccessToken& token, platform::TokenInformationClass info) {
  std::uint32_t needed = 0;
  (void)token.get_information(info, {}, needed);
  if (needed < 4 || needed > 65536) return base::fail(plain("token information length"));
  std::vector<std::uint8_t> buffer(needed, 0);
  std::uint32_t returned = 0;
  if (token.get_information(info, buffer, returned) != 0) {
    return base::fail(plain("cannot read pipe principal token"));
  }
  if (returned > buffer.size()) return base::fail(plain("token information overflow"));
  buffer.resize(returned);
  return buffer;
}

base::Result<std::vector<std::uint8_t>, IoError> token_user_sid(
    std::span<const std::uint8_t> token_user) {
  if (token_user.size() < 16) return base::fail(plain("short token user"));
  const auto base_address = reinterpret_cast<std::uintptr_t>(token_user.data());
  const std::uint64_t pointer = load_le<std::uint64_t>(token_user.data());
  if (pointer == 0 || pointer < base_address || pointer - base_address > token_user.size() - 8) {
    return base::fail(plain("token SID header range"));
  }
  auto sid = token_user.subspan(static_cast<std::size_t>(pointer - base_address));
  if (8u + 4u * sid[1] > sid.size() || !platform::is_valid_sid(sid)) {
    return base::fail(plain("invalid token SID"));
  }
  std::uint32_t length = platform::sid_length(sid);
  if (length > sid.size()) return base::fail(plain("token SID range"));
  return std::vector<std::uint8_t>(sid.begin(), sid.begin() + length);
}

base::Result<LocalPrincipal, IoError> principal_from_token(const platform::AccessToken& token) {
  auto user = read_token_information(token, platform::TokenInformationClass::user);
  if (!user) return base::fail(std::move(user).error());
  auto sid = token_user_sid(*user);
  if (!sid) return base::fail(std::move(sid).error());
  if (!is_individual_account_sid(*sid)) {
    return base::fail(plain("unsupported individual account SID"));
  }
  LocalPrincipal principal;
  principal.sid = std::move(sid).value();
  principal.match_descriptor = build_match_descriptor(principal.sid);

  auto statistics = read_token_information(token, platform::TokenInformationClass::statistics);
  if (!statistics) return base::fail(std::move(statistics).error());
  if (statistics->size() < 56) return base::fail(plain("short token statistics"));
  principal.logon_id = load_le<std::uint64_t>(statistics->data() + 8);
  if (principal.logon_id == 0) return base::fail(plain("missing logon authentication ID"));

  std::uint8_t session[4] = {};
  std::uint32_t returned = 0;
  if (token.get_information(platform::TokenInformationClass::session_id, session, returned) == 0 &&
      returned == 4) {
    principal.session_id = load_le<std::uint32_t>(session);
  }
  return principal;
}

base::Result<LocalPrincipal, IoError> read_pipe_principal(const platform::NamedPipeServer& pipe) {
  platform::TokenHandle probe;
  std::uint32_t probed = platform::open_thread_token(probe);
  if (probed == 0) return base::fail(plain("unexpected preexisting service impersonation"));
  if (probed != identity::kNoToken) {
    return base::fail(plain("cannot establish service thread identity"));
  }
  if (platform::impersonate_named_pipe_client(pipe) != 0) {
    return base::fail(plain("pipe impersonation failed"));
  }
  platform::TokenHandle token;
  const bool retained = platform::open_thread_token(token) == 0;
  // Nothing runs on under the caller's identity: a thread that cannot revert ends the process.
  if (!platform::revert_to_self()) std::abort();
  if (!retained) return base::fail(plain("cannot retain pipe token"));
  auto principal = principal_from_token(*token);
  token.reset();
  return principal;
}

boost::asio::awaitable<base::Result<std::vector<std::uint8_t>, IoError>> read_request_frame(
    platform::NamedPipeServer& pipe, platform::Deadline deadline) {
  // The length and, for the usual small request, the whole body come in one read: a client
  // writes its frame at once. What a first read takes is bounded by this buffer, so the length
  // is still checked before the body's buffer is made.
  std::array<std::uint8_t, kFirstRequestRead> first;
  std::size_t have = 0;
  constexpr std::size_t kHeader = api_types::kPipeFrameHeaderBytes;
  while (have < kHeader) {
    auto read = co_await platform::async_read_some(pipe, std::span(first).subspan(have), deadline);
    if (!read) co_return base::fail(pipe_io_error(read.error()));
    have += read.value();
  }
  const auto named =
      api_types::pipe_frame_body_length(std::span(first).first<kHeader>(), kMostRequestFrameBytes);
  if (!named) co_return base::fail(plain("local credential request bound"));
  const std::uint32_t length = *named;
  // One connection carries one request: bytes after its frame are never read.
  const std::size_t early = std::min<std::size_t>(have - kHeader, length);
  std::vector<std::uint8_t> body(first.begin() + kHeader, first.begin() + kHeader + early);
  // The body's buffer grows with the bytes that have come, at most doubling, never straight to
  // the length the caller claims: a client that names a megabyte and sends nothing holds no
  // megabyte of the service's memory.
  while (body.size() < length) {
    const std::size_t at = body.size();
    body.resize(std::min<std::size_t>(length, std::max(2 * at, kFirstRequestRead)));
    if (auto read =
            co_await platform::async_read_exact(pipe, std::span(body).subspan(at), deadline);
        !read) {
      co_return base::fail(pipe_io_error(read.error()));
    }
  }
  co_return body;
}

boost::asio::awaitable<base::Result<LocalRequestFrame, IoError>> read_local_request_frame(
    platform::NamedPipeServer& pipe, platform::Deadline deadline) {
  auto body = co_await read_request_frame(pipe, deadline);
  if (!body) co_return base::fail(std::move(body).error());
  // No suspension between the impersonation and its revert: the caller's identity never
  // follows this coroutine onto another thread.
  auto principal = read_pipe_principal(pipe);
  if (!principal) co_return base::fail(std::move(principal).error());
  co_return LocalRequestFrame{std::move(principal).value(), std::move(body).value()};
}

boost::asio::awaitable<base::Result<void, IoError>> write_local_reply_frame(
    platform::NamedPipeServer& pipe, std::span<const std::uint8_t> body,
    platform::Deadline deadline) {
  if (body.size() > kMostReplyFrameBytes) {
    co_return base::fail(IoError{IoErrorKind::invalid_input, "local reply bound", {}});
  }
  const auto frame = api_types::pipe_frame(body);
  if (auto written = co_await platform::async_write_all(pipe, frame, deadline); !written) {
    co_return base::fail(pipe_io_error(written.error()));
  }
  co_return base::Result<void, IoError>{};
}

}  // namespace quorvan::v1_gen2_control
