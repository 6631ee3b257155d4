/*
 * Builds journal records, observations and install evidence from small fixed seeds, and drives a
 * store through the install phases with them. The removal records are layered: genesis_record
 * gives the base, removal_base turns it into a removal under way, and each public removal record
 * adds its own retirement data. advance_install_steps takes evidence in list order and reads the
 * journal back from the store before each step, so the order of install_evidence is tied to the
 * order of the phases.
 */
#include "support/sample_records.hpp"

#include <gtest/gtest.h>

#include "quorvan_migration/plan/install_context.hpp"

namespace quorvan::migration::testing {

// Bytes count up from the seed and wrap past 255, so digest(250) runs 250 to 255 and then on from
// 0. Two different seeds differ at every position.
Digest32 digest(std::uint8_t seed) {
  Digest32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed + i);
  return out;
}

Journal genesis_record() {
  Journal j;
  j.schema = 1;
  j.transaction = id16(1);
  j.sequence = 1;
  j.boot = id16(2);
  j.phase = JournalPhase::quiesce;
  j.origin = JournalOrigin::fresh;
  j.candidate = digest(3);
  return j;
}

Package sample_package() {
  return Package{
      "C:\\Windows\\System32\\DriverStore\\FileRepository\\quorvanwfpv1gen2.inf_amd64_1\\"
      "QuorvanWfpV1Gen2.inf",
      "oem42.inf",
      {digest(10), digest(11), digest(12)}};
}

namespace {

Journal removal_base() {
  Journal j = genesis_record();
  j.schema = 2;
  j.sequence = 4;
  j.previous = digest(40);
  j.phase = JournalPhase::clean_gen2;
  RemovalIntent intent;
  intent.namespace_digest = digest(50);
  intent.attempt = id16(51);
  intent.generation = 5;
  intent.intent_sequence = 3;
  // Copied from the record, so a test that changes the boot of the journal later has to change
  // this one too if they are to agree.
  intent.boot = j.boot;
  j.removal = intent;
  return j;
}

}  // namespace

Journal pre_driver_uninstall_record() {
  Journal j = removal_base();
  Retirement t;
  t.package = sample_package();
  t.stage = RetirementStage::uninstall_pending;
  t.uninstall_boot = j.boot;
  // The one attempt names the same boot as uninstall_boot and leaves its second field empty, in
  // keeping with a stage that is still pending.
  t.attempts = {UninstallAttempt{j.boot, std::nullopt}};
  j.removal->pre_driver_retirement = PreDriverData{id16(60), id16(61), 2, t};
  return j;
}

Journal drain_unload_observed_record() {
  Journal j = removal_base();
  NativeDrainData n;
  n.schema = 2;
  n.lifecycle.value = 1;
  n.installation = id16(60);
  n.boot = j.boot;
  n.driver = id16(70);
  n.recovery_epoch = id16(71);
  n.loader = 1;
  // The drain repeats the generation of the removal intent, 5, while its original intent sequence,
  // 2, lies below the intent's own 3.
  n.generation = 5;
  n.original_intent_sequence = 2;
  n.interrupt_ms = 10;
  Retirement t;
  t.package = sample_package();
  t.stage = RetirementStage::driver_unload_observed;
  t.unload = UnloadEvidence{j.boot, 1000};
  t.unload_allowed = true;
  // This copies the retirement, and the next line copies the drain, so each has to be complete
  // before it is assigned.
  n.retirement = t;
  j.removal->native_drain = n;
  return j;
}

// The ids agree in pairs, binding_id with installed_id and second_id with peer_id. Only the boot
// comes from the caller.
PairObservation accepted_observation(const Id16& boot) {
  PairObservation o;
  o.form = 1;
  o.binding_id = id16(1);
  o.second_id = id16(2);
  o.marker = 65535;
  o.lower_mark = 1;
  o.window = 8;
  o.window_floor = 4;
  o.capabilities = 0xFE001;
  o.installed_id = id16(1);
  o.boot = boot;
  o.peer_id = id16(2);
  o.access = 0x2000000;
  o.abi = 5;
  o.flag1 = o.flag2 = o.flag3 = o.flag4 = o.flag5 = o.flag6 = true;
  return o;
}

std::vector<JournalEvidence> install_evidence(const Id16& boot) {
  namespace ev = evidence;
  // Position matters: advance_install_steps walks this list from the front, and
  // ScriptedContinuation picks an entry by phase number.
  return {
      ev::Quiesced{{true, true, true, true, true}},
      ev::DriverInstalled{true, false},
      ev::DriverVerified{accepted_observation(boot)},
      ev::ComponentsInstalled{true},
      ev::PairVerified{accepted_observation(boot)},
      ev::PreferencesMigrated{{true, true, true}},
      ev::PolicyReconciled{accepted_observation(boot), {true, true, true, true}},
  };
}

void advance_install_steps(ProtectedInstallStore& store,
                           const std::vector<JournalEvidence>& evidence, std::size_t steps) {
  // More steps than there is evidence makes at() throw. A failed assertion leaves the loop, so
  // later steps are not tried on a store that did not move.
  for (std::size_t i = 0; i < steps; ++i) {
    const Journal current = current_journal(store);
    auto next = advance_install_journal(current, binding_of(current), evidence.at(i));
    ASSERT_TRUE(next.ok()) << next.error().debug();
    ASSERT_TRUE(check_journal_successor(store, current, next.value()).ok());
  }
}

}  // namespace quorvan::migration::testing
