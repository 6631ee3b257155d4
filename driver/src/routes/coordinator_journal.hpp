#pragma once

// The endpoint journal of classify: one record per TCP endpoint the coordinator's callouts or
// drains have seen, saying whether it was seen alive and whether it is proven closed, and which
// classify outcomes were reported for it. The records are under the coordinator's table lock
// (the sweep frees a record only while no flow slot, stream lease or listener names its
// endpoint, under that same lock); nothing waits on them.

#include <array>
#include <cstdint>
#include <mutex>

#include "coordinator_filters.hpp"

namespace quorvan::driver {

struct JournalRecord {
  std::uint64_t endpoint = 0;
  std::uint64_t last_seen = 0;
  bool lookup_seen = false;
  bool closed = false;
  std::uint32_t diagnostic_mask = 0;  // one bit per classify outcome reported
};

class EndpointJournal {
 public:
  explicit EndpointJournal(std::mutex& table_lock) : lock_(table_lock) {}

  // One step of an endpoint's record, taking the table lock. The stages:
  //   0 seen by a callout (makes the record): 1 unless proven closed;
  //   1 found alive by management: 1 unless proven closed;
  //   2 proven closed: 1;
  //   3 missing from management: closed when it was found alive before; 1 when so;
  //   4 asks: 1 when proven closed;
  //   5 proven closed (makes the record): 1;
  //   6 found alive by a liveness pass (makes the record): 1 when found alive and not closed;
  //   7 asks: 1 when found alive and not closed.
  // 0 for an endpoint 0, or a stage that does not make a record for an endpoint without one.
  std::uint32_t record(std::uint64_t endpoint, std::uint32_t stage, std::uint64_t now);

  // ---- With the table lock held ----
  std::array<JournalRecord, 1344>& records() { return records_; }
  const std::array<JournalRecord, 1344>& records() const { return records_; }
  // Notes a classify outcome `bit` for the endpoint's record, or for filter entry `filter` when
  // the endpoint has none: false when it was noted before.
  bool first_outcome(std::uint64_t endpoint, std::size_t filter, std::uint32_t bit);
  // The sweep's next record, round the journal.
  std::size_t next_for_sweep() {
    const std::size_t at = cursor_;
    cursor_ = (cursor_ + 1) % records_.size();
    return at;
  }

 private:
  std::mutex& lock_;
  std::array<JournalRecord, 1344> records_{};
  std::uint32_t cursor_ = 0;
  // The classify outcomes reported per filter entry, for classifies without a journal record.
  std::array<std::uint32_t, GC_FILTERS> filter_masks_{};
};

}  // namespace quorvan::driver
