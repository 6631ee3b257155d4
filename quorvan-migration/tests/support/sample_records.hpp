#pragma once

// Good records the tests mutate: a first install record, and removal records carrying a driver
// retirement before a drain and after a lifecycle drain.

#include <vector>

#include "quorvan_migration/store/install_journal.hpp"
#include "quorvan_migration/store/install_store.hpp"
#include "quorvan_migration/records/store_records.hpp"
#include "testing/ids.hpp"

namespace quorvan::migration::testing {

using quorvan::testing::id16;
Digest32 digest(std::uint8_t seed);

// Sequence 1, phase "quiesce", origin "fresh".
Journal genesis_record();
// Sequence 4 in "clean_gen2", a removal intent of the record's boot with pre-driver data of an
// earlier boot whose package uninstall is pending in the record's boot.
Journal pre_driver_uninstall_record();
// Sequence 4 in "clean_gen2", a lifecycle drain of the record's boot whose driver was seen
// unloaded after 1,000 ms.
Journal drain_unload_observed_record();
Package sample_package();
// A driver and pair observation every install check accepts in `boot`.
PairObservation accepted_observation(const Id16& boot);
// The install evidence that moves a fresh install one phase on from quiesce, in order, up to
// "committed".
std::vector<JournalEvidence> install_evidence(const Id16& boot);

// Moves the store's journal on by the first `steps` records of `evidence`, each committed as the
// checked successor of the one before.
void advance_install_steps(ProtectedInstallStore& store,
                           const std::vector<JournalEvidence>& evidence, std::size_t steps);

}  // namespace quorvan::migration::testing
