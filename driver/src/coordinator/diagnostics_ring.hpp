#pragma once

// The coordinator's bounded ring of diagnostic events, paged through by the EQT2 query: mode 0
// pages events by sequence, mode 1 pages a drain snapshot the coordinator takes for the request.
// Recording never blocks a decision and never fails its caller: a full ring overwrites its
// oldest event and counts the loss.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "driver/native_records.hpp"
#include "platform/model/filter_engine.hpp"
#include "platform/model/kernel_model.hpp"

namespace quorvan::driver {

// One draining scope of a snapshot.
struct DrainSlot {
  std::uint64_t cursor = 0;  // 1 to 64: the scope's tracking slot + 1
  std::uint64_t scope = 0;
  std::uint64_t fenced_at = 0;
  std::uint64_t step_since = 0;
  std::uint64_t endpoint = 0;
  std::uint32_t step = 0;
  std::uint32_t detail = 0;
  std::uint32_t pending_tcp = 0;
  std::uint32_t udp_endpoints = 0;
  std::uint32_t udp_flows = 0;
  std::uint32_t udp_io = 0;
};

inline constexpr std::uint16_t kDrainSlotKind = 31;

// A classify outcome's metadata mask, actions and rights: as the callout was handed them, and as
// its decision leaves them (a block takes the write right; a callout that lets the next filter
// decide leaves the classify as it came, continuing while it could still be changed).
void record_classify_actions(DiagnosticEvent& event, const platform::filtering::ClassifyValues& v,
                             const platform::filtering::CalloutDecision& decision);

class DiagnosticsRing {
 public:
  static constexpr std::size_t kEntries = 256;

  // G2DCreate: both identities non-zero and different, at passive level; none otherwise.
  static std::unique_ptr<DiagnosticsRing> create(const Id16& driver, const Id16& service);

  // G2DRecord: at or below dispatch level; a refused event is dropped silently.
  void record(const DiagnosticEvent& event);

  // query_diagnostics_ring: decodes EQT2 and writes EQR2 into `output`; 0 with `written`, or a
  // refusal number (the caller answers it with STATUS_ACCESS_DENIED).
  std::uint32_t query(ByteView request, std::uint64_t now_ms, std::span<const DrainSlot> slots,
                      std::span<std::uint8_t> output, std::uint32_t& written);

 private:
  DiagnosticsRing(const Id16& driver, const Id16& service) : driver_(driver), service_(service) {}
  std::uint32_t event_page(const Eqt2& request, Eqr2& reply) const;
  static std::uint32_t drain_page(const Eqt2& request, std::span<const DrainSlot> slots,
                                  Eqr2& reply);

  platform::kernel::SpinLock lock_;
  Id16 driver_;
  Id16 service_;
  std::uint64_t next_ = 1;
  std::uint64_t overwritten_ = 0;
  std::uint32_t stored_ = 0;
  bool stopped_ = false;
  std::array<DiagnosticEntry, kEntries> entries_{};
};

}  // namespace quorvan::driver
