#include "quorvan_migration/operations/driver_diagnostics.hpp"

#include <cstdio>
#include <cstring>

#include "base/little_endian.hpp"
#include "platform/model/event_log.hpp"
#include "platform/files/machine_root.hpp"
#include "quorvan_migration/operations/process_checks.hpp"

namespace quorvan::migration {

namespace {

constexpr std::size_t kMagicAt = 40;  // after the fixed part of the error-log packet
constexpr std::size_t kAdmissionBytes = 72;
constexpr std::size_t kIdentityBytes = 48;
// 100-ns units from 1601 to 1970.
constexpr std::uint64_t kEpochDifference = 116'444'736'000'000'000ull;

bool magic_at(std::span<const std::uint8_t> data, std::size_t at, const char* magic) {
  return at + 4 <= data.size() && std::memcmp(data.data() + at, magic, 4) == 0;
}

bool any_magic_at(std::span<const std::uint8_t> data, std::size_t at) {
  return magic_at(data, at, "G2A1") || magic_at(data, at, "G2I1");
}

std::uint32_t word(std::span<const std::uint8_t> data, std::size_t at, std::size_t index) {
  return base::load_le<std::uint32_t>(data.data() + at + 4 * index);
}

std::string hex_upper(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// This process's start in Unix seconds, when it fits 32 bits.
std::optional<std::uint64_t> process_start_seconds() {
  auto own = open_checked_process(platform::current_process_id());
  if (!own.ok()) return std::nullopt;
  auto created = live_process_creation_time(own.value());
  if (!created.ok() || created.value() < kEpochDifference) return std::nullopt;
  const std::uint64_t seconds = (created.value() - kEpochDifference) / 10'000'000;
  if (seconds > 0xFFFF'FFFFull) return std::nullopt;
  return seconds;
}

}  // namespace

std::optional<std::string> format_driver_diagnostic(std::span<const std::uint8_t> data) {
  std::optional<std::size_t> at;
  if (data.size() >= kMagicAt + 4 && any_magic_at(data, kMagicAt)) {
    at = kMagicAt;
  } else {
    for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
      if (any_magic_at(data, i)) {
        at = i;
        break;
      }
    }
  }
  if (!at) return std::nullopt;
  const bool admission = magic_at(data, *at, "G2A1");
  if (data.size() - *at < (admission ? kAdmissionBytes : kIdentityBytes)) return std::nullopt;
  const std::string step = hex_upper(word(data, *at, 2), 4);
  const std::string status = hex_upper(word(data, *at, 3), 8);
  if (!admission) {
    return "g2i-" + step + "-" + status + "-s" + std::to_string(word(data, *at, 4));
  }
  const std::uint32_t place = word(data, *at, 6);
  const std::uint32_t index = place >> 8 & 0xFF;
  const std::uint32_t role = place & 0xFF;
  std::string text = "g2a-" + step + "-" + status + "-p" + std::to_string(place >> 16);
  if (index != 0xFF) text += "i" + std::to_string(index);
  if (role != 0xFF) text += "l" + std::to_string(role);
  return text;
}

std::optional<std::string> read_driver_diagnostic() {
  const auto started = process_start_seconds();
  if (!started) return std::nullopt;
  const std::uint64_t cut_off =
      *started > kDriverDiagnosticLeadSeconds ? *started - kDriverDiagnosticLeadSeconds : 0;
  auto root = platform::machine_root();
  if (!root.ok()) return std::nullopt;
  auto records = platform::read_system_log_backwards(root.value(), kDriverDiagnosticRecordLimit);
  if (!records.ok()) return std::nullopt;
  for (const platform::SourcedEventRecord& entry : records.value()) {
    // Newest first: every record after an older one is older still.
    if (entry.record.time_generated < cut_off) return std::nullopt;
    const std::uint32_t number = entry.record.event_id & 0xFFFF;
    if ((number == 257 || number == 258) && entry.source == kDriverEventSource) {
      if (auto text = format_driver_diagnostic(entry.record.data)) return text;
    }
  }
  return std::nullopt;
}

}  // namespace quorvan::migration
