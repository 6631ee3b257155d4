/*
 * Serves the runtime pipe: it creates pipe instances open to a few accounts, and answers a
 * client's completion request with evidence from the driver or a count of live scopes.
 * serve_runtime_completion_request identifies the client first, then reads one frame, holds it
 * against the context, collects evidence if the schema asks for it, and repeats the store and
 * client checks before the reply is written. Observations are also noted in the health record,
 * which follows how the driver answers after a resume.
 */
#include "v1_client_service/runtime_pipe.hpp"

#include "base/json/record.hpp"
#include "base/try.hpp"
#include "platform/security/caller_identity.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/processes/process_watch.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/operations/native_precommit.hpp"
#include "quorvan_migration/operations/pipe_frame.hpp"
#include "quorvan_migration/operations/process_checks.hpp"
#include "v1_gen2_control/request_pipe.hpp"

namespace quorvan::v1_client_service {

namespace {

using Variant = MigrationError::Variant;
namespace runtime_pipe = api_types::runtime_pipe;

base::Result<void, MigrationError> fail_with(Variant variant) {
  return base::fail(MigrationError::plain(variant));
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  for (auto b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

// The boot the machine is in now, as the boot witness left for it names it; none when there is
// no witness to read.
std::optional<std::array<std::uint8_t, 16>> current_boot() {
  auto witness = migration::ensure_boot_witness(false);
  if (!witness.ok()) return std::nullopt;
  auto identity = migration::recheck_boot_witness(witness.value());
  if (!identity.ok()) return std::nullopt;
  return migration::boot_identity_bytes(identity.value());
}

bool same_binding(const api_types::TransactionBinding& a, const api_types::TransactionBinding& b) {
  return a.transaction == b.transaction && a.sequence == b.sequence && a.boot == b.boot &&
         a.candidate == b.candidate;
}

// Low byte first: 0x80 then 0x01 gives 0x180, or 384. The caller must have made sure that at + 1
// is within the bytes, as native_record_shape does by testing the size first.
std::uint16_t load_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// A non-empty record must be the driver's "QVPC" record, version 3, 0x180 bytes.
bool native_record_shape(std::span<const std::uint8_t> record) {
  return record.size() == 384 && record[0] == 'Q' && record[1] == 'V' && record[2] == 'P' &&
         record[3] == 'C' && load_u16(record, 4) == 3 && load_u16(record, 6) == 0x180;
}

}  // namespace

// P keeps inherited entries out. Local System gets full access; administrators and the route
// service get read and write, and nobody else is listed.
std::string runtime_pipe_sddl() {
  return "D:P(A;;GA;;;SY)(A;;GRGW;;;BA)(A;;GRGW;;;" + v1_gen2_control::route_service_sid_text() +
         ")";
}

base::Result<platform::NamedPipeServer, MigrationError> create_runtime_pipe_instance(bool first) {
  auto access = platform::object_security_from_sddl(runtime_pipe_sddl(), 1);
  if (!access.ok()) return base::fail(MigrationError::Persistence);
  platform::PipeInstanceOptions options;
  options.first_instance = first;
  options.max_instances = platform::kPipeUnlimitedInstances;
  options.access = std::move(access.value());
  auto server = platform::NamedPipeServer::create(kRuntimePipeName, options);
  if (!server.ok()) return base::fail(MigrationError::Untrusted);
  return std::move(server.value());
}

base::Result<void, MigrationError> require_route_service_identity() {
  // The handle is closed when this returns; nothing after the check needs it.
  auto process = migration::open_checked_process(platform::current_process_id());
  QUORVAN_TRY(process);
  return migration::verify_route_service_token(process.value());
}

base::Result<platform::NamedPipeServer, MigrationError> open_runtime_pipe_server() {
  // The identity is proved before the first instance is made, so another process running this code
  // does not claim the pipe name.
  if (auto own = require_route_service_identity(); !own.ok()) return base::fail(own.error());
  return create_runtime_pipe_instance(true);
}

base::Result<runtime_pipe::Request, base::json::ReadError> read_completion_request_json(
    std::string_view text) {
  return base::json::read_json<runtime_pipe::Request>(text);
}

void note_native_observation(NativeObservationHealth& health,
                             std::chrono::steady_clock::time_point started, bool succeeded,
                             const std::function<std::uint64_t()>& live) {
  health.lane.call([&] {
    // Counting goes on only while last_resume is set, and an observation begun before that resume
    // tells nothing about the driver after it.
    if (!health.last_resume || started < *health.last_resume) return;
    if (succeeded) {
      // A success clears the resume, so later failures are not counted until last_resume is set
      // again.
      health.last_resume.reset();
      health.idle_failures = 0;
    } else if (live() != 0) {
      // Failures count while nothing is live: three in a row with 0 live scopes give 3, and a
      // fourth with 2 live sets it back to 0. The count stops at 255 instead of wrapping.
      health.idle_failures = 0;
    } else if (health.idle_failures != 255) {
      ++health.idle_failures;
    }
  });
}

base::Result<NativeEvidence, MigrationError> native_evidence_unavailable() {
  return base::fail(MigrationError::contract_absent("native precommit evidence unavailable"));
}

base::Result<void, MigrationError> serve_runtime_completion_request(
    platform::NamedPipeServer& pipe, const RuntimeCompletionContext& context) {
  auto pid = pipe.client_process_id();
  if (!pid.ok()) return fail_with(Variant::Untrusted);
  // The client must stay alive until it has its answer; it is asked of the handle from now on.
  auto client = migration::open_checked_process(pid.value());
  QUORVAN_TRY(client);
  if (auto alive = migration::live_process_creation_time(client.value()); !alive.ok()) {
    return base::fail(alive.error());
  }
  // Asked again before a reply is written, since the client may exit while the store or driver is
  // being asked.
  const auto still_running = [&client]() -> base::Result<void, MigrationError> {
    auto alive = migration::live_process_creation_time(client.value());
    QUORVAN_TRY(alive);
    return {};
  };

  auto body = migration::receive_pipe_frame_within_timeout(pipe, kRuntimeRequestLimit);
  QUORVAN_TRY(body);
  auto request = read_completion_request_json(std::string_view(
      reinterpret_cast<const char*>(body.value().data()), body.value().size()));
  if (!request.ok()) return fail_with(Variant::Evidence);
  const auto& r = request.value();

  if (auto store = context.verify_store(); !store.ok()) return store;
  // A zero installation or nonce is refused on its own, so a zero installation does not pass even
  // if the context holds zero too.
  if ((r.schema != 1 && r.schema != 2) || all_zero(r.installation) ||
      r.installation != context.installation || !same_binding(r.binding, context.binding) ||
      all_zero(r.nonce)) {
    return fail_with(Variant::Binding);
  }

  std::string reply;
  // Schema 2 wants the scope count alone: it takes no permit, does not ask the driver and skips
  // the recovery recheck.
  if (r.schema == 2) {
    runtime_pipe::BusyReply busy{r, context.live_scopes()};
    if (auto store = context.verify_store(); !store.ok()) return store;
    if (auto alive = still_running(); !alive.ok()) return alive;
    api_types::write_busy_reply_json(busy, reply);
  } else {
    runtime_pipe::Reply full{r, {}, {}};
    const auto observed = std::chrono::steady_clock::now();
    // Starts as a failure: with no permit, or if collecting fails, the reply can still go out with
    // native and policy empty, and the health record, if there is one, is told of a failed
    // observation.
    auto evidence = native_evidence_unavailable();
    if (auto permit = context.observation_permit(); permit) {
      evidence = context.collect_native();
    }  // the permit is given back here, once the driver was asked
    if (context.health) {
      note_native_observation(*context.health, observed, evidence.ok(), context.live_scopes);
    }
    if (evidence.ok()) {
      full.native = std::move(evidence.value().native);
      full.policy = std::move(evidence.value().policy);
      if (!full.native.empty() && !native_record_shape(full.native)) {
        return fail_with(Variant::Evidence);
      }
    }
    // Collecting takes time, so the store, the client and the recovery state are proved again
    // before the evidence is passed on.
    if (auto store = context.verify_store(); !store.ok()) return store;
    if (auto alive = still_running(); !alive.ok()) return alive;
    if (auto same = context.recheck_recovery(); !same.ok()) return same;
    if (!full.native.empty()) {
      auto parsed = migration::parse_native_precommit_record(full.native);
      if (!parsed.ok()) return fail_with(Variant::Evidence);
      // The driver's boot proof must name the boot the service's binding was made in, or, after
      // a restart, the boot the machine is in now: the driver proves the boot whose witness it
      // found, and a record of any other boot is stale. The record carries no installation id
      // (the policy answer does, for the installing side).
      const auto& proved = parsed.value().ekb1.key;
      // current_boot is asked only if the binding's boot differs; an empty result equals no boot,
      // so without a witness the record is refused.
      if (proved != context.binding.boot && proved != current_boot()) {
        return fail_with(Variant::Evidence);
      }
      if (auto current = migration::handoff_descriptor_is_current(parsed.value()); !current.ok()) {
        return current;
      }
    }
    api_types::write_runtime_reply_json(full, reply);
  }

  const std::span<const std::uint8_t> reply_bytes(
      reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
  if (auto sent = migration::send_pipe_frame_within_timeout(pipe, reply_bytes); !sent.ok()) {
    return sent;
  }
  return {};
}

}  // namespace quorvan::v1_client_service
