#include "coordinator_journal.hpp"

namespace quorvan::driver {

std::uint32_t EndpointJournal::record(std::uint64_t endpoint, std::uint32_t stage,
                                      std::uint64_t now) {
  if (endpoint == 0) return 0;
  std::lock_guard guard(lock_);
  JournalRecord* record = nullptr;
  JournalRecord* free_record = nullptr;
  for (auto& r : records_) {
    if (r.endpoint == endpoint) {
      record = &r;
      break;
    }
    if (r.endpoint == 0 && free_record == nullptr) free_record = &r;
  }
  const bool creates = stage == 0 || stage == 5 || stage == 6;
  if (record == nullptr) {
    if (!creates || free_record == nullptr) return 0;
    record = free_record;
    *record = JournalRecord{endpoint, 0, false, false};
  }
  switch (stage) {
    case 0:
      if (!record->closed) record->last_seen = now;
      return record->closed ? 0 : 1;
    case 1:
    case 6:
      if (!record->closed) {
        record->last_seen = now;
        record->lookup_seen = true;
      }
      return stage == 1 ? (record->closed ? 0 : 1) : (record->lookup_seen && !record->closed);
    case 2:
    case 5:
      record->closed = true;
      return 1;
    case 3:
      if (record->lookup_seen) record->closed = true;
      return record->closed || record->lookup_seen ? 1 : 0;
    case 4:
      return record->closed ? 1 : 0;
    case 7:
      return record->lookup_seen && !record->closed ? 1 : 0;
    default:
      return 0;
  }
}

bool EndpointJournal::first_outcome(std::uint64_t endpoint, std::size_t filter, std::uint32_t bit) {
  JournalRecord* record = nullptr;
  for (auto& r : records_) {
    if (endpoint != 0 && r.endpoint == endpoint) record = &r;
  }
  std::uint32_t& mask =
      record != nullptr ? record->diagnostic_mask : filter_masks_[filter % GC_FILTERS];
  if ((mask & bit) != 0) return false;
  mask |= bit;
  return true;
}

}  // namespace quorvan::driver
