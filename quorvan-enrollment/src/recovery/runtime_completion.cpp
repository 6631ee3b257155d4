#include "quorvan_enrollment/recovery/runtime_completion.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "base/json/record.hpp"
#include "base/little_endian.hpp"
#include "quorvan_enrollment/recovery/recovery_member.hpp"
#include "quorvan_migration/recovery/boot_witness.hpp"
#include "quorvan_migration/plan/install_context.hpp"
#include "quorvan_migration/operations/pipe_frame.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "v1_gen2_control/admission_requests.hpp"

namespace quorvan::quorvan_enrollment {

namespace {

namespace m = quorvan::migration;

// The driver takes its boot identity from the boot witness the installing program left for this
// boot and answers it in its boot answer, which the precommit record carries whole: its 16 bytes
// are the witness identity's two words, little-endian, as the witness record holds them.
m::BootIdentity native_record_boot_identity(const m::NativePrecommitRecord& record) {
  return {base::load_le<std::uint64_t>(record.ekb1.key.data()),
          base::load_le<std::uint64_t>(record.ekb1.key.data() + 8)};
}

bool zero_identity(const m::BootIdentity& identity) {
  return identity.word1 == 0 && identity.word2 == 0;
}

}  // namespace

PolicyImage recovery_policy_image(const VerifiedRecoveryMember& verified) {
  return PolicyImage{verified.program_bytes, verified.program_sha256};
}

base::Result<void, MigrationError> check_installation_policy_record(
    std::span<const std::uint8_t> policy, const m::Id16& installation, const PolicyImage& image,
    const m::Id16& first, const m::Id16& second) {
  auto checked = v1_gen2_control::check_installation_policy_record(
      policy, installation, image.bytes, image.sha256, first, second);
  if (!checked.ok()) return base::fail(MigrationError::Evidence);
  return {};
}

base::Result<m::NativePrecommitRecord, MigrationError> check_runtime_completion_reply(
    std::span<const std::uint8_t> body, const m::RuntimeCompletionRequest& sent,
    const PolicyImage& image) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto reply = base::json::read_json<api_types::runtime_pipe::Reply>(
      text, base::json::ErrorPaths::omit, base::json::ReadRules::install);
  if (!reply.ok()) return base::fail(MigrationError::Evidence);
  const auto& r = reply.value();
  if (r.request.schema != sent.schema) return base::fail(MigrationError::Binding);
  if (auto same = m::check_runtime_echo(r.request, sent); !same.ok()) {
    return base::fail(same.error());
  }
  if (r.native.empty()) {
    return base::fail(
        MigrationError::contract_absent("authenticated_runtime_native_observation_unavailable"));
  }
  auto native = m::parse_native_precommit_record(r.native);
  if (!native.ok()) return base::fail(native.error());
  auto policy = check_installation_policy_record(
      r.policy, sent.installation, image, native.value().binding_id, native.value().second_id);
  if (!policy.ok()) return base::fail(policy.error());
  return std::move(native.value());
}

base::Result<m::NativePrecommitRecord, MigrationError> complete_runtime_handoff(
    const m::ProtectedStoreSnapshot& store, const platform::ScManagerHandle& manager,
    const platform::ServiceHandle& route_service) {
  if (auto checked = m::verify_store_file_identities(store); !checked.ok())
    return base::fail(checked.error());
  FailureCodeCell unread_cell;
  auto member = open_verified_recovery_member(store.binding().candidate, unread_cell);
  if (!member.ok()) return base::fail(member.error());
  // The whole store again: its folder as well as each file.
  if (auto checked = store.directory().revalidate(); !checked.ok())
    return base::fail(checked.error());
  if (auto checked = m::verify_store_file_identities(store); !checked.ok())
    return base::fail(checked.error());
  const PolicyImage image = recovery_policy_image(member.value());
  auto witness = m::ensure_boot_witness(false);
  if (!witness.ok()) return base::fail(witness.error());
  auto expected_boot = m::recheck_boot_witness(witness.value());
  if (!expected_boot.ok()) return base::fail(expected_boot.error());

  auto request = m::build_runtime_completion_request(store, m::kRuntimeCompletionSchema);
  if (!request.ok()) return base::fail(request.error());
  std::vector<std::uint8_t> body;
  m::write_runtime_completion_request(request.value(), body);

  auto pipe = m::open_runtime_pipe(std::chrono::steady_clock::now() + m::kPipeFrameTimeout);
  if (!pipe.ok()) return base::fail(pipe.error());
  auto process = m::prove_runtime_pipe_server(pipe.value(), route_service, &manager);
  if (!process.ok()) return base::fail(process.error());
  const std::uint32_t server = pipe.value().server_process_id();
  if (auto sent = m::send_pipe_frame_within_timeout(pipe.value(), body); !sent.ok())
    return base::fail(sent.error());
  auto reply = m::receive_pipe_frame_within_timeout(pipe.value(), m::kRuntimeReplyLimit);
  if (!reply.ok()) return base::fail(reply.error());
  auto native = check_runtime_completion_reply(reply.value(), request.value(), image);
  if (!native.ok()) return base::fail(native.error());

  if (auto again = recheck_verified_recovery_member(member.value()); !again.ok())
    return base::fail(again.error());
  if (auto proved = m::prove_runtime_server_process(process.value()); !proved.ok())
    return base::fail(proved.error());
  auto registered =
      m::open_verified_runtime_service(manager, m::kRouteServiceKind, platform::service::kAutoStart,
                                       platform::service::kSidTypeRestricted, 0);
  if (!registered.ok()) return base::fail(registered.error());
  if (auto same = m::recheck_runtime_server_pid(route_service, server); !same.ok())
    return base::fail(same.error());
  if (auto checked = m::verify_store_file_identities(store); !checked.ok())
    return base::fail(checked.error());
  const m::BootIdentity carried = native_record_boot_identity(native.value());
  if (zero_identity(expected_boot.value()) || !(carried == expected_boot.value())) {
    return base::fail(MigrationError::Binding);
  }
  auto still = m::recheck_boot_witness(witness.value());
  if (!still.ok()) return base::fail(still.error());
  if (!(still.value() == expected_boot.value())) return base::fail(MigrationError::Binding);
  if (auto current = m::handoff_descriptor_is_current(native.value()); !current.ok()) {
    return base::fail(current.error());
  }
  if (auto checked = store.directory().revalidate(); !checked.ok())
    return base::fail(checked.error());
  if (auto checked = m::verify_store_file_identities(store); !checked.ok()) {
    return base::fail(checked.error());
  }
  return std::move(native.value());
}

}  // namespace quorvan::quorvan_enrollment
