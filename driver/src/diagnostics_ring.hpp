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
#include "platform/kernel_model.hpp"

namespace quorvan::driver {

// A producer's event: the fields of the 288-byte entry after its sequence. Words no producer
// fills yet stay zero.
struct DiagnosticEvent {
  std::uint64_t native_ms = 0;
  std::uint64_t scope = 0;
  std::uint64_t endpoint = 0;
  std::uint64_t generation = 0;
  std::uint32_t bounded = 0;  // the u32 at entry offset 68, at most 12
  std::uint16_t kind = 0;     // 1 to 33
  std::uint32_t status = 0;
  std::uint32_t detail = 0;
  std::uint32_t pending_work = 0;
  std::uint32_t callbacks = 0;
  std::uint32_t flows = 0;
  std::uint32_t streams = 0;
  std::uint32_t packet_count = 0;
  // A classify outcome's fields: the receipt, flow, filter, metadata flags, callout id, layer id
  // and the action it ended with (the role goes in `bounded`).
  std::uint64_t receipt = 0;
  std::uint64_t flow = 0;
  std::uint64_t filter = 0;
  std::uint32_t metadata = 0;
  std::uint32_t callout = 0;
  std::uint16_t layer = 0;
  std::uint32_t action = 0;  // the action after (the action before, and the rights, below)
  std::uint32_t action_before = 0;
  std::uint32_t rights_before = 0;
  std::uint32_t rights_after = 0;
  // A datagram's or flow's fields: its sequences, tuple, record header and the request it
  // answers.
  std::uint64_t endpoint_sequence = 0;
  std::uint64_t flow_sequence = 0;
  std::uint64_t capture_sequence = 0;
  std::uint32_t compartment = 0;
  std::uint32_t interface_index = 0;
  std::uint32_t subinterface_index = 0;
  std::uint32_t payload_bytes = 0;
  std::array<std::uint8_t, 16> local{};
  std::array<std::uint8_t, 16> remote{};
  std::array<std::uint8_t, 16> physical_exit{};
  std::uint64_t policy = 0;
  std::uint32_t target_index = 0;
  std::uint32_t target_flags = 0;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint32_t operation = 0;
  std::uint64_t work_generation = 0;
  std::uint64_t request = 0;
  std::uint32_t observation_flags = 0;
  std::uint32_t family = 0;
};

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
  static DiagnosticEntry serialize(std::uint64_t sequence, const DiagnosticEvent& event);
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
