#include "quorvan_migration/operations/precommit_lease.hpp"
#include "quorvan_migration/operations/pipe_frame.hpp"
#include "quorvan_migration/operations/precommit_outcome.hpp"

#include "base/hex.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/model/service_api.hpp"
#include "platform/files/store_file_io.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/plan/guarded_steps.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/operations/process_checks.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "store_records_json.hpp"

namespace quorvan::base::json {

template <>
struct RecordTraits<migration::LeaseData> {
  using T = migration::LeaseData;
  static constexpr std::string_view name = "LeaseData";
  static constexpr RecordShape shape = RecordShape::variant_payload;
  static constexpr UnknownKeys unknown_keys = UnknownKeys::refuse;
  static constexpr auto fields = std::tuple{
      required("schema", &T::schema),
      required("installation", &T::installation),
      required("binding", &T::binding),
      required("anchor", &T::anchor),
      required("nonce", &T::nonce),
      required("parent_pid", &T::parent_pid),
      required("parent_created", &T::parent_created),
  };
};

}  // namespace quorvan::base::json

namespace quorvan::migration {

base::Result<std::string, MigrationError> encode_lease_data(const LeaseData& lease) {
  std::string text = base::json::write_json(lease);
  if (text.empty()) return base::fail(MigrationError::Evidence);
  return text;
}

base::Result<LeaseData, MigrationError> parse_lease_data(std::string_view text) {
  auto read = base::json::read_json<LeaseData>(text);
  if (!read.ok()) return base::fail(MigrationError::Evidence);
  return std::move(read).value();
}

std::string nonce_text(const Id16& nonce) {
  return base::hex_encode(nonce);
}

std::string precommit_pipe_name(const Id16& nonce) {
  return "\\\\.\\pipe\\Quorvan.Gen2.Precommit." + nonce_text(nonce);
}

std::string precommit_lease_file_name(const Id16& nonce) {
  return "public-precommit-" + nonce_text(nonce) + ".lease";
}

std::array<std::string, 3> precommit_service_arguments(const LeaseData& lease) {
  return {"--public-precommit", nonce_text(lease.nonce), std::to_string(lease.parent_pid)};
}

std::array<std::u16string, 3> wide_precommit_arguments(
    const std::array<std::string, 3>& arguments) {
  std::array<std::u16string, 3> wide;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // Digits, letters and hyphens only: every byte is one UTF-16 unit.
    wide[i].assign(arguments[i].begin(), arguments[i].end());
  }
  return wide;
}

namespace {

using Variant = MigrationError::Variant;
using Clock = std::chrono::steady_clock;
using Phase = JournalPhase;

constexpr std::uint64_t kLeaseFileReadLimit = 8 * 1024 * 1024;

MigrationError pending() {
  return MigrationError::plain(Variant::PendingOperation);
}

bool store_unusable(const ProtectedInstallStore& store) {
  const SlotPairState& slots = store.slots();
  return slots.poisoned || slots.ledger.poisoned || slots.ledger.pending;
}

bool lease_phase(Phase phase) {
  return phase == Phase::verify_driver || phase == Phase::verify_pair ||
         phase == Phase::reconcile_policy;
}

bool phase_after_verify_driver(Phase phase) {
  const auto value = static_cast<unsigned>(phase);
  return value >= static_cast<unsigned>(Phase::verify_driver) &&
         value <= static_cast<unsigned>(Phase::committed);
}

// The lease's frames travel as every frame of the install library's pipes do.
base::Result<void, MigrationError> send_frame(platform::NamedPipeServer& pipe,
                                              std::span<const std::uint8_t> body) {
  return send_pipe_frame_within_timeout(pipe, body);
}

base::Result<std::vector<std::uint8_t>, MigrationError> receive_frame(
    platform::NamedPipeServer& pipe, std::size_t limit) {
  return receive_pipe_frame_within_timeout(pipe, limit);
}

std::array<std::uint8_t, 4> number_bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// The route service's status as the exchange needs it: running or starting, with a process.
base::Result<std::uint32_t, MigrationError> route_service_process_id(
    const platform::ServiceHandle& service) {
  auto status = platform::ServiceApi::query_status(service);
  if (!status.ok()) return base::fail(pending());
  const auto state = status.value().status.current_state;
  if ((state != platform::service::kRunning && state != platform::service::kStartPending) ||
      status.value().process_id == 0) {
    return base::fail(pending());
  }
  return status.value().process_id;
}

}  // namespace

PrecommitLease::State::~State() {
  // Closing the lease removes its file; a file put in its place is left alone.
  (void)directory.remove_file(file_name, file_identity);
}

PrecommitLease::~PrecommitLease() = default;

namespace {

// False only when the process a lease names has provably ended: no process of that id, or one
// started at another time.
bool lease_holder_may_run(const LeaseData& lease) {
  auto process = platform::ProcessHandle::open(lease.parent_pid);
  if (!process.ok()) return process.error() != platform::win32::kInvalidParameter;
  auto created = live_process_creation_time(process.value());
  if (created.ok()) return created.value() == lease.parent_created;
  return created.error().variant() != Variant::PendingOperation;
}

}  // namespace

std::optional<Id16> precommit_lease_file_nonce(std::string_view name) {
  constexpr std::string_view kPrefix = "public-precommit-";
  constexpr std::string_view kSuffix = ".lease";
  if (name.size() != kPrefix.size() + 32 + kSuffix.size() ||
      name.substr(0, kPrefix.size()) != kPrefix ||
      name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return std::nullopt;
  }
  auto nonce = parse_hex128(name.substr(kPrefix.size(), 32));
  if (!nonce) return std::nullopt;
  if (precommit_lease_file_name(*nonce) != name) return std::nullopt;
  return nonce;
}

std::optional<Id16> parse_hex128(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  Id16 bytes{};
  bool any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;  // upper case included: the text is written in lower case
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] | (digit << (i % 2 == 0 ? 4 : 0)));
    any = any || digit != 0;
  }
  if (!any) return std::nullopt;
  return bytes;
}

bool is_precommit_lease_name(std::string_view name) {
  return precommit_lease_file_nonce(name).has_value();
}

base::Result<std::size_t, MigrationError> remove_stale_precommit_lease_files(
    const platform::ProtectedDirectory& directory, const Id16& installation) {
  if (auto ok = directory.revalidate(); !ok.ok()) return base::fail(ok.error());
  // The fixed beginning of every lease of this installation: a lease file is written only
  // after its holder locked it, so an unlocked file holding any of it was left by a holder that
  // is gone.
  LeaseData shape;
  shape.installation = installation;
  auto shaped = encode_lease_data(shape);
  if (!shaped.ok()) return base::fail(shaped.error());
  const std::string leading = shaped.value().substr(0, shaped.value().find(",\"binding\""));
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory.path(), ec)) {
    std::string name = entry.path().filename().string();
    if (precommit_lease_file_nonce(name)) names.push_back(std::move(name));
  }
  if (ec) return base::fail(MigrationError::Persistence);
  std::size_t removed = 0;
  for (const std::string& name : names) {
    auto file = directory.open_file(name, false);
    if (!file.ok()) continue;  // gone meanwhile, or not a plain file of ours
    if (!platform::lock_file(file.value(), true).ok()) continue;  // a live lease holds it
    auto size = file.value().checked_size();
    if (!size.ok() || size.value() > kLeaseFileReadLimit) continue;
    auto bytes = file.value().read_from_start(kLeaseFileReadLimit, size.value());
    if (!bytes.ok()) continue;
    const std::string text(bytes.value().begin(), bytes.value().end());
    if (text.empty()) continue;  // could be a holder between creating and locking it
    const bool own_beginning = text.compare(0, std::min(text.size(), leading.size()), leading, 0,
                                            std::min(text.size(), leading.size())) == 0;
    if (!own_beginning) continue;
    if (auto whole = parse_lease_data(text); whole.ok()) {
      if (whole.value().nonce != *precommit_lease_file_nonce(name)) continue;
      // A complete lease may still be held by its writer through a file put in its place:
      // stale only once the installing process it names is gone.
      if (lease_holder_may_run(whole.value())) continue;
    }
    if (directory.remove_file(name, file.value().identity()).ok()) ++removed;
  }
  return removed;
}

std::string precommit_pipe_sddl() {
  return "O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;" +
         platform::sid_to_string(platform::service_sid(kRouteServiceName)) + ")";
}

base::Result<platform::ProtectedFile, MigrationError> create_precommit_lease_file(
    const platform::ProtectedDirectory& directory, std::string_view name) {
  if (auto ok = directory.revalidate(); !ok.ok()) return base::fail(ok.error());
  auto file = directory.create_file(name);
  if (!file.ok()) return base::fail(file.error());
  if (auto locked = lock_store_file(file.value(), true); !locked.ok()) {
    (void)directory.remove_file(name, file.value().identity());
    return base::fail(locked.error());
  }
  return std::move(file.value());
}

base::Result<void, MigrationError> check_precommit_start(const InstallContext& context) {
  ProtectedInstallStore& store = *context.store;
  if (store_unusable(store)) return base::fail(MigrationError::Persistence);
  const Journal current = store.slots().ledger.tail;
  if (auto rechecked = recheck_store_binding(context, current.phase); !rechecked.ok()) {
    return rechecked;
  }
  if (current.origin != JournalOrigin::fresh || current.removal || !lease_phase(current.phase)) {
    return base::fail(MigrationError::Binding);
  }
  if (auto files = verify_installed_driver_files(context); !files.ok()) return files;
  for (std::uint32_t kind : {kRouteServiceKind, kRecoveryServiceKind}) {
    auto service = open_runtime_service_for_kind(context.service_manager, kind);
    if (!service.ok()) return base::fail(service.error());
    auto status = platform::ServiceApi::query_status(service.value());
    if (!status.ok()) return base::fail(MigrationError::Evidence);
    if (status.value().status.current_state != platform::service::kStopped) {
      return base::fail(pending());
    }
  }
  return {};
}

base::Result<PrecommitLease, MigrationError> open_precommit_lease(ProtectedInstallStore& store) {
  if (store_unusable(store)) return base::fail(MigrationError::Persistence);
  const Journal current = store.slots().ledger.tail;
  if (current.origin != JournalOrigin::fresh || current.removal || !lease_phase(current.phase)) {
    return base::fail(MigrationError::Binding);
  }
  auto drawn = generate_nonzero_identity();
  if (!drawn.ok()) return base::fail(drawn.error());
  const Id16 nonce = drawn.value();
  auto own = open_checked_process(platform::current_process_id());
  if (!own.ok()) return base::fail(own.error());
  if (auto elevated = require_elevated_live_process(own.value()); !elevated.ok()) {
    return base::fail(elevated.error());
  }
  LeaseData record;
  record.installation = store.installation();
  record.binding = binding_of(current);
  auto checkpoint = load_store_checkpoint(store);
  if (!checkpoint.ok()) return base::fail(checkpoint.error());
  record.anchor = checkpoint.value().anchor;
  auto created = live_process_creation_time(own.value());
  if (!created.ok()) return base::fail(created.error());
  record.nonce = nonce;
  record.parent_pid = own.value().pid();
  record.parent_created = created.value();
  auto encoded = encode_lease_data(record);
  if (!encoded.ok()) return base::fail(encoded.error());

  auto directory = open_protected_store_directory();
  if (!directory.ok()) return base::fail(directory.error());
  // Housekeeping only: a file that cannot be proved stale stays, and the new lease's name is
  // its own whatever is left.
  (void)remove_stale_precommit_lease_files(directory.value(), record.installation);
  const std::string name = precommit_lease_file_name(nonce);
  auto file = create_precommit_lease_file(directory.value(), name);
  if (!file.ok()) return base::fail(file.error());
  const platform::FileIdentity identity = file.value().identity();
  // Until the lease owns the file, a failure removes it here.
  auto abandon = [&](const MigrationError& error) -> base::Result<PrecommitLease, MigrationError> {
    (void)directory.value().remove_file(name, identity);
    return base::fail(error);
  };
  if (!rewrite_file_exact(file.value(), encoded.value()).ok()) {
    return abandon(MigrationError::Persistence);
  }
  if (auto size = file.value().checked_size(); !size.ok()) return abandon(size.error());

  auto security = platform::object_security_from_sddl(precommit_pipe_sddl(), 1);
  if (!security.ok()) return abandon(MigrationError::Persistence);
  platform::PipeInstanceOptions options;
  options.first_instance = true;
  options.max_instances = platform::kPipeUnlimitedInstances;
  options.access = std::move(security.value());
  auto pipe = platform::NamedPipeServer::create(precommit_pipe_name(nonce), options);
  if (!pipe.ok()) return abandon(MigrationError::Untrusted);

  auto state = std::unique_ptr<PrecommitLease::State>(
      new PrecommitLease::State{std::move(pipe.value()), std::move(directory.value()),
                                std::move(encoded.value()), Clock::now() + kLeaseLifetime,
                                std::move(file.value()), name, identity, record, 0, std::nullopt});
  return PrecommitLease(std::move(state));
}

base::Result<void, MigrationError> check_precommit_reservation(PrecommitLease& lease,
                                                               ProtectedInstallStore& store) {
  auto& state = *lease.state_;
  if (Clock::now() >= state.deadline) return base::fail(MigrationError::Binding);
  if (state.lease_number > kMostLeaseSamples) return base::fail(MigrationError::Binding);
  if (store.installation() != state.record.installation) {
    return base::fail(MigrationError::Binding);
  }
  auto checkpoint = load_store_checkpoint(store);
  if (!checkpoint.ok()) return base::fail(checkpoint.error());
  if (checkpoint.value().anchor != state.record.anchor) return base::fail(MigrationError::Binding);
  if (store_unusable(store)) return base::fail(MigrationError::Persistence);
  const Journal& current = store.slots().ledger.tail;
  const Binding& bound = state.record.binding;
  if (current.removal || current.transaction != bound.transaction || current.boot != bound.boot ||
      current.candidate != bound.candidate) {
    return base::fail(MigrationError::Binding);
  }
  if (!phase_after_verify_driver(current.phase)) return base::fail(MigrationError::Binding);
  if (auto ok = state.directory.revalidate(); !ok.ok()) return ok;
  if (auto size = state.file.checked_size(); !size.ok()) return base::fail(size.error());
  auto read = state.directory.read_file(state.file_name, kLeaseFileReadLimit);
  if (!read.ok()) return base::fail(read.error());
  if (read.value().file.identity() != state.file_identity) {
    return base::fail(MigrationError::Binding);
  }
  if (!std::equal(read.value().bytes.begin(), read.value().bytes.end(), state.encoded.begin(),
                  state.encoded.end())) {
    return base::fail(MigrationError::Binding);
  }
  if (state.route_service) {
    if (auto ok = verify_route_service_token(*state.route_service); !ok.ok()) return ok;
  }
  return {};
}

base::Result<std::filesystem::path, MigrationError> installed_route_service_image() {
  auto data = program_data_directory();
  if (!data.ok()) return base::fail(data.error());
  return data.value() / "Quorvan" / "Gen2" / "Boundary" / "QuorvanGen2RouteService.exe";
}

base::Result<platform::ServiceHandle, MigrationError> start_precommit_service(
    const PrecommitLease& lease) {
  using platform::ServiceApi;
  namespace rights = platform::service_rights;
  auto manager = ServiceApi::open_sc_manager(rights::kManagerConnect);
  if (!manager.ok()) {
    return base::fail(MigrationError::native("OpenSCManagerW.precommit", manager.error().code));
  }
  auto service = ServiceApi::open_service(manager.value(), kRouteServiceName,
                                          rights::kStart | rights::kQueryStatus);
  if (!service.ok()) {
    return base::fail(MigrationError::native("OpenServiceW.precommit", service.error().code));
  }
  const auto arguments = precommit_service_arguments(lease.record());
  if (auto started = ServiceApi::start(service.value(), {arguments.begin(), arguments.end()});
      !started.ok()) {
    return base::fail(MigrationError::native("StartServiceW.precommit", started.error().code));
  }
  return std::move(service.value());
}

base::Result<std::uint32_t, MigrationError> accept_route_service(
    PrecommitLease& lease, const platform::ServiceHandle& service,
    const std::filesystem::path& installed_image) {
  auto& state = *lease.state_;
  if (!state.pipe.connect(Clock::now() + kPrecommitStepLimit).ok()) return base::fail(pending());
  auto client = state.pipe.client_process_id();
  if (!client.ok()) return base::fail(MigrationError::Untrusted);
  auto service_pid = route_service_process_id(service);
  if (!service_pid.ok()) return base::fail(service_pid.error());
  if (service_pid.value() != client.value()) return base::fail(MigrationError::Untrusted);
  auto process = open_checked_process(client.value());
  if (!process.ok()) return base::fail(process.error());
  if (auto ok = verify_route_service_token(process.value()); !ok.ok())
    return base::fail(ok.error());
  if (auto ok = verify_process_image_path(process.value(), installed_image); !ok.ok()) {
    return base::fail(ok.error());
  }
  state.route_service.emplace(std::move(process.value()));
  return client.value();
}

base::Result<void, MigrationError> prove_precommit_lease(PrecommitLease& lease) {
  auto& state = *lease.state_;
  const std::span<const std::uint8_t> bytes(
      reinterpret_cast<const std::uint8_t*>(state.encoded.data()), state.encoded.size());
  if (auto sent = send_frame(state.pipe, bytes); !sent.ok()) return sent;
  auto reply = receive_frame(state.pipe, kLeaseDigestLimit);
  if (!reply.ok()) return base::fail(reply.error());
  const auto digest = platform::sha256(bytes);
  if (reply.value().size() != digest.size() ||
      !std::equal(digest.begin(), digest.end(), reply.value().begin())) {
    return base::fail(MigrationError::Binding);
  }
  return {};
}

base::Result<void, MigrationError> exchange_precommit_lease(
    PrecommitLease& lease, ProtectedInstallStore& store,
    const std::filesystem::path& installed_image) {
  auto service = start_precommit_service(lease);
  if (!service.ok()) return base::fail(service.error());
  auto client = accept_route_service(lease, service.value(), installed_image);
  if (!client.ok()) return base::fail(client.error());
  if (auto proved = prove_precommit_lease(lease); !proved.ok()) return proved;
  auto again = route_service_process_id(service.value());
  if (!again.ok()) return base::fail(again.error());
  if (again.value() != client.value()) return base::fail(MigrationError::Binding);
  return check_precommit_reservation(lease, store);
}

base::Result<std::vector<std::uint8_t>, MigrationError> exchange_precommit_sample(
    PrecommitLease& lease, ProtectedInstallStore& store) {
  auto& state = *lease.state_;
  if (store_unusable(store)) return base::fail(MigrationError::Persistence);
  if (store.slots().ledger.tail.phase == Phase::committed) {
    return base::fail(MigrationError::Binding);
  }
  if (auto ok = check_precommit_reservation(lease, store); !ok.ok()) return base::fail(ok.error());
  if (state.lease_number >= kMostLeaseSamples) return base::fail(pending());
  ++state.lease_number;
  // A lost exchange is the one sample failure that leaves its stage on the thread.
  if (auto sent = send_frame(state.pipe, number_bytes(state.lease_number)); !sent.ok()) {
    record_precommit_failure(kStageSampleIo, migration_error_code(sent.error()));
    return base::fail(sent.error());
  }
  auto reply = receive_frame(state.pipe, kSampleReplyLimit);
  if (!reply.ok()) {
    record_precommit_failure(kStageSampleIo, migration_error_code(reply.error()));
    return base::fail(reply.error());
  }
  if (auto ok = check_precommit_reservation(lease, store); !ok.ok()) return base::fail(ok.error());
  return std::move(reply.value());
}

base::Result<std::vector<std::uint8_t>, MigrationError> finish_precommit_exchange(
    PrecommitLease& lease) {
  auto& state = *lease.state_;
  if (auto sent = send_frame(state.pipe, number_bytes(0)); !sent.ok())
    return base::fail(sent.error());
  return receive_frame(state.pipe, kSampleReplyLimit);
}

}  // namespace quorvan::migration
