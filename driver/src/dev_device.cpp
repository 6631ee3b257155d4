#include "driver/dev_device.hpp"

#include "base/little_endian.hpp"

namespace quorvan::driver::dev {

namespace {

using api_types::V1DriverDiagnostics;

// The statistics fields after the 4-byte head: 32-bit words first, then 64-bit counters, then
// the two trailing 32-bit words, in one table so the writer and the reader cannot drift apart.
struct Word32 {
  std::size_t at;
  std::uint32_t V1DriverDiagnostics::*field;
};
struct Word64 {
  std::size_t at;
  std::uint64_t V1DriverDiagnostics::*field;
};
constexpr std::size_t kArmedAt = 4;
constexpr Word32 kWords32[] = {
    {8, &V1DriverDiagnostics::arm_flags},
    {12, &V1DriverDiagnostics::lease_remaining_ms},
    {24, &V1DriverDiagnostics::queued_packets},
    {28, &V1DriverDiagnostics::pending_reads},
    {160, &V1DriverDiagnostics::selected_process_id},
    {164, &V1DriverDiagnostics::process_exit_clears},
};
constexpr Word64 kWords64[] = {
    {16, &V1DriverDiagnostics::generation},
    {32, &V1DriverDiagnostics::queued_bytes},
    {40, &V1DriverDiagnostics::queue_drops},
    {48, &V1DriverDiagnostics::capture_failures},
    {56, &V1DriverDiagnostics::selected_flows},
    {64, &V1DriverDiagnostics::selected_datagrams},
    {72, &V1DriverDiagnostics::injected_replies},
    {80, &V1DriverDiagnostics::rejected_replies},
    {88, &V1DriverDiagnostics::injection_failures},
    {96, &V1DriverDiagnostics::injection_loop_bypasses},
    {104, &V1DriverDiagnostics::non_public_bypasses},
    {112, &V1DriverDiagnostics::mapped_bypasses},
    {120, &V1DriverDiagnostics::tcp_redirects},
    {128, &V1DriverDiagnostics::live_flow_contexts},
    {136, &V1DriverDiagnostics::selection_generation},
    {144, &V1DriverDiagnostics::other_process_bypasses},
    {152, &V1DriverDiagnostics::stale_selection_bypasses},
};

}  // namespace

std::vector<std::uint8_t> encode_statistics(const V1DriverDiagnostics& statistics) {
  std::vector<std::uint8_t> out(kStatisticsBytes, 0);
  base::store_le<std::uint16_t>(out.data(), kInterfaceVersion);
  base::store_le<std::uint16_t>(out.data() + 2, static_cast<std::uint16_t>(kStatisticsBytes));
  base::store_le<std::uint32_t>(out.data() + kArmedAt, statistics.armed ? 1 : 0);
  for (const auto& word : kWords32) {
    base::store_le<std::uint32_t>(out.data() + word.at, statistics.*word.field);
  }
  for (const auto& word : kWords64) {
    base::store_le<std::uint64_t>(out.data() + word.at, statistics.*word.field);
  }
  return out;
}

std::optional<V1DriverDiagnostics> decode_statistics(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kStatisticsBytes ||
      base::load_le<std::uint16_t>(bytes.data()) != kInterfaceVersion ||
      base::load_le<std::uint16_t>(bytes.data() + 2) != kStatisticsBytes) {
    return std::nullopt;
  }
  V1DriverDiagnostics statistics;
  statistics.armed = base::load_le<std::uint32_t>(bytes.data() + kArmedAt) != 0;
  for (const auto& word : kWords32) {
    statistics.*word.field = base::load_le<std::uint32_t>(bytes.data() + word.at);
  }
  for (const auto& word : kWords64) {
    statistics.*word.field = base::load_le<std::uint64_t>(bytes.data() + word.at);
  }
  return statistics;
}

}  // namespace quorvan::driver::dev
