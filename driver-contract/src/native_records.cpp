#include "driver/native_records.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>

#include "api_types/demo_loopback.hpp"
#include "base/little_endian.hpp"
#include "driver/record_layout.hpp"

// Each record's table below is the one statement of where its members sit; its encoder is the
// table and its decoder reads through the table, then runs the record's own checks in order.

namespace quorvan::driver {
namespace {

using layout::block;
using layout::constant;
using layout::field;
using layout::hand;
using layout::In;
using layout::Out;
using layout::record;
using layout::reserved;

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& value) {
  return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}

base::Failure<base::Error> refuse(std::string_view tag, std::string_view what) {
  return base::fail(std::string(tag) + " " + std::string(what));
}

bool family_ok(std::uint32_t family) {
  return family == 4 || family == 6;
}

// Where the scope policy sits inside EPP1 and EPT1.
constexpr std::size_t kPolicyAt = 16;

}  // namespace

bool is_loopback_address(std::uint32_t family, const Address& a) {
  if (family == 4) {
    return a[0] == 127 && std::all_of(a.begin() + 4, a.end(), [](auto b) { return b == 0; });
  }
  if (family == 6) {
    return std::all_of(a.begin(), a.end() - 1, [](auto b) { return b == 0; }) && a[15] == 1;
  }
  return false;
}

bool is_public_address(std::uint32_t family, const Address& a) {
  if (family == 4) {
    if (!std::all_of(a.begin() + 4, a.end(), [](auto b) { return b == 0; })) return false;
    const std::uint8_t b0 = a[0], b1 = a[1], b2 = a[2];
    // Only a demo build's road takes over loopback, where its relays and destination are.
    if (b0 == 127) return api_types::demo_loopback_routes_allowed();
    if (b0 == 0 || b0 == 10 || b0 >= 224) return false;
    if (b0 == 100 && (b1 & 0xC0) == 64) return false;       // 100.64.0.0/10
    if (b0 == 169 && b1 == 254) return false;               // 169.254.0.0/16
    if (b0 == 172 && (b1 & 0xF0) == 16) return false;       // 172.16.0.0/12
    if (b0 == 192 && (b1 == 168 || b1 == 0)) return false;  // 192.168/16, 192.0.x.x
    if (b0 == 192 && b1 == 88 && b2 == 99) return false;    // 192.88.99.0/24
    if (b0 == 198 && (b1 & 0xFE) == 18) return false;       // 198.18.0.0/15
    if (b0 == 198 && b1 == 51) return false;                // 198.51.x.x
    if (b0 == 203 && b1 == 0 && b2 == 113) return false;    // 203.0.113.0/24
    return true;
  }
  if (family == 6) {
    if (a[0] < 0x20 || a[0] > 0x3F) return false;                // 2000::/3 only
    if (a[0] == 0x20 && a[1] == 0x02) return false;              // 2002::/16
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] < 2) return false;  // 2001:0000::/23
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8)
      return false;                                                        // 2001:db8::/32
    if (a[0] == 0x3F && a[1] == 0xFF && (a[2] & 0xF0) == 0) return false;  // 3fff:0000::/20
    return true;
  }
  return false;
}

std::optional<RecordHeader> read_header(ByteView bytes) {
  if (bytes.size() < 8) return std::nullopt;
  In in(bytes);
  RecordHeader header;
  std::memcpy(header.tag.data(), bytes.data(), 4);
  header.version = in.u16(4);
  header.length = in.u16(6);
  return header;
}

// ---- Tuple ----------------------------------------------------------------------------------

namespace {
constexpr auto kTuple = block<NativeTuple>(
    0, kTupleBytes, field(0, &NativeTuple::local), field(16, &NativeTuple::remote),
    field(32, &NativeTuple::local_port), field(34, &NativeTuple::remote_port),
    field(36, &NativeTuple::family), field(40, &NativeTuple::compartment));
}  // namespace

Bytes encode(const NativeTuple& t) {
  return kTuple.encode(t);
}

base::Result<NativeTuple> decode_tuple(ByteView bytes) {
  if (bytes.size() != kTupleBytes) return refuse("G2N_TUPLE", "size");
  const NativeTuple t = kTuple.read(In(bytes));
  if (!family_ok(t.family)) return refuse("G2N_TUPLE", "family");
  return t;
}

// ---- EPH1 -----------------------------------------------------------------------------------

namespace {
constexpr auto kEph1 =
    record<Eph1>("EPH1", 1, kEph1Bytes, reserved(8, 8),  // the request id, always 0
                 field(16, &Eph1::nonce));
}  // namespace

Bytes encode(const Eph1& r) {
  return kEph1.encode(r);
}

base::Result<Eph1> decode_eph1(ByteView bytes) {
  In in(bytes);
  if (!kEph1.header_is(in)) return refuse("EPH1", "header");
  if (!kEph1.reserved_clear(in)) return refuse("EPH1", "request_id");
  const Eph1 r = kEph1.read(in);
  if (all_zero(r.nonce)) return refuse("EPH1", "nonce");
  return r;
}

// ---- ESB1 -----------------------------------------------------------------------------------

namespace {
bool app_ok(std::size_t size) {
  return size >= 4 && size <= 4096 && size % 2 == 0;
}
bool sd_ok(std::size_t size) {
  return size >= 48 && size <= 4096;
}

// The app and sd sizes; the two byte ranges follow the fixed part in that order.
constexpr std::size_t kEsb1AppBytesAt = 20;
constexpr std::size_t kEsb1SdBytesAt = 24;
constexpr auto kEsb1 =
    record<Esb1>("ESB1", 1, 32, field(8, &Esb1::request_id), field(16, &Esb1::family),
                 hand(kEsb1AppBytesAt, 4), hand(kEsb1SdBytesAt, 4), reserved(28, 4));
}  // namespace

Bytes encode(const Esb1& r) {
  const std::size_t size = kEsb1.end + r.app.size() + r.sd.size();
  Out out(size);
  kEsb1.write(out, r, size);
  out.u32(kEsb1AppBytesAt, static_cast<std::uint32_t>(r.app.size()));
  out.u32(kEsb1SdBytesAt, static_cast<std::uint32_t>(r.sd.size()));
  out.put(kEsb1.end, r.app);
  out.put(kEsb1.end + r.app.size(), r.sd);
  return out.take();
}

base::Result<Esb1> decode_esb1(ByteView bytes) {
  In in(bytes);
  if (!kEsb1.variable_request_header_is(in)) return refuse("ESB1", "header");
  Esb1 r = kEsb1.read(in);
  if (r.family != 0 && !family_ok(r.family)) return refuse("ESB1", "family");
  const std::uint32_t app_bytes = in.u32(kEsb1AppBytesAt), sd_bytes = in.u32(kEsb1SdBytesAt);
  if (!app_ok(app_bytes)) return refuse("ESB1", "app_bytes");
  if (!sd_ok(sd_bytes)) return refuse("ESB1", "sd_bytes");
  if (!kEsb1.reserved_clear(in)) return refuse("ESB1", "reserved");
  if (kEsb1.end + app_bytes + sd_bytes != in.size()) return refuse("ESB1", "length");
  if (in.nonzero(kEsb1.end + app_bytes - 2, 2)) return refuse("ESB1", "app");
  r.app = in.range(kEsb1.end, app_bytes);
  r.sd = in.range(kEsb1.end + app_bytes, sd_bytes);
  return r;
}

// ---- ELS1 -----------------------------------------------------------------------------------

namespace {
constexpr auto kEls1 =
    record<Els1>("ELS1", 1, kEls1Bytes, field(8, &Els1::request_id), field(16, &Els1::endpoint),
                 reserved(24, 8), field(32, &Els1::nonce), field(48, &Els1::local),
                 field(64, &Els1::local_port), field(66, &Els1::family), reserved(67, 1),
                 field(68, &Els1::compartment), field(72, &Els1::scope));
}  // namespace

Bytes encode(const Els1& r) {
  return kEls1.encode(r);
}

base::Result<Els1> decode_els1(ByteView bytes) {
  In in(bytes);
  if (!kEls1.request_header_is(in)) return refuse("ELS1", "header");
  const Els1 r = kEls1.read(in);
  if (r.endpoint == 0) return refuse("ELS1", "endpoint");
  if (!kEls1.reserved_clear_nth(in, 0)) return refuse("ELS1", "reserved");
  if (all_zero(r.nonce)) return refuse("ELS1", "nonce");
  if (!family_ok(r.family)) return refuse("ELS1", "family");
  if (!is_loopback_address(r.family, r.local)) return refuse("ELS1", "tuple.local");
  if (r.local_port == 0) return refuse("ELS1", "tuple.local_port");
  if (!kEls1.reserved_clear_nth(in, 1)) return refuse("ELS1", "reserved");
  if (r.scope == 0) return refuse("ELS1", "scope");
  return r;
}

// ---- EPW1 -----------------------------------------------------------------------------------

namespace {
constexpr auto kEpw1 = record<Epw1>(
    "EPW1", 1, kEpw1Bytes, field(8, &Epw1::driver), field(24, &Epw1::service),
    field(40, &Epw1::app), field(72, &Epw1::descriptor), field(104, &Epw1::account),
    field(120, &Epw1::account_session), field(136, &Epw1::scope), field(144, &Epw1::policy),
    field(152, &Epw1::policy_value_2), field(160, &Epw1::listener),
    field(168, &Epw1::policy_value_4), field(176, &Epw1::policy_value_5),
    field(184, &Epw1::session_value), field(192, &Epw1::target_key),
    field(208, &Epw1::target_address), field(224, &Epw1::target_binding),
    field(256, &Epw1::listener_nonce), field(272, &Epw1::listener_endpoint),
    field(280, &Epw1::listening_local), field(296, &Epw1::listening_local_port),
    field(298, &Epw1::listening_family), reserved(299, 1), field(300, &Epw1::listening_compartment),
    field(304, &Epw1::ingress_address), field(320, &Epw1::ingress_port), reserved(322, 14));
}  // namespace

Bytes encode(const Epw1& r) {
  return kEpw1.encode(r);
}

base::Result<Epw1> decode_epw1(ByteView bytes) {
  In in(bytes);
  if (!kEpw1.header_is(in)) return refuse("EPW1", "header");
  if (!kEpw1.reserved_clear(in)) return refuse("EPW1", "reserved");
  const Epw1 r = kEpw1.read(in);
  if (r.scope == 0) return refuse("EPW1", "scope");
  return r;
}

// ---- EPP1 -----------------------------------------------------------------------------------

namespace {
// The app and sd sizes; the two byte ranges follow the fixed part in that order.
constexpr std::size_t kEpp1AppBytesAt = 352;
constexpr std::size_t kEpp1SdBytesAt = 356;
constexpr auto kEpp1 =
    record<Epp1>("EPP1", 1, 368, field(8, &Epp1::request_id), hand(kPolicyAt, kEpw1Bytes),
                 hand(kEpp1AppBytesAt, 4), hand(kEpp1SdBytesAt, 4), field(360, &Epp1::grant_ms),
                 reserved(364, 4));
}  // namespace

Bytes encode(const Epp1& r) {
  const std::size_t size = kEpp1.end + r.app.size() + r.sd.size();
  Out out(size);
  kEpp1.write(out, r, size);
  out.put(kPolicyAt, encode(r.policy));
  out.u32(kEpp1AppBytesAt, static_cast<std::uint32_t>(r.app.size()));
  out.u32(kEpp1SdBytesAt, static_cast<std::uint32_t>(r.sd.size()));
  out.put(kEpp1.end, r.app);
  out.put(kEpp1.end + r.app.size(), r.sd);
  return out.take();
}

base::Result<Epp1> decode_epp1(ByteView bytes) {
  In in(bytes);
  if (!kEpp1.variable_request_header_is(in)) return refuse("EPP1", "header");
  auto policy = decode_epw1(bytes.subspan(kPolicyAt, kEpw1Bytes));
  if (!policy) return base::fail("EPP1 " + policy.error().message);
  const std::uint32_t app_bytes = in.u32(kEpp1AppBytesAt), sd_bytes = in.u32(kEpp1SdBytesAt);
  if (!app_ok(app_bytes)) return refuse("EPP1", "app_bytes");
  if (!sd_ok(sd_bytes)) return refuse("EPP1", "sd_bytes");
  Epp1 r = kEpp1.read(in);
  r.policy = std::move(policy).value();
  if (r.grant_ms < 1 || r.grant_ms > 30000) return refuse("EPP1", "grant_ms");
  if (!kEpp1.reserved_clear(in)) return refuse("EPP1", "reserved");
  if (kEpp1.end + app_bytes + sd_bytes != in.size()) return refuse("EPP1", "length");
  if (in.nonzero(kEpp1.end + app_bytes - 2, 2)) return refuse("EPP1", "app");
  r.app = in.range(kEpp1.end, app_bytes);
  r.sd = in.range(kEpp1.end + app_bytes, sd_bytes);
  return r;
}

// ---- EGR1 -----------------------------------------------------------------------------------

namespace {
constexpr auto kEgr1 =
    record<Egr1>("EGR1", 1, kEgr1Bytes, field(8, &Egr1::request_id), field(16, &Egr1::scope),
                 field(24, &Egr1::previous), field(32, &Egr1::grant_ms), reserved(36, 12));
}  // namespace

Bytes encode(const Egr1& r) {
  return kEgr1.encode(r);
}

base::Result<Egr1> decode_egr1(ByteView bytes) {
  In in(bytes);
  if (!kEgr1.request_header_is(in)) return refuse("EGR1", "header");
  const Egr1 r = kEgr1.read(in);
  if (r.scope == 0) return refuse("EGR1", "scope");
  if (r.previous == 0) return refuse("EGR1", "previous");
  if (r.grant_ms < 1 || r.grant_ms > 30000) return refuse("EGR1", "grant_ms");
  if (!kEgr1.reserved_clear(in)) return refuse("EGR1", "reserved");
  return r;
}

// ---- ERV1, EGS1 -----------------------------------------------------------------------------

namespace {
std::string_view scope_tag(ScopeRecordKind kind) {
  return kind == ScopeRecordKind::revoke ? "ERV1" : "EGS1";
}
std::string_view lease_tag(LeaseRecordKind kind) {
  switch (kind) {
    case LeaseRecordKind::renewal:
      return "ERN1";
    case LeaseRecordKind::query:
      return "EQL1";
    case LeaseRecordKind::refresh:
      return "EGF1";
  }
  return "ERN1";
}
std::string_view challenge_tag(ChallengeKind kind) {
  switch (kind) {
    case ChallengeKind::binding_epoch:
      return "EBQ1";
    case ChallengeKind::binding_proof:
      return "PBQ1";
    case ChallengeKind::boot:
      return "KBQ1";
  }
  return "EBQ1";
}
// The tags of these three tables follow the record's kind.
constexpr auto kScopeRecord = record<ScopeRecord>(
    {}, 1, kScopeRecordBytes, field(8, &ScopeRecord::request_id), field(16, &ScopeRecord::scope));
constexpr auto kLeaseRecord = record<LeaseRecord>(
    {}, 1, kLeaseRecordBytes, field(8, &LeaseRecord::request_id), field(16, &LeaseRecord::receipt),
    field(24, &LeaseRecord::renewal), field(32, &LeaseRecord::proxy_endpoint),
    field(40, &LeaseRecord::peer_endpoint));
constexpr auto kChallenge =
    record<ChallengeRecord>({}, 1, kChallengeBytes, field(8, &ChallengeRecord::request_id),
                            field(16, &ChallengeRecord::challenge));
}  // namespace

Bytes encode(const ScopeRecord& r) {
  return kScopeRecord.encode(r, scope_tag(r.kind));
}

base::Result<ScopeRecord> decode_scope_record(ScopeRecordKind kind, ByteView bytes) {
  In in(bytes);
  const auto tag = scope_tag(kind);
  if (!kScopeRecord.request_header_is(in, tag)) return refuse(tag, "header");
  ScopeRecord r = kScopeRecord.read(in);
  r.kind = kind;
  if (r.scope == 0) return refuse(tag, "scope");
  return r;
}

// ---- ERN1, EQL1, EGF1 -----------------------------------------------------------------------

Bytes encode(const LeaseRecord& r) {
  return kLeaseRecord.encode(r, lease_tag(r.kind));
}

base::Result<LeaseRecord> decode_lease_record(LeaseRecordKind kind, ByteView bytes) {
  In in(bytes);
  const auto tag = lease_tag(kind);
  if (!kLeaseRecord.request_header_is(in, tag)) return refuse(tag, "header");
  LeaseRecord r = kLeaseRecord.read(in);
  r.kind = kind;
  if (r.receipt == 0) return refuse(tag, "receipt");
  if (r.renewal == 0) return refuse(tag, "renewal");
  if (r.proxy_endpoint == 0) return refuse(tag, "proxy_endpoint");
  if (r.peer_endpoint == 0 || r.peer_endpoint == r.proxy_endpoint) {
    return refuse(tag, "peer_endpoint");
  }
  return r;
}

// ---- ERQ1 -----------------------------------------------------------------------------------

namespace {
constexpr auto kErq1 = record<Erq1>(
    "ERQ1", 1, kErq1Bytes, field(8, &Erq1::request_id), field(16, &Erq1::candidate),
    field(272, &Erq1::proxy_endpoint), field(280, &Erq1::peer_endpoint),
    field(288, &Erq1::redemption_value_a), field(304, &Erq1::redemption_value_b),
    field(320, &Erq1::redemption_value_c), field(336, &Erq1::ingress_remote),
    field(352, &Erq1::ingress_remote_port), field(354, &Erq1::family), reserved(355, 5),
    field(360, &Erq1::proxy_local), field(376, &Erq1::proxy_local_port), reserved(378, 6),
    field(384, &Erq1::proxy_remote), field(400, &Erq1::proxy_remote_port), reserved(402, 14));

// The embedded EPC1 record is carried unchanged; only its shape and family are checked here.
bool candidate_ok(const Erq1& r) {
  const In candidate(r.candidate);
  return candidate.tag_is("EPC1") && candidate.u16(4) == 1 && candidate.u16(6) == 256 &&
         candidate.u8(9) == 6 && candidate.zero(10, 6) && candidate.zero(210, 46) &&
         candidate.u8(8) == r.family;
}
}  // namespace

Bytes encode(const Erq1& r) {
  return kErq1.encode(r);
}

base::Result<Erq1> decode_erq1(ByteView bytes) {
  In in(bytes);
  if (!kErq1.request_header_is(in)) return refuse("ERQ1", "header");
  const Erq1 r = kErq1.read(in);
  if (!candidate_ok(r)) return refuse("ERQ1", "candidate");
  if (r.proxy_endpoint == 0) return refuse("ERQ1", "proxy_endpoint");
  if (r.peer_endpoint == 0 || r.peer_endpoint == r.proxy_endpoint) {
    return refuse("ERQ1", "peer_endpoint");
  }
  if (all_zero(r.redemption_value_a)) return refuse("ERQ1", "redemption_value_a");
  if (all_zero(r.redemption_value_b)) return refuse("ERQ1", "redemption_value_b");
  if (all_zero(r.redemption_value_c)) return refuse("ERQ1", "redemption_value_c");
  if (!family_ok(r.family)) return refuse("ERQ1", "family");
  if (!is_public_address(r.family, r.ingress_remote)) return refuse("ERQ1", "ingress.remote");
  if (r.ingress_remote_port == 0) return refuse("ERQ1", "ingress.remote_port");
  if (!kErq1.reserved_clear_nth(in, 0)) return refuse("ERQ1", "reserved");
  if (!is_loopback_address(r.family, r.proxy_local)) return refuse("ERQ1", "proxy.local");
  if (r.proxy_local_port == 0) return refuse("ERQ1", "proxy.local_port");
  if (!kErq1.reserved_clear_nth(in, 1)) return refuse("ERQ1", "reserved");
  if (!is_loopback_address(r.family, r.proxy_remote)) return refuse("ERQ1", "proxy.remote");
  if (r.proxy_remote_port == 0) return refuse("ERQ1", "proxy.remote_port");
  if (!kErq1.reserved_clear_nth(in, 2)) return refuse("ERQ1", "reserved");
  return r;
}

// ---- EBQ1, PBQ1, KBQ1 -----------------------------------------------------------------------

Bytes encode(const ChallengeRecord& r) {
  return kChallenge.encode(r, challenge_tag(r.kind));
}

base::Result<ChallengeRecord> decode_challenge(ChallengeKind kind, ByteView bytes) {
  In in(bytes);
  const auto tag = challenge_tag(kind);
  if (!kChallenge.request_header_is(in, tag)) return refuse(tag, "header");
  ChallengeRecord r = kChallenge.read(in);
  r.kind = kind;
  if (all_zero(r.challenge)) return refuse(tag, "challenge");
  return r;
}

// ---- EPT1 -----------------------------------------------------------------------------------

namespace {
constexpr std::size_t kEpt1CountAt = 352;
constexpr auto kEpt1 =
    record<Ept1>("EPT1", 1, 360, field(8, &Ept1::request_id), hand(kPolicyAt, kEpw1Bytes),
                 hand(kEpt1CountAt, 4), reserved(356, 4));
// One of the `count` targets following the fixed part.
constexpr auto kTarget = block<NativeTarget>(
    0, kTargetBytes, field(0, &NativeTarget::key), field(16, &NativeTarget::address),
    field(32, &NativeTarget::binding), field(64, &NativeTarget::ingress_address),
    field(80, &NativeTarget::ingress_port), field(82, &NativeTarget::family), reserved(83, 1),
    field(84, &NativeTarget::compartment));
}  // namespace

Bytes encode(const Ept1& r) {
  const std::size_t size = kEpt1.end + kTargetBytes * r.targets.size();
  Out out(size);
  kEpt1.write(out, r, size);
  out.put(kPolicyAt, encode(r.policy));
  out.u32(kEpt1CountAt, static_cast<std::uint32_t>(r.targets.size()));
  for (std::size_t i = 0; i < r.targets.size(); ++i) {
    kTarget.write_at(out, r.targets[i], kEpt1.end + kTargetBytes * i);
  }
  return out.take();
}

base::Result<Ept1> decode_ept1(ByteView bytes) {
  In in(bytes);
  if (!kEpt1.variable_request_header_is(in)) return refuse("EPT1", "header");
  auto policy = decode_epw1(bytes.subspan(kPolicyAt, kEpw1Bytes));
  if (!policy) return base::fail("EPT1 " + policy.error().message);
  const std::uint32_t count = in.u32(kEpt1CountAt);
  if (count < 1 || count > kMostTargets) return refuse("EPT1", "count");
  if (!kEpt1.reserved_clear(in)) return refuse("EPT1", "reserved");
  if (in.size() != kEpt1.end + kTargetBytes * count) return refuse("EPT1", "length");
  Ept1 r = kEpt1.read(in);
  r.policy = std::move(policy).value();
  std::set<Id16> keys;
  std::set<std::tuple<Address, std::uint16_t>> ingress;
  bool has_default = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = kEpt1.end + kTargetBytes * i;
    const NativeTarget t = kTarget.read(in, at);
    if (all_zero(t.key)) return refuse("EPT1", "target key");
    if (all_zero(t.address)) return refuse("EPT1", "target address");
    if (t.family == 4 &&
        std::any_of(t.address.begin() + 4, t.address.end(), [](auto b) { return b != 0; })) {
      return refuse("EPT1", "target address");
    }
    if (all_zero(t.binding)) return refuse("EPT1", "target binding");
    if (t.family != r.policy.listening_family) return refuse("EPT1", "target family");
    if (!is_public_address(t.family, t.ingress_address)) return refuse("EPT1", "target ingress");
    if (t.ingress_port == 0) return refuse("EPT1", "target ingress_port");
    if (!kTarget.reserved_clear(in, at)) return refuse("EPT1", "target reserved");
    if (t.compartment != r.policy.listening_compartment) {
      return refuse("EPT1", "target compartment");
    }
    if (!keys.insert(t.key).second) return refuse("EPT1", "duplicate target key");
    if (!ingress.insert({t.ingress_address, t.ingress_port}).second) {
      return refuse("EPT1", "duplicate target ingress");
    }
    has_default =
        has_default ||
        (t.key == r.policy.target_key && t.address == r.policy.target_address &&
         t.binding == r.policy.target_binding && t.ingress_address == r.policy.ingress_address &&
         t.ingress_port == r.policy.ingress_port);
    r.targets.push_back(t);
  }
  if (!has_default) return refuse("EPT1", "default target");
  return r;
}

// ---- EQT2 -----------------------------------------------------------------------------------

namespace {
constexpr auto kEqt2 = record<Eqt2>(
    "EQT2", 1, kEqt2Bytes, field(8, &Eqt2::request_id), field(16, &Eqt2::session),
    field(32, &Eqt2::after), field(40, &Eqt2::limit), field(44, &Eqt2::mode), reserved(48, 16));
}  // namespace

Bytes encode(const Eqt2& r) {
  return kEqt2.encode(r);
}

base::Result<Eqt2> decode_eqt2(ByteView bytes) {
  In in(bytes);
  if (!kEqt2.request_header_is(in)) return refuse("EQT2", "header");
  const Eqt2 r = kEqt2.read(in);
  if (all_zero(r.session)) return refuse("EQT2", "session");
  if (r.mode > 1) return refuse("EQT2", "mode");
  if (r.mode == 1 && r.after > 64) return refuse("EQT2", "after");
  if (r.limit < 1 || r.limit > 16) return refuse("EQT2", "limit");
  if (!kEqt2.reserved_clear(in)) return refuse("EQT2", "reserved");
  return r;
}

// ---- EFS1/EFS2/EFQ1/EFQ2 --------------------------------------------------------------------

namespace {
// The tag and version follow the kind, so the header is written and checked by hand; the three
// sections are the status record, the fence fields and the version 2 boot identity.
constexpr auto kRecoveryStatus = block<RecoveryRecord>(8, 32, field(8, &RecoveryRecord::request_id),
                                                       field(16, &RecoveryRecord::nonce));
constexpr auto kRecoveryFence = block<RecoveryRecord>(
    32, 176, field(32, &RecoveryRecord::driver_instance),
    field(48, &RecoveryRecord::recovery_session), field(64, &RecoveryRecord::installation),
    field(80, &RecoveryRecord::binding_identity), field(96, &RecoveryRecord::binding_digest),
    field(128, &RecoveryRecord::ceiling), field(136, &RecoveryRecord::floor),
    field(144, &RecoveryRecord::boot_id), reserved(148, 28));
constexpr auto kRecoveryBootIdentity =
    block<RecoveryRecord>(176, 192, field(176, &RecoveryRecord::boot_identity));

std::size_t recovery_size(bool fence, std::uint16_t version) {
  if (!fence) return kRecoveryStatus.end;
  return version == 2 ? kRecoveryBootIdentity.end : kRecoveryFence.end;
}
}  // namespace

Bytes encode(const RecoveryRecord& r) {
  const std::size_t size = recovery_size(r.fence, r.version);
  const std::string tag = std::string(r.fence ? "EFQ" : "EFS") + (r.version == 2 ? "2" : "1");
  Out out(size);
  out.header(tag, r.version, static_cast<std::uint16_t>(size));
  kRecoveryStatus.write_at(out, r);
  if (r.fence) {
    kRecoveryFence.write_at(out, r);
    if (r.version == 2) kRecoveryBootIdentity.write_at(out, r);
  }
  return out.take();
}

base::Result<RecoveryRecord> decode_recovery(ByteView bytes) {
  In in(bytes);
  if (in.size() < 16 || in.u8(5) != 0 || in.u16(6) != in.size()) {
    return refuse("EFR", "header");
  }
  RecoveryRecord r;
  r.version = in.u8(4);
  if (r.version != 1 && r.version != 2) return refuse("EFR", "version");
  const char digit = r.version == 2 ? '2' : '1';
  const std::string status_tag = std::string("EFS") + digit;
  const std::string fence_tag = std::string("EFQ") + digit;
  if (in.tag_is(status_tag) && in.size() == recovery_size(false, r.version)) {
    r.fence = false;
  } else if (in.tag_is(fence_tag) && in.size() == recovery_size(true, r.version)) {
    r.fence = true;
  } else {
    return refuse("EFR", "kind");
  }
  kRecoveryStatus.read_into(in, r);
  if (r.request_id == 0) return refuse("EFR", "request_id");
  if (all_zero(r.nonce)) return refuse("EFR", "nonce");
  if (!r.fence) return r;
  kRecoveryFence.read_into(in, r);
  if (all_zero(r.driver_instance)) return refuse("EFR", "driver_instance");
  if (all_zero(r.recovery_session)) return refuse("EFR", "recovery_session");
  if (all_zero(r.installation)) return refuse("EFR", "installation");
  if (all_zero(r.binding_identity)) return refuse("EFR", "binding_identity");
  if (all_zero(r.binding_digest)) return refuse("EFR", "binding_digest");
  if (r.ceiling == 0 || r.ceiling <= r.floor) return refuse("EFR", "ceiling");
  if (r.boot_id == 0) return refuse("EFR", "boot_id");
  if (!kRecoveryFence.reserved_clear(in)) return refuse("EFR", "reserved");
  if (r.version == 2) {
    kRecoveryBootIdentity.read_into(in, r);
    if (all_zero(r.boot_identity)) return refuse("EFR", "boot_identity");
  }
  return r;
}

// ---- Capability -----------------------------------------------------------------------------

namespace {
// Its own header: kind 5 and length 72 in two 16-bit words, then the format word.
constexpr auto kCapability = block<CapabilityRecord>(
    0, kCapabilityBytes, constant<std::uint16_t>(0, 5),
    constant<std::uint16_t>(2, static_cast<std::uint16_t>(kCapabilityBytes)),
    field(4, &CapabilityRecord::format), field(8, &CapabilityRecord::capabilities),
    field(16, &CapabilityRecord::driver), field(32, &CapabilityRecord::reserved_a),
    field(48, &CapabilityRecord::reserved_b),
    field(56, &CapabilityRecord::max_executables), field(60, &CapabilityRecord::max_sessions),
    field(64, &CapabilityRecord::max_endpoints), field(68, &CapabilityRecord::retired));
}  // namespace

Bytes encode(const CapabilityRecord& r) {
  return kCapability.encode(r);
}

base::Result<CapabilityRecord> decode_capability(ByteView bytes) {
  In in(bytes);
  if (in.size() != kCapabilityBytes || !kCapability.constants_hold(in)) {
    return refuse("capability", "header");
  }
  return kCapability.read(in);
}

base::Result<CapabilityRecord> check_capability(ByteView bytes, const Id16& expected_driver) {
  auto record = decode_capability(bytes);
  if (!record) return record;
  if (record->retired != 0 && (record->capabilities & kCapabilityRetiredSupport) == 0) {
    return refuse("capability", "retired");
  }
  if (all_zero(record->driver) || record->driver != expected_driver) {
    return refuse("capability", "driver");
  }
  if (record->max_executables < 1 || record->max_executables > 1024 || record->max_sessions < 1 ||
      record->max_sessions > 64 || record->max_endpoints < 1 || record->max_endpoints > 4096) {
    return refuse("capability", "limits");
  }
  return record;
}

// ---- EPN1 -----------------------------------------------------------------------------------

namespace {
constexpr auto kEpn1 =
    record<Epn1>("EPN1", 1, kEpn1Bytes, field(8, &Epn1::capabilities), field(16, &Epn1::driver),
                 field(32, &Epn1::service), field(48, &Epn1::nonce), field(64, &Epn1::max_lease_ms),
                 field(68, &Epn1::candidate_ms), field(72, &Epn1::receipts), reserved(76, 20));
}  // namespace

Bytes encode(const Epn1& r) {
  return kEpn1.encode(r);
}

base::Result<Epn1> decode_epn1(ByteView bytes) {
  In in(bytes);
  if (!kEpn1.header_is(in)) return refuse("EPN1", "header");
  if (!kEpn1.reserved_clear(in)) return refuse("EPN1", "reserved");
  return kEpn1.read(in);
}

// ---- EAK1 -----------------------------------------------------------------------------------

namespace {
constexpr auto kEak1 =
    record<Eak1>("EAK1", 1, kEak1Bytes, field(8, &Eak1::request_id), field(16, &Eak1::status),
                 field(20, &Eak1::operation), field(24, &Eak1::subject), field(32, &Eak1::object),
                 field(40, &Eak1::sequence), field(48, &Eak1::granted_ms), reserved(52, 12),
                 field(64, &Eak1::driver), field(80, &Eak1::service));
}  // namespace

Bytes encode(const Eak1& r) {
  return kEak1.encode(r);
}

base::Result<Eak1> decode_eak1(ByteView bytes) {
  In in(bytes);
  if (!kEak1.header_is(in)) return refuse("EAK1", "header");
  if (!kEak1.reserved_clear(in)) return refuse("EAK1", "reserved");
  return kEak1.read(in);
}

// ---- ERA1 -----------------------------------------------------------------------------------

namespace {
constexpr auto kEra1 = record<Era1>(
    "ERA1", 1, kEra1Bytes, field(8, &Era1::request_id), reserved(16, 8), field(24, &Era1::receipt),
    field(32, &Era1::renewal), field(40, &Era1::remaining_ms), reserved(44, 4),
    field(48, &Era1::proxy_endpoint), field(56, &Era1::peer_endpoint), field(64, &Era1::endpoint));
}  // namespace

Bytes encode(const Era1& r) {
  return kEra1.encode(r);
}

base::Result<Era1> decode_era1(ByteView bytes) {
  In in(bytes);
  if (!kEra1.header_is(in)) return refuse("ERA1", "header");
  if (!kEra1.reserved_clear(in)) return refuse("ERA1", "reserved");
  return kEra1.read(in);
}

// ---- EBR1 -----------------------------------------------------------------------------------

namespace {
constexpr auto kEbr1 =
    record<Ebr1>("EBR1", 1, kEbr1Bytes, field(8, &Ebr1::request_id), reserved(16, 4),
                 field(20, &Ebr1::boot_id), constant<std::uint32_t>(24, 1), reserved(28, 4),
                 field(32, &Ebr1::driver), field(48, &Ebr1::service), field(64, &Ebr1::now_ms),
                 field(72, &Ebr1::challenge), reserved(88, 8));
}  // namespace

Bytes encode(const Ebr1& r) {
  return kEbr1.encode(r);
}

base::Result<Ebr1> decode_ebr1(ByteView bytes) {
  In in(bytes);
  if (!kEbr1.header_is(in)) return refuse("EBR1", "header");
  if (!kEbr1.reserved_clear(in)) return refuse("EBR1", "reserved");
  if (!kEbr1.constants_hold(in)) return refuse("EBR1", "marker");
  return kEbr1.read(in);
}

// ---- PBR1 -----------------------------------------------------------------------------------

namespace {
constexpr auto kPbr1 = record<Pbr1>(
    "PBR1", 1, kPbr1Bytes, field(8, &Pbr1::request_id), field(16, &Pbr1::ready), reserved(24, 8),
    field(32, &Pbr1::driver), field(48, &Pbr1::service), field(64, &Pbr1::challenge),
    field(80, &Pbr1::capacity), field(84, &Pbr1::family), field(88, &Pbr1::busy),
    constant<std::uint32_t>(92, 1), field(96, &Pbr1::now_ms), reserved(104, 24));
}  // namespace

Bytes encode(const Pbr1& r) {
  return kPbr1.encode(r);
}

std::optional<Pbr1Layout> read_pbr1_layout(ByteView bytes) {
  if (bytes.size() != kPbr1Bytes) return std::nullopt;
  const In in(bytes);
  return Pbr1Layout{kPbr1.header_is(in), kPbr1.reserved_clear(in), kPbr1.constants_hold(in),
                    kPbr1.read(in)};
}

base::Result<Pbr1> decode_pbr1(ByteView bytes) {
  const auto read = read_pbr1_layout(bytes);
  if (!read || !read->header) return refuse("PBR1", "header");
  if (!read->reserved_clear) return refuse("PBR1", "reserved");
  if (!read->marker) return refuse("PBR1", "marker");
  const Pbr1& r = read->record;
  if (r.ready > 0xFFFF) return refuse("PBR1", "ready");
  if (r.family != 0 && !family_ok(r.family)) return refuse("PBR1", "family");
  if (r.capacity < 1 || r.capacity > 64) return refuse("PBR1", "capacity");
  if (r.busy > r.capacity) return refuse("PBR1", "busy");
  if (r.now_ms == 0) return refuse("PBR1", "now_ms");
  return r;
}

// ---- EKB1 -----------------------------------------------------------------------------------

namespace {
constexpr auto kEkb1 = record<Ekb1>(
    "EKB1", 1, kEkb1Bytes, field(8, &Ekb1::request_id), field(16, &Ekb1::boot_identity),
    field(32, &Ekb1::driver), field(48, &Ekb1::service), field(64, &Ekb1::challenge),
    field(80, &Ekb1::sequence), field(88, &Ekb1::now_ms), reserved(96, 32));
}  // namespace

Bytes encode(const Ekb1& r) {
  return kEkb1.encode(r);
}

base::Result<Ekb1> decode_ekb1(ByteView bytes) {
  In in(bytes);
  if (!kEkb1.header_is(in)) return refuse("EKB1", "header");
  if (!kEkb1.reserved_clear(in)) return refuse("EKB1", "reserved");
  const Ekb1 r = kEkb1.read(in);
  if (all_zero(r.boot_identity) || all_zero(r.driver) || all_zero(r.service) ||
      r.boot_identity == r.driver || r.boot_identity == r.service || r.driver == r.service) {
    return refuse("EKB1", "identities");
  }
  if (r.now_ms == 0) return refuse("EKB1", "now_ms");
  return r;
}

// ---- EQR2 -----------------------------------------------------------------------------------

namespace {
template <class T>
T entry_field(const DiagnosticEntry& e, std::size_t at) {
  return base::load_le<T>(e.bytes.data() + at);
}

// Every field of an entry, with its offset: writing and reading both walk
// this one list, so the two cannot drift apart.
template <class Event, class Visit>
void diagnostic_layout(Event& e, Visit&& at) {
  at(0, e.sequence);
  at(8, e.native_ms);
  at(16, e.scope);
  at(24, e.candidate);
  at(32, e.endpoint);
  at(40, e.flow);
  at(48, e.filter);
  at(56, e.generation);
  at(64, e.metadata);
  at(68, e.role);
  at(72, e.callout);
  at(76, e.layer);
  at(78, e.kind);
  at(80, e.status);
  at(84, e.action_before);
  at(88, e.action_after);
  at(92, e.rights_before);
  at(96, e.rights_after);
  at(100, e.detail);
  at(104, e.pending_work);
  at(108, e.callbacks);
  at(112, e.flows);
  at(116, e.streams);
  at(120, e.endpoint_sequence);
  at(128, e.flow_sequence);
  at(136, e.capture_sequence);
  at(144, e.compartment);
  at(148, e.interface_index);
  at(152, e.subinterface_index);
  at(156, e.payload_bytes);
  at(160, e.local);
  at(176, e.remote);
  at(192, e.physical_exit);
  at(208, e.policy);
  at(216, e.target_index);
  at(220, e.target_flags);
  at(224, e.local_port);
  at(226, e.remote_port);
  at(228, e.operation);
  at(232, e.work_generation);
  at(240, e.request);
  at(248, e.packet_count);
  at(252, e.observation_flags);
  at(256, e.family);
  at(260, e.redirect_remote);
  at(276, e.redirect_port);
}

using EntryAddress = std::array<std::uint8_t, 16>;
}  // namespace

DiagnosticEntry DiagnosticEntry::of(std::uint64_t sequence, const DiagnosticEvent& event) {
  DiagnosticEntry entry;
  DiagnosticEvent numbered = event;
  numbered.sequence = sequence;
  diagnostic_layout(numbered, [&]<class T>(std::size_t at, const T& value) {
    if constexpr (std::is_same_v<T, EntryAddress>) {
      std::copy(value.begin(), value.end(), entry.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      base::store_le<T>(entry.bytes.data() + at, value);
    }
  });
  return entry;
}

DiagnosticEvent DiagnosticEntry::event() const {
  DiagnosticEvent event;
  diagnostic_layout(event, [&]<class T>(std::size_t at, T& value) {
    if constexpr (std::is_same_v<T, EntryAddress>) {
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), value.size(), value.begin());
    } else {
      value = entry_field<T>(*this, at);
    }
  });
  return event;
}

std::uint64_t DiagnosticEntry::sequence() const {
  return entry_field<std::uint64_t>(*this, 0);
}
std::uint64_t DiagnosticEntry::native_ms() const {
  return entry_field<std::uint64_t>(*this, 8);
}
std::uint64_t DiagnosticEntry::scope() const {
  return entry_field<std::uint64_t>(*this, 16);
}
std::uint64_t DiagnosticEntry::endpoint() const {
  return entry_field<std::uint64_t>(*this, 32);
}
std::uint64_t DiagnosticEntry::generation() const {
  return entry_field<std::uint64_t>(*this, 56);
}
std::uint16_t DiagnosticEntry::kind() const {
  return entry_field<std::uint16_t>(*this, 78);
}
std::uint32_t DiagnosticEntry::status() const {
  return entry_field<std::uint32_t>(*this, 80);
}
std::uint32_t DiagnosticEntry::detail() const {
  return entry_field<std::uint32_t>(*this, 100);
}
std::uint32_t DiagnosticEntry::pending_work() const {
  return entry_field<std::uint32_t>(*this, 104);
}
std::uint32_t DiagnosticEntry::callbacks() const {
  return entry_field<std::uint32_t>(*this, 108);
}
std::uint32_t DiagnosticEntry::flows() const {
  return entry_field<std::uint32_t>(*this, 112);
}
std::uint32_t DiagnosticEntry::streams() const {
  return entry_field<std::uint32_t>(*this, 116);
}
std::uint32_t DiagnosticEntry::packet_count() const {
  return entry_field<std::uint32_t>(*this, 248);
}

namespace {
// The length word names only this fixed part; `count` entries follow it.
constexpr std::size_t kEqr2CountAt = 88;
constexpr auto kEqr2 =
    record<Eqr2>("EQR2", 1, kEqr2HeaderBytes, field(8, &Eqr2::request_id), field(16, &Eqr2::driver),
                 field(32, &Eqr2::service), field(48, &Eqr2::session), field(64, &Eqr2::first),
                 field(72, &Eqr2::last), field(80, &Eqr2::overwritten), hand(kEqr2CountAt, 4),
                 field(92, &Eqr2::flags), field(96, &Eqr2::now_ms), field(104, &Eqr2::after),
                 field(112, &Eqr2::snapshot), field(116, &Eqr2::slots), reserved(120, 8));
}  // namespace

Bytes encode(const Eqr2& r) {
  const std::size_t size = kEqr2.end + kDiagnosticEntryBytes * r.entries.size();
  Out out(size);
  kEqr2.write(out, r, kEqr2.end);
  out.u32(kEqr2CountAt, static_cast<std::uint32_t>(r.entries.size()));
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    out.put(kEqr2.end + kDiagnosticEntryBytes * i, r.entries[i].bytes);
  }
  return out.take();
}

base::Result<Eqr2> decode_eqr2(ByteView bytes) {
  In in(bytes);
  if (!kEqr2.header_leads(in)) return refuse("EQR2", "header");
  const std::uint32_t count = in.u32(kEqr2CountAt);
  if (count > 16 || in.size() != kEqr2.end + kDiagnosticEntryBytes * count) {
    return refuse("EQR2", "count");
  }
  if (!kEqr2.reserved_clear(in)) return refuse("EQR2", "reserved");
  Eqr2 r = kEqr2.read(in);
  for (std::uint32_t i = 0; i < count; ++i) {
    r.entries.push_back({in.arr<kDiagnosticEntryBytes>(kEqr2.end + kDiagnosticEntryBytes * i)});
  }
  return r;
}

// ---- EFR2 -----------------------------------------------------------------------------------

namespace {
constexpr auto kEfr2 = record<Efr2>(
    "EFR2", 2, kEfr2Bytes, field(8, &Efr2::request_id), field(16, &Efr2::fence_state),
    field(20, &Efr2::kind), field(24, &Efr2::nonce), field(40, &Efr2::driver_instance),
    field(56, &Efr2::recovery_session), field(72, &Efr2::boot_id), field(76, &Efr2::detail),
    field(80, &Efr2::floor), field(88, &Efr2::installation), field(104, &Efr2::binding_identity),
    field(120, &Efr2::binding_digest), field(152, &Efr2::ceiling), field(160, &Efr2::now_ms),
    field(168, &Efr2::recovery_flag), field(172, &Efr2::established), field(176, &Efr2::pending),
    field(180, &Efr2::retired), reserved(184, 8), field(192, &Efr2::boot_identity));
}  // namespace

Bytes encode(const Efr2& r) {
  return kEfr2.encode(r);
}

base::Result<Efr2> decode_efr2(ByteView bytes) {
  In in(bytes);
  if (!kEfr2.header_is(in)) return refuse("EFR2", "header");
  if (!kEfr2.constants_hold(in) || in.u32(168) > 1) return refuse("EFR2", "marker");
  if (!kEfr2.reserved_clear(in)) return refuse("EFR2", "reserved");
  return kEfr2.read(in);
}

}  // namespace quorvan::driver
