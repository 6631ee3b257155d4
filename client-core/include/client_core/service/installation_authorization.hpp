#pragma once

// The client's answer to the Install Resume service's installation challenge: once the pipe's
// server is proven to be that service, the client reads the challenge, loads this PC's device key
// and writes one frame holding the signed-in account's credential record bound to the challenge.
// Every buffer that held the key or the answer is overwritten with zeros before it is released.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "client_core/settings/credentials.hpp"
#include "client_core/error_kinds.hpp"
#include "client_core/service/pipe_server_proof.hpp"
#include "quorvan_migration/records/install_records.hpp"

namespace quorvan::client_core {

inline constexpr std::string_view kInstallAuthorizationPipeName =
    "\\\\.\\pipe\\Quorvan.Gen2.InstallAuthorization.v1";
inline constexpr std::size_t kChallengeBodyLimit = 4096;
inline constexpr std::size_t kAuthorizationBodyLimit = 32768;

// What the credentials request is about to send, borrowed for the exchange.
struct InstallationCredentials {
  std::string_view connect_assertion;
  std::string_view bearer;
};

// The per-user credential store's read of one entry's text (`read_device_key_entry`).
using CredentialEntryReader = std::function<base::Result<std::string>(std::string_view entry)>;

// The frame (4-byte little-endian length, then the compact `Bound` body) for a checked
// challenge; the caller writes it and then wipes it.
base::Result<std::vector<std::uint8_t>> build_installation_authorization(
    const migration::InstallationChallenge& challenge, const InstallationCredentials& credentials,
    const std::array<std::uint8_t, 32>& device_key);

// The Install Resume expectation: the recovery tool's image under ProgramData's
// Quorvan\Gen2\Boundary with "--install-resume-service", owned by the system, open only to the
// system and this Windows user.
base::Result<PipeServerProof, AuthStep> prove_install_resume_server(
    const platform::NamedPipeClient& pipe);

// The 32-byte device key from the entry "quorvan-device": "installation device key
// unavailable", "installation device key shape" (not 44 characters, or not 32 bytes) or
// "installation device key refused" (not base64).
base::Result<std::array<std::uint8_t, 32>> load_installation_device_key(
    const CredentialEntryReader& read_entry);

// The failure of an exchange: its text, or the Windows user refused by the pipe.
struct InstallationAuthorizationError {
  std::variant<base::Error, InstalledByAnotherAccount> kind;
  std::string display() const;
};

// Runs before a credentials request is written: ok when the answer was written or when no
// Install Resume service runs; otherwise the error that ends the request.
base::Result<void, InstallationAuthorizationError> authorize_installation(
    const InstallationCredentials& credentials, const CredentialEntryReader& read_entry);

// The exchange on an opened install-authorization pipe, from its first proof on; `prove` proves
// the server (the Install Resume expectation in the product).
using InstallServerProver =
    std::function<base::Result<PipeServerProof, AuthStep>(const platform::NamedPipeClient&)>;
base::Result<void, InstallationAuthorizationError> answer_installation_challenge(
    platform::NamedPipeClient& pipe, const InstallationCredentials& credentials,
    const CredentialEntryReader& read_entry, const InstallServerProver& prove);

}  // namespace quorvan::client_core
