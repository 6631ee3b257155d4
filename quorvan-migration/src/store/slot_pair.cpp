#include "quorvan_migration/store/slot_pair.hpp"

#include <limits>
#include <optional>

#include "quorvan_migration/store/journal_rules.hpp"

namespace quorvan::migration {
namespace {

using base::fail;
using Variant = MigrationError::Variant;
using Status = base::Result<void, MigrationError>;

MigrationError journal() {
  return migration_error(Variant::Journal);
}

bool is_prefix(std::string_view part, std::string_view whole) {
  return part.size() <= whole.size() && whole.substr(0, part.size()) == part;
}

// The other slot's meta when its cell reads; none when it is empty or unreadable.
base::Result<std::optional<Meta>, MigrationError> read_meta_if_readable(SlotFileAccess& files,
                                                                        unsigned slot) {
  auto bytes = files.read(SlotFileKind::meta, slot);
  if (!bytes) return fail(bytes.error());
  auto meta = read_meta_cell(*bytes);
  if (!meta) return std::optional<Meta>{};
  return std::optional<Meta>{std::move(*meta)};
}

base::Result<Meta, MigrationError> read_meta_strict(SlotFileAccess& files, unsigned slot) {
  auto bytes = files.read(SlotFileKind::meta, slot);
  if (!bytes) return fail(bytes.error());
  return read_meta_cell(*bytes);
}

struct Chosen {
  Meta meta;
  SlotLedger ledger;
};

// Settles a fresh slot: it holds only its checkpoint, and its parent (when it has one) and the
// older selectors agree with the slot it replaced.
base::Result<SlotPairState, MigrationError> settle_fresh_slot(
    std::shared_ptr<SlotFileAccess> files, const Expected& original, Chosen chosen,
    const std::optional<Selector> (&selectors)[2]) {
  if (!(chosen.ledger.tail == chosen.meta.checkpoint) || chosen.ledger.pending) {
    return fail(journal());
  }
  if (chosen.meta.parent) {
    auto parent_meta = read_meta_strict(*files, chosen.meta.parent->slot);
    if (!parent_meta) return fail(parent_meta.error());
    if (auto ok = check_slot_meta(*parent_meta, original); !ok) return fail(ok.error());
    auto parent_ledger = replay_committed_slot(files, *parent_meta);
    if (!parent_ledger) return fail(parent_ledger.error());
    if (parent_ledger->poisoned || parent_ledger->pending) return fail(MigrationError::Persistence);
    auto derived = derive_parent(*parent_meta, parent_ledger->tail);
    if (!derived) return fail(derived.error());
    if (!(*derived == *chosen.meta.parent)) return fail(MigrationError::Binding);
    auto parent_selector = derive_selector(*parent_meta);
    if (!parent_selector) return fail(parent_selector.error());
    for (const auto& selector : selectors) {
      if (selector && selector->epoch < chosen.meta.epoch && !(*selector == *parent_selector)) {
        return fail(MigrationError::Binding);
      }
    }
  }
  if (auto ok = write_store_selectors(*files, chosen.meta); !ok) return fail(ok.error());
  return SlotPairState{std::move(chosen.meta), std::move(chosen.ledger), false};
}

// The other slot's meta written by a rotation that moved no selector yet must continue the
// current slot exactly.
Status check_rotation_successor(const Meta& current, const SlotLedger& ledger, const Meta& next) {
  if (ledger.poisoned || ledger.pending) return fail(MigrationError::Persistence);
  auto derived = derive_parent(current, ledger.tail);
  if (!derived) return fail(derived.error());
  if (!(next.checkpoint == ledger.tail) || !next.parent || !(*next.parent == *derived)) {
    return fail(MigrationError::Binding);
  }
  return {};
}

}  // namespace

base::Result<std::pair<std::string, std::string>, MigrationError> expected_fresh_slot_bytes(
    const Journal& checkpoint) {
  MemorySlotFiles files;
  if (auto ok = start_slot_ledger(files, 0, checkpoint); !ok) return fail(ok.error());
  return std::pair{files.files[1], files.files[2]};
}

base::Result<SlotLedger, MigrationError> replay_committed_slot(
    std::shared_ptr<SlotFileAccess> files, const Meta& meta) {
  auto expectation = slot_witness_expectation(meta);
  if (!expectation) return fail(expectation.error());
  return replay_slot_ledger(std::move(files), meta.slot, expectation->expected,
                            expectation->base_sequence);
}

base::Result<SlotLedger, MigrationError> commit_store_slot(std::shared_ptr<SlotFileAccess> files,
                                                           const Meta& meta) {
  const unsigned slot = meta.slot;
  auto cell = encode_checkpoint_cell(meta);
  if (!cell) return fail(cell.error());
  if (auto ok = files->rewrite(SlotFileKind::log, slot, ""); !ok) return fail(ok.error());
  if (auto ok = files->flush(SlotFileKind::log, slot); !ok) return fail(ok.error());
  if (auto ok = files->rewrite(SlotFileKind::witness, slot, ""); !ok) return fail(ok.error());
  if (auto ok = files->flush(SlotFileKind::witness, slot); !ok) return fail(ok.error());
  if (auto ok = files->rewrite(SlotFileKind::meta, slot, *cell); !ok) return fail(ok.error());
  if (auto ok = files->flush(SlotFileKind::meta, slot); !ok) return fail(ok.error());
  if (auto ok = start_slot_ledger(*files, slot, meta.checkpoint); !ok) return fail(ok.error());
  return replay_committed_slot(std::move(files), meta);
}

Status write_store_selectors(SlotFileAccess& files, const Meta& meta) {
  if (auto ok = files.flush(SlotFileKind::meta, meta.slot); !ok) return ok;
  auto selector = derive_selector(meta);
  if (!selector) return fail(selector.error());
  auto cell = encode_checkpoint_cell(*selector);
  if (!cell) return fail(cell.error());
  for (unsigned i = 0; i < 2; ++i) {
    if (auto ok = files.rewrite(SlotFileKind::selector, i, *cell); !ok) return ok;
    if (auto ok = files.flush(SlotFileKind::selector, i); !ok) return ok;
  }
  return {};
}

base::Result<SlotPairState, MigrationError> initialize_store_from_genesis(
    std::shared_ptr<SlotFileAccess> files, const Journal& genesis) {
  auto original = genesis_original(genesis);
  if (!original) return fail(original.error());
  Meta m0;
  m0.original = *original;
  m0.checkpoint = genesis;

  // The dry run gives the exact bytes each of the eight files ends up with.
  auto staging = std::make_shared<MemorySlotFiles>();
  auto meta_cell = encode_checkpoint_cell(m0);
  if (!meta_cell) return fail(meta_cell.error());
  staging->files[0] = *meta_cell;
  if (auto ok = start_slot_ledger(*staging, 0, genesis); !ok) return fail(ok.error());
  if (auto ok = replay_committed_slot(staging, m0); !ok) return fail(ok.error());
  auto selector = derive_selector(m0);
  if (!selector) return fail(selector.error());
  auto selector_cell = encode_checkpoint_cell(*selector);
  if (!selector_cell) return fail(selector_cell.error());
  staging->files[6] = *selector_cell;
  staging->files[7] = *selector_cell;

  constexpr SlotFileKind kOrder[] = {SlotFileKind::meta, SlotFileKind::log, SlotFileKind::witness,
                                     SlotFileKind::selector};
  for (unsigned slot = 0; slot < 2; ++slot) {
    for (SlotFileKind kind : kOrder) {
      auto bytes = files->read(kind, slot);
      if (!bytes) return fail(bytes.error());
      auto position = slot_file_position(kind, slot);
      if (!position) return fail(position.error());
      if (!is_prefix(*bytes, staging->files[*position])) return fail(journal());
    }
  }
  for (unsigned slot = 0; slot < 2; ++slot) {
    for (SlotFileKind kind : kOrder) {
      if (auto ok = files->rewrite(kind, slot, ""); !ok) return fail(ok.error());
      if (auto ok = files->flush(kind, slot); !ok) return fail(ok.error());
    }
  }
  for (unsigned slot = 0; slot < 2; ++slot) {
    for (SlotFileKind kind : kOrder) {
      auto bytes = files->read(kind, slot);
      if (!bytes) return fail(bytes.error());
      if (!bytes->empty()) return fail(journal());
    }
  }
  auto ledger = commit_store_slot(files, m0);
  if (!ledger) return fail(ledger.error());
  if (auto ok = write_store_selectors(*files, m0); !ok) return fail(ok.error());
  return SlotPairState{std::move(m0), std::move(*ledger), false};
}

base::Result<SlotPairState, MigrationError> open_store_slot_pair(
    std::shared_ptr<SlotFileAccess> files, const Expected& original) {
  std::optional<Selector> selectors[2];
  std::string selector_bytes[2];
  for (unsigned i = 0; i < 2; ++i) {
    auto bytes = files->read(SlotFileKind::selector, i);
    if (!bytes) return fail(bytes.error());
    selector_bytes[i] = *bytes;
    auto selector = read_selector_cell(*bytes);
    if (!selector) continue;  // an unreadable selector is ignored
    if (!selector_well_formed(*selector)) return fail(journal());
    selectors[i] = *selector;
  }
  Selector chosen;
  if (!selectors[0] && !selectors[1]) return fail(journal());
  if (selectors[0] && selectors[1]) {
    const Selector& a = *selectors[0];
    const Selector& b = *selectors[1];
    if (a.epoch == b.epoch) {
      if (!(a == b)) return fail(MigrationError::Binding);
      chosen = a;
    } else {
      const std::uint64_t gap = a.epoch > b.epoch ? a.epoch - b.epoch : b.epoch - a.epoch;
      if (gap >= 2) return fail(MigrationError::Binding);
      chosen = a.epoch > b.epoch ? a : b;
    }
  } else {
    chosen = selectors[0] ? *selectors[0] : *selectors[1];
  }

  auto meta = read_meta_strict(*files, chosen.slot);
  if (!meta) return fail(meta.error());
  if (auto ok = check_slot_meta(*meta, original); !ok) return fail(ok.error());
  auto derived = derive_selector(*meta);
  if (!derived) return fail(derived.error());
  if (!(*derived == chosen)) return fail(MigrationError::Binding);
  auto ledger = replay_committed_slot(files, *meta);
  if (!ledger) return fail(ledger.error());
  Chosen current{std::move(*meta), std::move(*ledger)};
  const unsigned other_slot = 1u - current.meta.slot;

  const bool steady =
      selectors[0] && selectors[1] && *selectors[0] == chosen && *selectors[1] == chosen;
  auto other = read_meta_if_readable(*files, other_slot);
  if (!other) return fail(other.error());
  if (other->has_value()) {
    const Meta& next = **other;
    if (auto ok = check_slot_meta(next, original); !ok) return fail(ok.error());
  }
  const bool newer = other->has_value() && (*other)->epoch > current.meta.epoch;
  if (newer && (*other)->epoch > current.meta.epoch + 1) return fail(MigrationError::Binding);

  if (steady) {
    if (!newer) {
      if (auto ok = write_store_selectors(*files, current.meta); !ok) return fail(ok.error());
      return SlotPairState{std::move(current.meta), std::move(current.ledger), false};
    }
    // A rotation wrote the other slot's meta but moved no selector: finish it from its checkpoint.
    const Meta next = **other;
    if (auto ok = check_rotation_successor(current.meta, current.ledger, next); !ok) {
      return fail(ok.error());
    }
    auto fresh = expected_fresh_slot_bytes(next.checkpoint);
    if (!fresh) return fail(fresh.error());
    auto log = files->read(SlotFileKind::log, next.slot);
    if (!log) return fail(log.error());
    auto witness = files->read(SlotFileKind::witness, next.slot);
    if (!witness) return fail(witness.error());
    if (!is_prefix(*log, fresh->first) || !is_prefix(*witness, fresh->second)) {
      return fail(journal());
    }
    auto committed = commit_store_slot(files, next);
    if (!committed) return fail(committed.error());
    if (auto ok = write_store_selectors(*files, next); !ok) return fail(ok.error());
    return SlotPairState{next, std::move(*committed), false};
  }

  if (newer) {
    const Meta next = **other;
    if (auto ok = check_rotation_successor(current.meta, current.ledger, next); !ok) {
      return fail(ok.error());
    }
    auto next_ledger = replay_committed_slot(files, next);
    if (!next_ledger) return fail(next_ledger.error());
    if (!(next_ledger->tail == next.checkpoint) || next_ledger->pending) return fail(journal());
    current = Chosen{next, std::move(*next_ledger)};
  } else if ((!selectors[0] || !selectors[1]) &&
             !(current.ledger.tail == current.meta.checkpoint)) {
    // One selector torn by an opening's rewrite of both: it holds the first part of the very
    // selector the other one holds (nothing at all, when a rewrite that cut the file first was
    // stopped before its write, or a power loss kept only the cut), and no newer meta stands
    // beside it, so there is one state the store can be in. Any other unreadable selector beside an extended slot is not guessed at.
    auto cell = encode_checkpoint_cell(chosen);
    if (!cell) return fail(cell.error());
    const std::string& torn = selector_bytes[selectors[0] ? 1 : 0];
    if (torn.size() < cell->size() && is_prefix(torn, *cell)) {
      if (auto ok = write_store_selectors(*files, current.meta); !ok) return fail(ok.error());
      return SlotPairState{std::move(current.meta), std::move(current.ledger), false};
    }
  }
  return settle_fresh_slot(files, original, std::move(current), selectors);
}

Status rotate_store_slot(SlotPairState& state) {
  if (state.poisoned || state.ledger.poisoned || state.ledger.pending) {
    return fail(MigrationError::Persistence);
  }
  const Meta& m = state.current;
  if (m.epoch == std::numeric_limits<std::uint64_t>::max()) {
    return fail(migration_error(Variant::Overflow));
  }
  auto parent = derive_parent(m, state.ledger.tail);
  if (!parent) return fail(parent.error());
  Meta next;
  next.epoch = m.epoch + 1;
  next.slot = static_cast<std::uint8_t>(1 - m.slot);
  next.original = m.original;
  next.checkpoint = state.ledger.tail;
  next.parent = *parent;
  state.poisoned = true;
  auto ledger = commit_store_slot(state.ledger.files, next);
  if (!ledger) return fail(ledger.error());
  if (auto ok = write_store_selectors(*state.ledger.files, next); !ok) return ok;
  state.current = std::move(next);
  state.ledger = std::move(*ledger);
  state.poisoned = false;
  return {};
}

Status append_store_journal(SlotPairState& state, std::uint64_t believed_sequence,
                            std::string_view entry_body) {
  if (state.poisoned || state.ledger.poisoned || state.ledger.pending) {
    return fail(MigrationError::Persistence);
  }
  const Journal& tail = state.ledger.tail;
  if (believed_sequence != tail.sequence) return fail(MigrationError::Binding);
  if (tail.sequence == std::numeric_limits<std::uint64_t>::max()) {
    return fail(migration_error(Variant::Overflow));
  }
  auto record = parse_journal_entry(entry_body, tail.transaction, believed_sequence + 1);
  if (!record) return fail(record.error());
  auto tail_digest = digest_migration_journal(tail);
  if (!tail_digest) return fail(tail_digest.error());
  if (record->sequence != believed_sequence + 1 || record->previous != *tail_digest ||
      record->candidate != tail.candidate || record->origin != tail.origin ||
      record->backup != tail.backup) {
    return fail(MigrationError::Binding);
  }
  if (state.ledger.entries > kRotationEntryThreshold ||
      state.ledger.log_bytes >= kRotationByteThreshold) {
    if (auto ok = rotate_store_slot(state); !ok) return ok;
  }
  if (auto ok = append_ledger_record(state.ledger, believed_sequence, entry_body); !ok) {
    state.poisoned = true;
    return ok;
  }
  return {};
}

}  // namespace quorvan::migration
