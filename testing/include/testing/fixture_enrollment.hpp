#pragma once

// The backend's side of the device enrollment, as routes on a fixture backend: the account's
// authority status (its account, device and generation), the registered device, the
// installation it holds, and begin / finish / status. It checks both proofs the way
// the backend must, issues identities from a test CA, and answers a repeated finish for the same
// request with the identity it already issued, as the backend remembers what it issued.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_types/authority_status.hpp"
#include "api_types/install_bindings.hpp"
#include "platform/crypto.hpp"
#include "testing/fixture_backend.hpp"
#include "testing/test_ca.hpp"

namespace quorvan::testing {

// The PEM public key of a certificate signing request.
std::string request_public_key_pem(const std::string& csr_pem);

struct FixtureEnrollmentSettings {
  std::string bearer = "fixture-bearer";
  std::string account = "acct_0123456789abcdef0123456789abcdef";
  std::string registered_device = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  std::uint64_t generation = 1;
  // The installation key the backend knows for the device.
  platform::X25519Key installation_public_key{};
  // Where the backend learns that key when it is not known beforehand (the device it last
  // registered); until it answers a key, the device's routes answer 404.
  std::function<std::optional<platform::X25519Key>()> installation_key_source;
  // Which bearers are the account's when it is not the one fixed `bearer` (a sign-in's tokens).
  std::function<bool(const std::string&)> bearer_accepted;
  // The installation the backend holds for the device, if any.
  std::optional<std::array<std::uint8_t, 16>> held_installation;
  long long lifetime_seconds = 86'400;
  // The process form issues from this kept CA (certificate and key PEM) when given.
  std::string service_ca_pem;
  std::string service_ca_key_pem;
  // Alterations of the replies, for tests of the client's checks.
  std::function<void(api_types::Issued&)> alter_status;
  std::function<void(api_types::CurrentAuthority&)> alter_authority;
  // A slow backend: each operation named here answers only after its delay.
  std::map<std::string, std::chrono::milliseconds> reply_delays;
};

class FixtureEnrollment {
 public:
  FixtureEnrollment(FixtureBackend& backend, const TestCertificateAuthority& service_ca,
                    FixtureEnrollmentSettings settings);
  ~FixtureEnrollment();
  FixtureEnrollment(const FixtureEnrollment&) = delete;
  FixtureEnrollment& operator=(const FixtureEnrollment&) = delete;

  // The operations served, in order: "registered-device", "authority-status", "installation",
  // "begin", ...
  std::vector<std::string> operations() const;
  // Identities issued; a repeated finish of one request issues none.
  std::size_t identities_issued() const;
  // The installation each begin asked to replace, in order.
  std::vector<std::optional<std::array<std::uint8_t, 16>>> replacements() const;
  // The next time `operation` is served, the backend does its part and then kills `client`
  // before it sees the answer, as a crash of the enrolling process at that step would.
  void stop_client_at(std::string operation, pid_t client);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The enrollment backend in a process of its own, so a test process stays free of threads and
// may fork the flow under test; it lives until this object goes.
class FixtureEnrollmentProcess {
 public:
  explicit FixtureEnrollmentProcess(FixtureEnrollmentSettings settings);
  ~FixtureEnrollmentProcess();
  FixtureEnrollmentProcess(const FixtureEnrollmentProcess&) = delete;
  FixtureEnrollmentProcess& operator=(const FixtureEnrollmentProcess&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& backend_ca_pem() const { return backend_ca_pem_; }
  const std::string& service_ca_pem() const { return service_ca_pem_; }
  // Identities issued so far, asked of the process.
  std::size_t identities_issued() const;
  // As FixtureEnrollment::stop_client_at, armed in the process before this returns.
  void stop_client_at(const std::string& operation, pid_t client) const;

 private:
  pid_t child_ = -1;
  int control_ = -1;
  std::uint16_t port_ = 0;
  std::string backend_ca_pem_;
  std::string service_ca_pem_;
};

}  // namespace quorvan::testing
