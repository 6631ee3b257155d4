#pragma once

// The admission coordinator: its start and shutdown, the refusal ring that records
// device-routing refusals, the selections the route service makes with its GAI1 requests, and
// the route authority the route coordinator gives a selection by publishing a scope for it.
// Selections are held in memory only: the durable selection objects and the admission callouts
// that would enforce them are not built, so a selection vetoes no connect yet.

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "admission_state.hpp"
#include "driver/native_records.hpp"

#include "driver/driver_entry.hpp"

namespace quorvan::driver {

class AdmissionCoordinator {
 public:
  // G2AInitialize: 0 on success, 7 when an owner already exists.
  std::uint32_t initialize();
  // G2AShutdown and G2AUnloadQuiesce: the owner ends; later reports have no effect.
  void shutdown();
  // G2AReportRouting.
  void report_routing(std::uint32_t step, std::uint32_t function, const std::uint8_t* input,
                      std::uint32_t input_length, std::uint32_t role);
  std::vector<RoutingRefusal> refusals() const;

  // G2AControl for actions 1 (select), 3 (Direct lease), 4 (revoke) and 5 (status): G2_OK,
  // G2_NOT_VERIFIED, G2_LIMIT or G2A_BARRIER_PENDING; every other action answers kUnsupported.
  struct Control {
    std::uint64_t selection = 0;
    std::uint64_t authorization = 0;
    std::uint32_t remaining = 0;
  };
  std::uint32_t control(ByteView request, std::uint64_t ceiling, std::uint64_t now, Control& out);

  // The route authority interface. The coordinator is known by its address only.
  void attach(const void* coordinator);
  void detach(const void* coordinator);
  void fence_owner(const void* coordinator);
  void owner_drained(const void* coordinator);
  std::uint32_t route_published(std::uint64_t scope, const Bytes32& application,
                                const Bytes32& descriptor, const Id16& account,
                                std::uint64_t selection, std::uint64_t until,
                                std::uint32_t family, std::uint64_t now);
  void revoke_scope(std::uint64_t scope);
  void scope_drained(std::uint64_t scope);
  std::uint32_t ready(std::uint64_t scope, std::uint64_t now) const;

 private:
  struct Row {
    bool active = false;    // selected (a tombstone is kept inactive)
    bool verified = false;  // selected by this owner since load
    std::array<std::uint64_t, 2> last_scope{};  // the route barrier per family
    const void* last_owner = nullptr;
  };
  bool barrier(const Row& row) const { return row.last_scope[0] != 0 || row.last_scope[1] != 0; }
  std::uint32_t select(ByteView request, Control& out);

  static constexpr std::size_t kRingEntries = 64;
  mutable std::mutex mutex_;
  bool owner_ = false;
  std::deque<RoutingRefusal> ring_;
  // The writer serialises control requests and route publication; mutex_ guards the tables.
  std::mutex writer_;
  admission::State state_;
  std::array<Row, admission::kRows> rows_{};
  const void* attached_ = nullptr;
};

}  // namespace quorvan::driver
