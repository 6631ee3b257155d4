#include "v1_start_lease.hpp"

#include <algorithm>

#include "platform/processes/performance_counter.hpp"

namespace quorvan::v1_client_service {

V1LifecycleRecord new_lifecycle_record(std::uint64_t instance,
                                       std::optional<std::uint64_t> counter_at_creation) {
  V1LifecycleRecord record;
  record.instance = instance;
  record.service_start_floor = counter_at_creation.value_or(UINT64_MAX);
  return record;
}

std::optional<api_types::V1StartLease> reserve_start_lease(V1LifecycleRecord& record,
                                                           std::uint64_t generation,
                                                           std::uint64_t attempt,
                                                           std::uint64_t counter) {
  if (attempt == 0 || generation > counter || generation <= record.service_start_floor ||
      generation <= record.stop_generation_floor) {
    return std::nullopt;
  }
  if (record.pending_intent) {
    if (generation < record.pending_generation ||
        (generation == record.pending_generation && attempt < record.pending_attempt)) {
      return std::nullopt;
    }
    if (generation == record.pending_generation && attempt == record.pending_attempt) {
      if (record.lease_seq <= record.consumed_floor) return std::nullopt;
      return api_types::V1StartLease{record.instance, record.lease_seq};
    }
  }
  record.consumed_floor = record.lease_seq;
  record.lease_seq += 1;
  record.pending_intent = true;
  record.pending_generation = generation;
  record.pending_attempt = attempt;
  return api_types::V1StartLease{record.instance, record.lease_seq};
}

bool consume_start_lease(V1LifecycleRecord& record,
                         const std::optional<api_types::V1StartLease>& lease) {
  if (!lease || lease->instance != record.instance || lease->seq != record.lease_seq ||
      lease->seq <= record.consumed_floor) {
    return false;
  }
  record.consumed_floor = lease->seq;
  record.started = true;
  record.started_seq = lease->seq;
  record.started_intent = record.pending_intent;
  record.started_generation = record.pending_generation;
  return true;
}

namespace {

// What a cut at `cut` (with the cut sequence `cut_seq`) does to the floors and the running route.
bool cut_leases(V1LifecycleRecord& record, std::uint64_t cut, bool pending_covered) {
  record.consumed_floor = std::max(record.consumed_floor, cut);
  if (pending_covered && record.pending_intent) {
    record.stop_generation_floor = std::max(record.stop_generation_floor, record.pending_generation);
  }
  if (record.started && record.started_seq <= cut && record.started_intent) {
    record.stop_generation_floor = std::max(record.stop_generation_floor, record.started_generation);
  }
  if (record.started && record.started_seq > cut) return false;
  record.started = false;
  record.started_intent = false;
  return true;
}

}  // namespace

StopIntentOutcome apply_stop_intent(V1LifecycleRecord& record, std::uint64_t generation,
                                    std::uint64_t counter) {
  if (generation > counter) return StopIntentOutcome::from_the_future;
  if (generation <= record.service_start_floor) return StopIntentOutcome::ignore;
  record.stop_generation_floor = std::max(record.stop_generation_floor, generation);
  std::uint64_t cut_seq = 0;
  if (record.pending_intent && record.pending_generation <= generation) {
    cut_seq = record.lease_seq;
  } else if (record.started_intent && record.started_generation > generation) {
    cut_seq = 0;
  } else if (record.started) {
    cut_seq = record.started_seq;
  }
  std::uint64_t cut = std::min(record.lease_seq, cut_seq);
  bool stop = cut_leases(record, cut, record.lease_seq <= cut_seq);
  return stop ? StopIntentOutcome::stop : StopIntentOutcome::ignore;
}

bool apply_stop_through_lease(V1LifecycleRecord& record, std::uint64_t instance,
                              std::uint64_t seq) {
  if (instance != record.instance) return false;
  std::uint64_t cut = std::min(record.lease_seq, seq);
  return cut_leases(record, cut, seq >= record.lease_seq);
}

void apply_stop_all(V1LifecycleRecord& record, std::uint64_t generation) {
  record.stop_generation_floor = std::max(record.stop_generation_floor, generation);
  record.consumed_floor = record.lease_seq;
  record.started = false;
  record.started_intent = false;
}

base::Result<std::uint64_t> read_intent_counter() {
  const auto count = platform::read_performance_counter();
  if (!count) return base::fail("connection intent counter unavailable");
  if (*count <= 0) return base::fail("invalid connection intent counter");
  return static_cast<std::uint64_t>(*count) + 2;
}

}  // namespace quorvan::v1_client_service
