#pragma once

// The one-time precommit lease an installing program grants the route service before it takes
// over a fresh installation: the lease record, its byte-fixed encoding (the lease file holds it,
// the pipe carries it, the service answers with its SHA-256), and the names and service arguments
// that carry its nonce.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/ipc/named_pipe.hpp"
#include "platform/processes/process_identity.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/model/service_api.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/migration_error.hpp"
#include "quorvan_migration/records/store_records.hpp"

namespace quorvan::migration {

struct LeaseData {
  std::uint32_t schema = 1;
  Id16 installation{};
  Binding binding;
  Digest32 anchor{};
  Id16 nonce{};
  std::uint32_t parent_pid = 0;
  std::uint64_t parent_created = 0;  // 100-ns units since 1601
  friend bool operator==(const LeaseData&, const LeaseData&) = default;
};

// Compact JSON, keys in the record's order, byte arrays as decimal numbers; Evidence when the
// record cannot be encoded.
base::Result<std::string, MigrationError> encode_lease_data(const LeaseData& lease);
// The route service's reading of the lease file: an object of exactly these keys, Evidence for
// anything else.
base::Result<LeaseData, MigrationError> parse_lease_data(std::string_view text);

// A lease lives at most this long and carries at most this many sample exchanges.
inline constexpr std::chrono::seconds kLeaseLifetime{120};
inline constexpr std::uint32_t kMostLeaseSamples = 32;
inline constexpr std::chrono::seconds kPrecommitStepLimit{10};
inline constexpr std::size_t kLeaseDigestLimit = 32;
inline constexpr std::size_t kSampleReplyLimit = 4096;

// The precommit pipe's security: owner and group Administrators, SYSTEM and Administrators all
// rights, the route service read and write, nobody else.
std::string precommit_pipe_sddl();

// The open lease: the pipe's server end, the lease file held (removed when the lease is dropped,
// so it lives exactly as long as the lease), the encoded record, the deadline, the sample count
// and, once connected, the verified route service process.
class PrecommitLease {
 public:
  PrecommitLease(PrecommitLease&&) noexcept = default;
  PrecommitLease& operator=(PrecommitLease&&) noexcept = default;
  ~PrecommitLease();

  const LeaseData& record() const { return state_->record; }
  const std::string& encoded() const { return state_->encoded; }
  std::uint32_t lease_number() const { return state_->lease_number; }
  std::chrono::steady_clock::time_point deadline() const { return state_->deadline; }
  const std::string& file_name() const { return state_->file_name; }
  platform::NamedPipeServer& pipe() { return state_->pipe; }
  const std::optional<platform::ProcessHandle>& route_service() const {
    return state_->route_service;
  }

  struct State {
    platform::NamedPipeServer pipe;
    platform::ProtectedDirectory directory;
    std::string encoded;
    std::chrono::steady_clock::time_point deadline;
    platform::ProtectedFile file;
    std::string file_name;
    platform::FileIdentity file_identity;
    LeaseData record;
    std::uint32_t lease_number = 0;
    std::optional<platform::ProcessHandle> route_service;
    ~State();
  };

 private:
  friend base::Result<PrecommitLease, MigrationError> open_precommit_lease(
      ProtectedInstallStore& store);
  friend base::Result<void, MigrationError> check_precommit_reservation(
      PrecommitLease& lease, ProtectedInstallStore& store);
  friend base::Result<std::uint32_t, MigrationError> accept_route_service(
      PrecommitLease& lease, const platform::ServiceHandle& service,
      const std::filesystem::path& installed_image);
  friend base::Result<void, MigrationError> prove_precommit_lease(PrecommitLease& lease);
  friend base::Result<void, MigrationError> exchange_precommit_lease(
      PrecommitLease& lease, ProtectedInstallStore& store,
      const std::filesystem::path& installed_image);
  friend base::Result<std::vector<std::uint8_t>, MigrationError> exchange_precommit_sample(
      PrecommitLease& lease, ProtectedInstallStore& store);
  friend base::Result<std::vector<std::uint8_t>, MigrationError> finish_precommit_exchange(
      PrecommitLease& lease);
  friend class PrecommitLeaseAccess;  // tests move the deadline and the sample count
  explicit PrecommitLease(std::unique_ptr<State> state) : state_(std::move(state)) {}
  std::unique_ptr<State> state_;
};

// What must hold before a lease is opened: a usable store (Persistence) still on the install
// context's record, in a lease phase of a fresh install (Binding), the installed driver files as
// the context's release names them, then both runtime services registered exactly as installed
// and stopped (another state PendingOperation, a failed status query Evidence).
struct InstallContext;
base::Result<void, MigrationError> check_precommit_start(const InstallContext& context);
// A new lease of a fresh install in "verify_driver", "verify_pair" or "reconcile_policy".
base::Result<PrecommitLease, MigrationError> open_precommit_lease(ProtectedInstallStore& store);
// A new lease file (it must not exist), held exclusively so the route service can tell it is
// in use.
base::Result<platform::ProtectedFile, MigrationError> create_precommit_lease_file(
    const platform::ProtectedDirectory& directory, std::string_view name);
// The lease still binds the store as it is now; run before every use of the lease.
base::Result<void, MigrationError> check_precommit_reservation(PrecommitLease& lease,
                                                               ProtectedInstallStore& store);

// The exchange's steps, in order. Starts the route service with the lease's arguments (Native
// "StartServiceW.precommit" when it does not start).
base::Result<platform::ServiceHandle, MigrationError> start_precommit_service(
    const PrecommitLease& lease);
// Accepts the one connection within 10 seconds and proves the client is the started service's
// process, the route service by its token, running from `installed_image`; records it in the
// lease and returns its id.
base::Result<std::uint32_t, MigrationError> accept_route_service(
    PrecommitLease& lease, const platform::ServiceHandle& service,
    const std::filesystem::path& installed_image);
// Sends the encoded lease and requires its SHA-256 back (Binding otherwise; a reply announcing
// more than 32 bytes is Evidence).
base::Result<void, MigrationError> prove_precommit_lease(PrecommitLease& lease);

// The exchange with the route service's precommit run: starts the service with the lease's
// arguments, accepts its one connection, proves it is the route service process running from
// its installed image, sends the lease, requires its SHA-256 back and re-checks the lease.
// `installed_image` is the route service program under ProgramData.
base::Result<void, MigrationError> exchange_precommit_lease(
    PrecommitLease& lease, ProtectedInstallStore& store,
    const std::filesystem::path& installed_image);
// One numbered sample request and its reply frame (at most 4,096 bytes), with the re-checks
// before and after; the 33rd is PendingOperation before anything is sent.
base::Result<std::vector<std::uint8_t>, MigrationError> exchange_precommit_sample(
    PrecommitLease& lease, ProtectedInstallStore& store);
// Ends the sample exchanges: the end mark, then the service's final frame.
base::Result<std::vector<std::uint8_t>, MigrationError> finish_precommit_exchange(
    PrecommitLease& lease);
// The route service program as installed: ProgramData/Quorvan/Gen2/Boundary.
base::Result<std::filesystem::path, MigrationError> installed_route_service_image();

// The 16 nonce bytes as 32 lower-case hexadecimal digits.
std::string nonce_text(const Id16& nonce);
// "\\.\pipe\Quorvan.Gen2.Precommit." and the nonce text.
std::string precommit_pipe_name(const Id16& nonce);
// "public-precommit-", the nonce text and ".lease": the lease file in the store directory.
std::string precommit_lease_file_name(const Id16& nonce);
// "--public-precommit", the nonce text and the installing process id in decimal.
std::array<std::string, 3> precommit_service_arguments(const LeaseData& lease);
// The same arguments as the service start call takes them: UTF-16, each NUL-terminated
// (`c_str()`); the service manager puts the service name in front.
std::array<std::u16string, 3> wide_precommit_arguments(const std::array<std::string, 3>& arguments);

// The nonce a lease file's name carries, for exactly the names `precommit_lease_file_name` makes.
std::optional<Id16> precommit_lease_file_nonce(std::string_view name);
// Exactly 32 lower-case hexadecimal digits, the first two the first byte, not all zero; none for
// anything else.
std::optional<Id16> parse_hex128(std::string_view text);
// "public-precommit-", a token's 32 digits, ".lease".
bool is_precommit_lease_name(std::string_view name);
// This system has no delete-on-close, so a holder that ends without dropping its lease leaves
// the file. Removes the store's own lease files that are provably stale: named as a lease file,
// a plain file of the folder, not locked by a live lease, and holding the beginning of a lease
// of this installation (a complete one must carry the nonce of its name). An empty file and
// anything else stay. Returns how many were removed.
base::Result<std::size_t, MigrationError> remove_stale_precommit_lease_files(
    const platform::ProtectedDirectory& directory, const Id16& installation);

}  // namespace quorvan::migration
