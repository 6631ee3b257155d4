#pragma once

// The install authorization exchange, server side: the service that carries an install on after
// a restart challenges the client run by the user who ran setup and receives, in one frame, the
// installation's credential record echoing the challenge. Every buffer that held received bytes
// or the decoded private key is overwritten with zeros before it is released, on every path.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "platform/processes/process_identity.hpp"
#include "quorvan_migration/records/install_records.hpp"
#include "quorvan_migration/migration_error.hpp"

namespace quorvan::quorvan_enrollment {

using migration::MigrationError;

inline constexpr std::size_t kAuthorizationAnswerLimit = 32768;
inline constexpr std::chrono::seconds kAuthorizationAnswerTimeout{10};

// The checked credential record, re-written compact in its fixed key order, and the decoded
// installation private key. Both are wiped when dropped.
class InstallAuthorization {
 public:
  InstallAuthorization(std::string text, const std::array<std::uint8_t, 32>& key)
      : text_(std::move(text)), private_key_(key) {}
  InstallAuthorization(InstallAuthorization&& other) noexcept;
  InstallAuthorization& operator=(InstallAuthorization&&) = delete;
  InstallAuthorization(const InstallAuthorization&) = delete;
  ~InstallAuthorization();

  const std::string& text() const { return text_; }
  const std::array<std::uint8_t, 32>& private_key() const { return private_key_; }

 private:
  std::string text_;
  std::array<std::uint8_t, 32> private_key_{};
};

void write_installation_challenge(const migration::InstallationChallenge& challenge,
                                  std::vector<std::uint8_t>& out);

// The re-written credential record's fields; any refusal is Authorization. Takes the text over
// (wiped on failure).
base::Result<InstallAuthorization, MigrationError> check_wire_credentials(std::string text);

// The answer body as one `Bound` echoing `challenge`, its credential record re-written and
// checked; the body is wiped. Any refusal is Authorization.
base::Result<InstallAuthorization, MigrationError> check_bound_authorization(
    std::vector<std::uint8_t>& body, const migration::InstallationChallenge& challenge);

// The one answer frame of the client, which must then have closed its end, read by `deadline`
// (PendingOperation when it passes); then the client still running as `expected_user`.
base::Result<InstallAuthorization, MigrationError> receive_install_authorization(
    platform::NamedPipeServer& pipe, const platform::ProcessHandle& client,
    const platform::Sid& expected_user, const migration::InstallationChallenge& challenge,
    platform::Deadline deadline);

// The whole exchange on a server instance: a client within `connect_within`, run by
// `expected_user`, sent the challenge and answering within 10 seconds of it.
base::Result<InstallAuthorization, MigrationError> serve_install_authorization(
    platform::NamedPipeServer& pipe, std::chrono::milliseconds connect_within,
    const platform::Sid& expected_user, const migration::InstallationChallenge& challenge);

inline constexpr std::string_view kInstallAuthorizationPipe =
    "\\\\.\\pipe\\Quorvan.Gen2.InstallAuthorization.v1";
inline constexpr std::chrono::seconds kInstallAuthorizationConnectWait{120};

// The pipe's first and only instance: LocalSystem may do anything, the setup user may read and
// write (not make another instance), nobody else may open it. Untrusted when the user's SID is
// not valid or another holder has the name already.
base::Result<platform::NamedPipeServer, MigrationError> create_install_authorization_pipe(
    const platform::Sid& setup_user);

// Set on this thread when the setup user's client did not hand over an acceptable credential;
// the Install Resume service takes it into its stop code.
bool& install_authorization_refused();

}  // namespace quorvan::quorvan_enrollment
