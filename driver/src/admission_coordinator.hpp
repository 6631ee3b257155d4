#pragma once

// The admission coordinator: its start and shutdown, the refusal ring that explains the first
// refusal of each call (read back with GAI1 action 10), the selections the route service makes
// with its GAI1 requests, the read-only replies (retirement enumeration, unload status), and the
// route authority the route coordinator gives a selection by publishing a scope for it.
// Selections are held in memory only: the durable selection objects and the admission callouts
// that would enforce them are not built, so a selection vetoes no connect yet, and the
// installation policy check refuses at the admission provider it cannot find.

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "admission_state.hpp"
#include "driver/native_records.hpp"
#include "platform/kernel_model.hpp"

#include "driver/driver_entry.hpp"

namespace quorvan::driver {

// One entry of the refusal ring.
struct AdmissionRefusal {
  std::uint64_t seq = 0;
  std::uint64_t request = 0;
  std::uint64_t tick = 0;  // interrupt time, ms
  std::uint32_t step = 0;
  std::uint32_t status = 0;
  std::uint32_t observed = 0;
  std::uint32_t expected = 0;
  std::uint32_t entry = 0;
  std::uint32_t action = 0;
  std::uint32_t kind = 0;
  std::uint32_t where = 0;
  std::uint32_t state = 0;
};

class AdmissionCoordinator {
 public:
  // The kernel's clock stamps ring entries (0 without one).
  explicit AdmissionCoordinator(const platform::kernel::Kernel* kernel = nullptr)
      : kernel_(kernel) {}

  // G2AInitialize: 0 on success, 7 when an owner already exists.
  std::uint32_t initialize();
  // G2AShutdown and G2AUnloadQuiesce: the owner ends; later reports have no effect.
  void shutdown();
  // G2AReportRouting.
  void report_routing(std::uint32_t step, std::uint32_t function, const std::uint8_t* input,
                      std::uint32_t input_length, std::uint32_t role);
  // The routing refusals of the ring, oldest first.
  std::vector<RoutingRefusal> refusals() const;
  // G2AReportDispatch: the dispatcher's own refusal of a GAI1 request.
  void report_dispatch(std::uint32_t step, std::uint32_t kind, std::uint32_t action,
                       std::uint32_t observed, std::uint32_t expected, std::uint64_t request_id);
  // The whole ring, oldest first.
  std::vector<AdmissionRefusal> ring() const;

  // G2AControl for actions 1 (select), 3 (Direct lease), 4 (revoke), 5 (status), 6 (unselect)
  // and 8 (installation policy): G2_OK, G2_NOT_VERIFIED, G2_LIMIT or G2A_BARRIER_PENDING.
  struct Control {
    std::uint64_t selection = 0;
    std::uint64_t authorization = 0;
    std::uint32_t remaining = 0;
  };
  std::uint32_t control(ByteView request, std::uint64_t ceiling, std::uint64_t now, Control& out);
  // G2AEnumerate (action 7): the first 192 bytes of the 224-byte answer.
  std::uint32_t enumerate(ByteView request, std::array<std::uint8_t, 192>& out);
  // G2AUnloadStatus (action 9) and G2AReadRefusals (action 10); `out` is zeroed first.
  std::uint32_t unload_status(ByteView request, const Id16& driver,
                              std::array<std::uint8_t, 64>& out);
  std::uint32_t read_refusals(ByteView request, const Id16& driver,
                              std::array<std::uint8_t, 2112>& out);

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
    // The selecting request's header, the generation at 32 (the action 6 once unselected).
    std::array<std::uint8_t, 192> policy{};
  };
  bool barrier(const Row& row) const { return row.last_scope[0] != 0 || row.last_scope[1] != 0; }
  std::uint32_t select(ByteView request, Control& out);
  std::uint32_t unselect(std::size_t row, std::uint64_t previous, Control& out);
  std::uint32_t installation_policy(ByteView request);
  std::uint32_t open(const Id16& installation, bool create);
  // Read-only request shapes of actions 9 and 10.
  bool unload_shape(ByteView request, std::uint32_t action) const;
  std::uint32_t unload_read(ByteView request, std::uint32_t action);
  std::uint64_t now() const;

  // The first refusal of the call running under the writer; reported once at its end.
  struct Diag {
    bool recorded = false;
    std::uint32_t kind = 0;
    std::uint32_t step = 0;
    std::uint32_t status = 0;
    std::uint32_t where = 0;
    std::uint32_t observed = 0;
    std::uint32_t expected = 0;
    std::uint32_t fails = 0;
    std::uint32_t phase = 0;
    std::uint64_t request = 0;
  };
  void begin(ByteView request);
  std::uint32_t fail(std::uint32_t kind, std::uint32_t step, std::uint32_t at,
                     std::uint32_t observed, std::uint32_t expected, std::uint32_t status = 0);
  void report(std::uint32_t entry, std::uint32_t action, std::uint32_t result);
  void ring_write(const AdmissionRefusal& entry);

  const platform::kernel::Kernel* kernel_;
  mutable std::mutex mutex_;
  bool owner_ = false;
  Id16 installation_{};  // the owner's, once a selection bound it
  Diag diag_;
  // The refusal ring lives outside the owner: it is still readable after shutdown.
  static constexpr std::size_t kRingEntries = 32;
  mutable std::mutex ring_mutex_;
  std::array<AdmissionRefusal, kRingEntries> ring_{};
  std::uint64_t ring_total_ = 0;
  // The writer serialises control requests and route publication; mutex_ guards the tables.
  std::mutex writer_;
  admission::State state_;
  std::array<Row, admission::kRows> rows_{};
  const void* attached_ = nullptr;
};

}  // namespace quorvan::driver
