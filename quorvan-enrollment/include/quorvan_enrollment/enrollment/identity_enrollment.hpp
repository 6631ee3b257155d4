#pragma once

// The identity enrollment: obtains the installation's TLS client identity from the backend, or
// renews the installed one, and installs it in the credential files. The request is staged on
// disk before anything is sent, every reply is checked against what was sent, and the identity
// is committed only when all checks pass, so a run stopped anywhere can simply be run again.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "api_types/configuration_authority.hpp"
#include "platform/security/crypto.hpp"
#include "quorvan_enrollment/enrollment/enrollment_backend.hpp"
#include "quorvan_enrollment/installer/install_store_view.hpp"
#include "quorvan_enrollment/enrollment/renewal_plan.hpp"
#include "quorvan_migration/records/install_records.hpp"

namespace quorvan::quorvan_enrollment {

// The journal phase in which the install is committed.
inline constexpr std::uint8_t kCommittedPhase = 8;
// The whole backend exchange fits in this budget, from the registered-device request on.
inline constexpr std::chrono::seconds kEnrollmentBudget{5};

struct EnrollmentInputs {
  InstallStoreView store;
  api_types::Authority authority;
  std::string service_ca_certificate;  // PEM of the CA that issues identities
  std::string account;
  std::string installation_public_key;  // padded standard base64 of the X25519 public key
  platform::X25519Key installation_private_key{};
  std::string bearer;
  // The account's credential generation. A signed-in client's credential record carries none:
  // left absent, it is the backend's authority status for `bearer`, which must name `account`
  // on this installation key's device; read after the registered device, within the budget.
  std::optional<std::uint64_t> generation;
  bool renewal = false;
  EnrollmentApi api;

  EnrollmentInputs() = default;
  EnrollmentInputs(const EnrollmentInputs&) = default;
  EnrollmentInputs& operator=(const EnrollmentInputs&) = default;
  ~EnrollmentInputs();
};

// Two issued records differ in any member.
bool enrollment_record_differs(const Issued& a, const Issued& b);

// The flow, on the caller's runtime; the renewal plan of the identity now installed.
boost::asio::awaitable<Outcome<RenewalPlan>> enroll_installation_identity(
    const EnrollmentInputs& inputs);

// Runs the flow to its end, blocking the calling thread, on a multi-thread runtime of its own
// (Persistence when it cannot be built), which is dropped when the flow has ended.
Outcome<RenewalPlan> run_installation_enrollment(const EnrollmentInputs& inputs);

// What the entry is given besides the store: the signed-in account's credential and the
// installation key. The trust inputs come from the installed release.
struct CredentialsEntryInputs {
  InstallStoreView store;
  std::string account;
  std::string installation_public_key;
  platform::X25519Key installation_private_key{};
  std::string bearer;
  std::optional<std::uint64_t> generation;  // as the flow's: absent, the backend's
  EnrollmentApi api;
  ~CredentialsEntryInputs();
};

struct InstalledServiceTrust {
  api_types::Authority authority;
  std::string service_ca_certificate;
};
using InstalledTrustSource = std::function<Outcome<InstalledServiceTrust>()>;

// Checks the store is committed and not retiring its identity, takes the trust inputs, and runs
// the flow as a first enrollment or a renewal depending on whether an identity is installed.
// Without a `trust` source the inputs are the installed release's, verified under this thread's
// trusted install-record digest and held open for the whole run.
Outcome<RenewalPlan> run_credentials_entry(const CredentialsEntryInputs& inputs,
                                           const InstalledTrustSource& trust = {});

// A signed-in client's credential record (its account, installation key pair and bearer, the
// private key as decoded when the record was accepted) through the credentials entry, the
// account's generation being the backend's.
Outcome<RenewalPlan> run_credential_enrollment(const InstallStoreView& store,
                                               const migration::Wire& record,
                                               const platform::X25519Key& private_key,
                                               const EnrollmentApi& api = {},
                                               const InstalledTrustSource& trust = {});

}  // namespace quorvan::quorvan_enrollment
