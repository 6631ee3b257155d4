#include "client_core/service/installation_authorization.hpp"

#include <algorithm>

#include "api_types/pipe/pipe_frame.hpp"
#include "base/hex.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "base/try.hpp"
#include "client_core/service/service_states.hpp"
#include "platform/security/crypto.hpp"
#include "platform/model/service_api.hpp"
#include "route_rules/connect_assertion.hpp"

namespace quorvan::client_core {

namespace {

constexpr auto kOpenWindow = std::chrono::seconds(8);
constexpr auto kExchangeTimeout = std::chrono::seconds(9);

void wipe(std::string& text) {
  platform::secure_wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.capacity()});
  text.clear();
}
void wipe(std::vector<std::uint8_t>& bytes) {
  bytes.resize(bytes.capacity());
  platform::secure_wipe(bytes);
  bytes.clear();
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool challenge_identified(const migration::InstallationChallenge& c) {
  return c.schema == 1 && !all_zero(c.installation) && !all_zero(c.transaction) &&
         !all_zero(c.candidate) && !all_zero(c.boot) && !all_zero(c.nonce);
}

// "acct_" and 32 lowercase hexadecimal digits.
bool is_account_id(std::string_view text) {
  if (text.size() != 37 || text.substr(0, 5) != "acct_") return false;
  return std::all_of(text.begin() + 5, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

InstallationAuthorizationError failed(std::string text) {
  return {base::Error{std::move(text)}};
}
InstallationAuthorizationError failed(const AuthStep& step) { return failed(step.display()); }

}  // namespace

std::string InstallationAuthorizationError::display() const {
  if (const auto* error = std::get_if<base::Error>(&kind)) return error->message;
  return InstalledByAnotherAccount{}.display();
}

base::Result<std::vector<std::uint8_t>> build_installation_authorization(
    const migration::InstallationChallenge& challenge, const InstallationCredentials& credentials,
    const std::array<std::uint8_t, 32>& device_key) {
  if (!challenge_identified(challenge) || all_zero(device_key)) {
    return base::fail("installation enrollment binding refused");
  }
  if (credentials.bearer.empty() || credentials.bearer.size() > 8192 ||
      credentials.connect_assertion.size() > 2048) {
    return base::fail("installation credential bounds");
  }
  auto subject = route_rules::read_assertion_subject(credentials.connect_assertion);
  QUORVAN_TRY(subject);
  if (!is_account_id(*subject)) return base::fail("installation account shape");

  std::string private_text = base::base64_encode(device_key);
  auto public_key = platform::x25519_public_key(device_key);
  if (!public_key) {
    wipe(private_text);
    return base::fail("installation frame refused");
  }
  std::string public_text = base::base64_encode(*public_key);

  // Room for the record as written, escapes included, so no copy of the keys is left behind in
  // a buffer given up while it grows.
  std::string room;
  room.reserve(256 + 6 * (credentials.bearer.size() + credentials.connect_assertion.size()));
  base::json::Writer rest(std::move(room));
  rest.begin_object();
  rest.key("schema");
  rest.unsigned_integer(1);
  rest.key("account");
  rest.string(*subject);
  rest.key("installation_public_key");
  rest.string(public_text);
  rest.key("installation_private_key");
  rest.string(private_text);
  rest.key("bearer");
  rest.string(credentials.bearer);
  rest.key("connect_assertion");
  rest.string(credentials.connect_assertion);
  rest.end_object();
  std::string wire = rest.take();
  // The challenge echo in the install library's own compact form, then the credential record.
  const std::string echo = migration::write_record(challenge);
  std::string body;
  body.reserve(64 + echo.size() + wire.size());
  body += "{\"challenge\":";
  body += echo;
  body += ",\"authorization\":";
  body += wire;
  body += "}";
  wipe(wire);
  wipe(private_text);
  wipe(public_text);

  if (body.empty() || body.size() > kAuthorizationBodyLimit) {
    wipe(body);
    return base::fail("installation frame bound");
  }
  auto frame = api_types::pipe_frame(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  wipe(body);
  return frame;
}

base::Result<PipeServerProof, AuthStep> prove_install_resume_server(
    const platform::NamedPipeClient& pipe) {
  auto program_data = program_data_directory();
  if (!program_data) return base::fail(std::move(program_data).error());
  auto user = current_user_sid_string();
  if (!user) return base::fail(std::move(user).error());
  PipeServerExpectation expected;
  expected.image_command_line = "\"" + *program_data +
                                "\\Quorvan\\Gen2\\Boundary\\QuorvanRecovery.exe\"" +
                                " --install-resume-service";
  expected.pipe_sddl = "D:P(A;;GA;;;SY)(A;;0x12019b;;;" + *user + ")";
  expected.service_name = std::string(kInstallResumeServiceName);
  expected.sid_type = 0;
  expected.owner_rule = 0;
  return prove_pipe_server(pipe, expected);
}

base::Result<std::array<std::uint8_t, 32>> load_installation_device_key(
    const CredentialEntryReader& read_entry) {
  auto entry = read_entry(kDeviceKeyEntry);
  if (!entry) return base::fail("installation device key unavailable");
  std::string text = std::move(entry).value();
  if (text.size() != 44) {
    wipe(text);
    return base::fail("installation device key shape");
  }
  auto decoded = base::base64_decode(text);
  wipe(text);
  if (!decoded) return base::fail("installation device key refused");
  std::vector<std::uint8_t> bytes = std::move(decoded).value();
  if (bytes.size() != 32) {
    wipe(bytes);
    return base::fail("installation device key shape");
  }
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  wipe(bytes);
  return key;
}

base::Result<void, InstallationAuthorizationError> answer_installation_challenge(
    platform::NamedPipeClient& pipe, const InstallationCredentials& credentials,
    const CredentialEntryReader& read_entry, const InstallServerProver& prove) {
  auto proof = prove(pipe);
  if (!proof) return base::fail(failed(proof.error()));
  // The whole exchange after the first proof must end within its time-out.
  const auto deadline = std::chrono::steady_clock::now() + kExchangeTimeout;
  const auto io_failure = [](std::uint32_t code) {
    return failed(platform::IoError::windows(code).display());
  };

  api_types::PipeFrameHeader header{};
  if (auto read = pipe.read_exact(header, deadline); !read) {
    return base::fail(io_failure(read.error()));
  }
  const auto length = api_types::pipe_frame_body_length(header, kChallengeBodyLimit);
  if (!length) return base::fail(failed("installation challenge bound"));
  std::vector<std::uint8_t> body(*length, 0);
  if (auto read = pipe.read_exact(body, deadline); !read) {
    return base::fail(io_failure(read.error()));
  }
  auto challenge = base::json::read_json<migration::InstallationChallenge>(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!challenge) return base::fail(failed("installation challenge refused"));
  if (!challenge_identified(*challenge)) {
    return base::fail(failed("installation challenge identity"));
  }

  auto key = load_installation_device_key(read_entry);
  if (!key) return base::fail(failed(key.error().message));
  const auto answer = [&]() -> base::Result<void, InstallationAuthorizationError> {
    // The server again, and the instance proven first still the one running.
    auto again = prove(pipe);
    if (!again) return base::fail(failed(again.error()));
    if (!is_pipe_server_proof_current(*proof)) {
      return base::fail(failed("installation coordinator exited"));
    }
    auto frame = build_installation_authorization(*challenge, credentials, *key);
    if (!frame) return base::fail(failed(frame.error().message));
    auto written = pipe.write_all(*frame, deadline);
    wipe(*frame);
    if (!written) return base::fail(io_failure(written.error()));
    return {};
  }();
  platform::secure_wipe(*key);
  return answer;
}

base::Result<void, InstallationAuthorizationError> authorize_installation(
    const InstallationCredentials& credentials, const CredentialEntryReader& read_entry) {
  auto active = is_install_resume_active();
  if (!active) return base::fail(failed(active.error().display()));
  if (!*active) return {};
  const auto open_until = std::chrono::steady_clock::now() + kOpenWindow;
  auto opened = open_local_pipe_client(kInstallAuthorizationPipeName);
  if (!opened && opened.error().windows_error != platform::win32::kAccessDenied) {
    // Not served yet: the service is starting. Its running (or its going away) is awaited
    // within the open window, then the pipe is opened once more.
    namespace rights = platform::service_rights;
    auto manager = platform::ServiceApi::open_sc_manager(rights::kManagerConnect);
    if (!manager) return base::fail(failed(platform::IoError::windows(manager.error().code).display()));
    auto service = platform::ServiceApi::open_service(*manager, kInstallResumeServiceName,
                                                      rights::kQueryStatus);
    if (!service) {
      if (service.error().code == platform::win32::kServiceDoesNotExist) return {};
      return base::fail(failed(platform::IoError::windows(service.error().code).display()));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        open_until - std::chrono::steady_clock::now());
    auto running = platform::ServiceApi::wait_status(*service, platform::service::kRunning,
                                                     std::max(left, std::chrono::milliseconds(1)));
    if (!running && running.error().code == platform::win32::kServiceNotActive) return {};
    auto still = is_install_resume_active();
    if (!still) return base::fail(failed(still.error().display()));
    if (!*still) return {};
    if (!running) return base::fail(failed(opened.error().display()));
    opened = open_local_pipe_client(kInstallAuthorizationPipeName);
  }
  if (!opened) {
    if (opened.error().windows_error == platform::win32::kAccessDenied) {
      return base::fail(InstallationAuthorizationError{InstalledByAnotherAccount{}});
    }
    return base::fail(failed(opened.error().display()));
  }
  return answer_installation_challenge(*opened, credentials, read_entry,
                                       prove_install_resume_server);
}

}  // namespace quorvan::client_core
