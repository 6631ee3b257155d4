#include "quorvan_enrollment/enrollment/install_authorization.hpp"

#include <algorithm>

#include "base/hex.hpp"
#include "base/json/record.hpp"
#include "platform/security/crypto.hpp"
#include "platform/win32_error.hpp"
#include "quorvan_migration/operations/pipe_frame.hpp"
#include "quorvan_migration/operations/process_checks.hpp"

namespace quorvan::quorvan_enrollment {

namespace {

using Variant = MigrationError::Variant;
using Clock = std::chrono::steady_clock;

MigrationError authorization() { return MigrationError::plain(Variant::Authorization); }
MigrationError pending() { return MigrationError::plain(Variant::PendingOperation); }

void wipe(std::string& text) {
  platform::secure_wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  text.clear();
}

void wipe(std::vector<std::uint8_t>& bytes) {
  platform::secure_wipe(bytes);
  bytes.clear();
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; });
}

bool printable(std::string_view text) {
  if (text.empty() || text.size() > 8192) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

bool account_text(std::string_view account) {
  if (account.size() != 37 || !account.starts_with("acct_")) return false;
  return std::all_of(account.begin() + 5, account.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A read that ends at the deadline is PendingOperation; every other failure is Authorization.
MigrationError read_failure(std::uint32_t code) {
  return code == platform::win32::kSemTimeout ? pending() : authorization();
}

}  // namespace

InstallAuthorization::InstallAuthorization(InstallAuthorization&& other) noexcept
    : text_(std::move(other.text_)), private_key_(other.private_key_) {
  wipe(other.text_);
  platform::secure_wipe(other.private_key_);
}

InstallAuthorization::~InstallAuthorization() {
  wipe(text_);
  platform::secure_wipe(private_key_);
}

void write_installation_challenge(const migration::InstallationChallenge& challenge,
                                  std::vector<std::uint8_t>& out) {
  const std::string text = migration::write_record(challenge);
  out.reserve(out.size() + std::max<std::size_t>(128, text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

base::Result<InstallAuthorization, MigrationError> check_wire_credentials(std::string text) {
  auto refuse = [&text]() -> base::Result<InstallAuthorization, MigrationError> {
    wipe(text);
    return base::fail(authorization());
  };
  auto wire = migration::parse_credential_wire_reply(text);
  if (!wire.ok()) return refuse();
  const auto& w = wire.value();
  if (w.schema != 1 || !account_text(w.account.text)) return refuse();
  if (!printable(w.bearer.text) || !printable(w.connect_assertion.text)) return refuse();
  if (w.installation_private_key.text.size() != 44) return refuse();
  auto decoded = base::base64_decode(w.installation_private_key.text);
  if (!decoded.ok()) return refuse();
  std::vector<std::uint8_t> scratch = std::move(decoded.value());
  if (scratch.size() != 32) {
    wipe(scratch);
    return refuse();
  }
  std::array<std::uint8_t, 32> key{};
  std::copy(scratch.begin(), scratch.end(), key.begin());
  wipe(scratch);
  std::string again = base::base64_encode(key);
  const bool canonical = again == w.installation_private_key.text;
  wipe(again);
  if (!canonical || all_zero(key)) {
    platform::secure_wipe(key);
    return refuse();
  }
  auto public_key = platform::x25519_public_key(key);
  if (!public_key.ok() ||
      base::base64_encode(public_key.value()) != w.installation_public_key.text) {
    platform::secure_wipe(key);
    return refuse();
  }
  InstallAuthorization checked(std::move(text), key);
  platform::secure_wipe(key);
  return checked;
}

base::Result<InstallAuthorization, MigrationError> check_bound_authorization(
    std::vector<std::uint8_t>& body, const migration::InstallationChallenge& challenge) {
  auto refuse = [&body]() -> base::Result<InstallAuthorization, MigrationError> {
    wipe(body);
    return base::fail(authorization());
  };
  if (body.empty() || body.size() > kAuthorizationAnswerLimit) return refuse();
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto bound = migration::parse_record_json<migration::Bound>(text);
  if (!bound.ok()) return refuse();
  const auto& echo = bound.value().challenge;
  if (!(echo == challenge) || echo.schema != 1 || all_zero(echo.installation) ||
      all_zero(echo.transaction) || all_zero(echo.candidate) || all_zero(echo.boot) ||
      all_zero(echo.nonce)) {
    return refuse();
  }
  std::string rewritten;
  rewritten.reserve(128);
  rewritten = base::json::write_json(bound.value().authorization);
  wipe(body);
  return check_wire_credentials(std::move(rewritten));
}

base::Result<InstallAuthorization, MigrationError> receive_install_authorization(
    platform::NamedPipeServer& pipe, const platform::ProcessHandle& client,
    const platform::Sid& expected_user, const migration::InstallationChallenge& challenge,
    platform::Deadline deadline) {
  std::array<std::uint8_t, 4> header{};
  if (auto read = pipe.read_exact(header, deadline); !read.ok()) {
    return base::fail(read_failure(read.error()));
  }
  const std::uint32_t length = static_cast<std::uint32_t>(header[0]) |
                               (static_cast<std::uint32_t>(header[1]) << 8) |
                               (static_cast<std::uint32_t>(header[2]) << 16) |
                               (static_cast<std::uint32_t>(header[3]) << 24);
  if (length == 0 || length > kAuthorizationAnswerLimit) return base::fail(authorization());
  std::vector<std::uint8_t> body(length);
  auto fail_wiped = [&body](MigrationError error) -> base::Result<InstallAuthorization, MigrationError> {
    wipe(body);
    return base::fail(std::move(error));
  };
  if (auto read = pipe.read_exact(body, deadline); !read.ok()) {
    return fail_wiped(read_failure(read.error()));
  }
  // The client must have closed its end after its one frame.
  std::array<std::uint8_t, 1> more{};
  auto extra = pipe.read_some(more, deadline);
  if (extra.ok()) return fail_wiped(authorization());
  if (extra.error() != platform::win32::kBrokenPipe) return fail_wiped(read_failure(extra.error()));
  if (!client.running()) return fail_wiped(pending());
  auto user = migration::process_user_sid(client);
  if (!user.ok()) return fail_wiped(user.error());
  if (user.value() != expected_user) return fail_wiped(authorization());
  return check_bound_authorization(body, challenge);
}

base::Result<InstallAuthorization, MigrationError> serve_install_authorization(
    platform::NamedPipeServer& pipe, std::chrono::milliseconds connect_within,
    const platform::Sid& expected_user, const migration::InstallationChallenge& challenge) {
  if (auto connected = pipe.connect(Clock::now() + connect_within);
      !connected.ok() && connected.error() != platform::win32::kPipeConnected) {
    if (connected.error() == platform::win32::kSemTimeout) return base::fail(pending());
    return base::fail(authorization());
  }
  auto pid = pipe.client_process_id();
  if (!pid.ok()) return base::fail(authorization());
  if (pid.value() == 0) return base::fail(MigrationError::Untrusted);
  auto client = platform::ProcessHandle::open(pid.value());
  if (!client.ok()) return base::fail(MigrationError::Untrusted);
  auto user = migration::process_user_sid(client.value());
  if (!user.ok()) return base::fail(user.error());
  if (user.value() != expected_user) return base::fail(authorization());
  std::vector<std::uint8_t> text;
  write_installation_challenge(challenge, text);
  if (auto sent = migration::send_pipe_frame_within_timeout(pipe, text); !sent.ok()) {
    return base::fail(sent.error());
  }
  return receive_install_authorization(pipe, client.value(), expected_user, challenge,
                                       Clock::now() + kAuthorizationAnswerTimeout);
}

base::Result<platform::NamedPipeServer, MigrationError> create_install_authorization_pipe(
    const platform::Sid& setup_user) {
  if (!platform::is_valid_sid(setup_user)) return base::fail(MigrationError::Untrusted);
  const std::string sddl = "O:SYG:SYD:P(A;;GA;;;SY)(A;;0x12019b;;;" +
                           platform::sid_to_string(setup_user) + ")";
  auto access = platform::object_security_from_sddl(sddl, 1);
  if (!access.ok()) return base::fail(MigrationError::Evidence);
  platform::PipeInstanceOptions options;
  options.first_instance = true;
  options.max_instances = 255;
  options.access = std::move(access).value();
  auto pipe = platform::NamedPipeServer::create(kInstallAuthorizationPipe, options);
  if (!pipe.ok()) return base::fail(MigrationError::Untrusted);
  return std::move(pipe).value();
}

bool& install_authorization_refused() {
  thread_local bool refused = false;
  return refused;
}

}  // namespace quorvan::quorvan_enrollment
