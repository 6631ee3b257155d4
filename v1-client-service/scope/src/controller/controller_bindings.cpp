#include <utility>

#include "base/try.hpp"
#include "controller_parts.hpp"
#include "platform/security/crypto.hpp"
#include "v1_client_service/issued_identity.hpp"

namespace quorvan::v1_client_service {

base::Result<SessionBindingRecord> build_session_binding(AccountSession& session) {
  if (!session.issued_installation || !*session.issued_installation) {
    return base::fail("issued installation required");
  }
  const auto clock =
      session.ticket_clock ? session.ticket_clock() : v1_data_plane::TicketClockEstimate{};
  auto checked = check_issued_identity_selection(
      **session.issued_installation, expected_binding_of(session.backend_binding), clock);
  QUORVAN_TRY(checked);
  auto binding = issued_installation_binding_of(session);
  QUORVAN_TRY(binding);
  return SessionBindingRecord{*binding, platform::sha256(session.local_credential),
                              session.proof_deadline()};
}

std::shared_ptr<const DigestBinding> ControllerBindings::find(
    const std::array<std::uint8_t, 32>& digest) {
  return lane_.call([&]() -> std::shared_ptr<const DigestBinding> {
    auto found = bindings_.find(digest);
    if (found == bindings_.end()) return nullptr;
    // A binding taken over or ended with its session is gone for every later lookup.
    if (!found->second->live->load()) {
      bindings_.erase(found);
      return nullptr;
    }
    return found->second;
  });
}

base::Broadcast<bool>::Receiver ControllerBindings::run_task(
    std::vector<SessionItem> records, const std::shared_ptr<LockedAccountSession>& session,
    std::optional<SessionBindingRecord> record, std::shared_ptr<const DigestBinding> found) {
  auto completion = std::make_shared<base::Broadcast<bool>::Sender>(false);
  auto finished = std::make_shared<base::Broadcast<bool>::Sender>(false);
  tasks_.spawn(ControllerTask{finished->subscribe(), [] {}});
  auto answer = completion->subscribe();
  // The binding is only steps of the controller's lanes, so the task is carried out here and
  // ends at once.
  // A session that stopped since its record was built gets no binding.
  bool bound = false;
  if (record && session->session.running && session->session.running->load()) {
    auto binding = std::make_shared<DigestBinding>(DigestBinding{session, *record});
    const auto digest = record->digest;
    lane_.call([&] {
      auto& slot = bindings_[digest];
      // Whatever is in force for the digest now, the one found or one bound meanwhile, is
      // taken over.
      if (slot) slot->live->store(false);
      slot = binding;
    });
    if (found) found->live->store(false);
    // The session's stop and the next binding of the digest end it through its item.
    sessions_.add_item(SessionItem{session, binding, binding->live, digest});
    bound = true;
  }
  records.clear();
  completion->send(bound);
  finished->send(true);
  return answer;
}

base::Result<base::Broadcast<bool>::Receiver> ControllerBindings::start_task(
    const std::shared_ptr<LockedAccountSession>& session, ApplicationAdmissionTable& admissions) {
  base::Result<SessionBindingRecord> record = base::fail("issued installation required");
  std::array<std::uint8_t, 32> digest{};
  {
    std::lock_guard lock(session->lock);
    digest = platform::sha256(session->session.local_credential);
    record = build_session_binding(session->session);
  }
  auto records = sessions_.take_over_digest(digest);
  // The scopes of what is taken over are asked to stop outside every lane.
  for (const auto& taken : records) sessions_.stop_scopes(taken.owner, admissions);
  auto found = find(digest);
  std::optional<SessionBindingRecord> carried;
  if (record) carried = *record;
  auto done = run_task(std::move(records), session, std::move(carried), std::move(found));
  QUORVAN_TRY(record);
  return done;
}

}  // namespace quorvan::v1_client_service
