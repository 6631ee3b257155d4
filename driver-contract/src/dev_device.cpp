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

namespace filtering = platform::filtering;

struct Range {
  std::array<std::uint8_t, 4> address;
  std::uint8_t prefix;
};
// The non-public IPv4 ranges.
constexpr Range kNonPublicV4[] = {
    {{0, 0, 0, 0}, 8},      {{10, 0, 0, 0}, 8},    {{127, 0, 0, 0}, 8},     {{100, 64, 0, 0}, 10},
    {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12}, {{192, 168, 0, 0}, 16},  {{192, 0, 0, 0}, 24},
    {{192, 0, 2, 0}, 24},   {{198, 18, 0, 0}, 15}, {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24},
    {{224, 0, 0, 0}, 3},
};
struct Range6 {
  std::array<std::uint8_t, 4> head;  // the first bytes; the rest are zero
  std::uint8_t prefix;
};
// The non-public IPv6 ranges after the mapped IPv4 ones.
constexpr Range6 kNonPublicV6[] = {
    {{0, 0, 0, 0}, 96},   {{0xFC, 0, 0, 0}, 7},           {{0xFE, 0x80, 0, 0}, 10},
    {{0xFF, 0, 0, 0}, 8}, {{0x20, 0x01, 0x0D, 0xB8}, 32}, {{0x00, 0x64, 0xFF, 0x9B}, 32},
};

filtering::Condition condition(filtering::ConditionField field, filtering::ValueType type,
                               std::uint64_t number, std::vector<std::uint8_t> bytes = {}) {
  return {field, filtering::Match::equal, {type, number, std::move(bytes)}};
}

std::vector<filtering::Condition> selected(const std::vector<std::uint8_t>& app_id,
                                           std::uint8_t protocol) {
  return {condition(filtering::ConditionField::app_id, filtering::ValueType::byte_blob, 0, app_id),
          condition(filtering::ConditionField::ip_protocol, filtering::ValueType::uint8, protocol)};
}

void add_non_public(std::vector<filtering::Condition>& conditions, bool v6) {
  using filtering::ConditionField;
  using filtering::ValueType;
  for (const Range& r : kNonPublicV4) {
    if (!v6) {
      conditions.push_back(condition(ConditionField::remote_address, ValueType::v4_addr_mask,
                                     r.prefix, {r.address.begin(), r.address.end()}));
      continue;
    }
    std::vector<std::uint8_t> mapped(16, 0);
    mapped[10] = mapped[11] = 0xFF;
    std::copy(r.address.begin(), r.address.end(), mapped.begin() + 12);
    conditions.push_back(condition(ConditionField::remote_address, ValueType::v6_addr_mask,
                                   r.prefix + 96u, std::move(mapped)));
  }
  if (!v6) return;
  for (const Range6& r : kNonPublicV6) {
    std::vector<std::uint8_t> address(16, 0);
    std::copy(r.head.begin(), r.head.end(), address.begin());
    conditions.push_back(
        condition(ConditionField::remote_address, ValueType::v6_addr_mask, r.prefix, address));
  }
}

}  // namespace

namespace wfp {

Objects objects_for(const std::vector<std::uint8_t>& app_id) {
  using filtering::ActionType;
  using filtering::Layer;
  Objects o;
  o.provider.key = kProvider;
  o.provider.name = "Quorvan V1 Dev route";
  o.sublayer.key = kSublayer;
  o.sublayer.name = "Quorvan V1 Dev selected application";
  o.sublayer.provider = kProvider;
  o.sublayer.weight = kSublayerWeight;
  struct CalloutRow {
    Guid key;
    Layer layer;
    const char* name;
  };
  const CalloutRow callouts[] = {
      {kTcpRedirectV4, Layer::connect_redirect_v4, "Quorvan V1 Dev TCP IPv4 redirect"},
      {kTcpRedirectV6, Layer::connect_redirect_v6, "Quorvan V1 Dev TCP IPv6 redirect"},
      {kUdpFlowV4, Layer::flow_established_v4, "Quorvan V1 Dev UDP IPv4 flow"},
      {kUdpCaptureV4, Layer::datagram_data_v4, "Quorvan V1 Dev UDP IPv4 capture"},
      {kUdpFlowV6, Layer::flow_established_v6, "Quorvan V1 Dev UDP IPv6 flow"},
      {kUdpCaptureV6, Layer::datagram_data_v6, "Quorvan V1 Dev UDP IPv6 capture"},
  };
  for (const auto& row : callouts) {
    filtering::Callout c;
    c.key = row.key;
    c.name = row.name;
    c.provider = kProvider;
    c.applicable_layer = row.layer;
    o.callouts.push_back(std::move(c));
  }
  const auto outbound_udp = [] {
    return std::vector<filtering::Condition>{
        condition(filtering::ConditionField::ip_protocol, filtering::ValueType::uint8, 17),
        condition(filtering::ConditionField::direction, filtering::ValueType::uint32, 0)};
  };
  auto non_public = [&](bool v6) {
    auto conditions = selected(app_id, 6);
    add_non_public(conditions, v6);
    return conditions;
  };
  struct FilterRow {
    const char* name;
    Layer layer;
    std::vector<filtering::Condition> conditions;
    ActionType action;
    Guid callout;
  };
  const FilterRow filters[] = {
      {"Quorvan V1 Dev selected TCP IPv4 non-public",
       Layer::connect_redirect_v4,
       non_public(false),
       ActionType::permit,
       {}},
      {"Quorvan V1 Dev selected TCP IPv6 non-public",
       Layer::connect_redirect_v6,
       non_public(true),
       ActionType::permit,
       {}},
      {"Quorvan V1 Dev selected TCP IPv4", Layer::connect_redirect_v4, selected(app_id, 6),
       ActionType::callout_terminating, kTcpRedirectV4},
      {"Quorvan V1 Dev selected TCP IPv6", Layer::connect_redirect_v6, selected(app_id, 6),
       ActionType::callout_terminating, kTcpRedirectV6},
      {"Quorvan V1 Dev selected UDP IPv4 flow", Layer::flow_established_v4, selected(app_id, 17),
       ActionType::callout_inspection, kUdpFlowV4},
      {"Quorvan V1 Dev selected UDP IPv6 flow", Layer::flow_established_v6, selected(app_id, 17),
       ActionType::callout_inspection, kUdpFlowV6},
      {"Quorvan V1 Dev selected UDP IPv4 datagram", Layer::datagram_data_v4, outbound_udp(),
       ActionType::callout_terminating, kUdpCaptureV4},
      {"Quorvan V1 Dev selected UDP IPv6 datagram", Layer::datagram_data_v6, outbound_udp(),
       ActionType::callout_terminating, kUdpCaptureV6},
  };
  std::uint32_t n = 0;
  for (const auto& row : filters) {
    filtering::Filter f;
    // Fixed keys, so a reader finds each filter again: the sublayer's, numbered in Data1.
    f.key = kSublayer;
    f.key.data1 = 0x777AF001 + n++;
    f.name = row.name;
    f.provider = kProvider;
    f.sublayer = kSublayer;
    f.layer = row.layer;
    f.conditions = row.conditions;
    f.action = row.action;
    f.callout = row.callout;
    o.filters.push_back(std::move(f));
  }
  return o;
}

}  // namespace wfp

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
