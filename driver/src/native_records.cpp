#include "driver/native_records.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <tuple>

namespace quorvan::driver {
namespace {

// Writes fields at fixed offsets into a zero-filled record.
class Out {
 public:
  explicit Out(std::size_t size) : bytes_(size, 0) {}
  Out(std::size_t size, std::string_view tag, std::uint16_t version, std::uint16_t length)
      : bytes_(size, 0) {
    std::memcpy(bytes_.data(), tag.data(), 4);
    u16(4, version);
    u16(6, length);
  }
  void u8(std::size_t at, std::uint8_t value) { bytes_[at] = value; }
  void u16(std::size_t at, std::uint16_t value) { le(at, value, 2); }
  void u32(std::size_t at, std::uint32_t value) { le(at, value, 4); }
  void u64(std::size_t at, std::uint64_t value) { le(at, value, 8); }
  void put(std::size_t at, ByteView value) {
    if (!value.empty()) std::memcpy(bytes_.data() + at, value.data(), value.size());
  }
  Bytes take() { return std::move(bytes_); }

 private:
  void le(std::size_t at, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes_[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  Bytes bytes_;
};

// Reads fields at fixed offsets; the caller has checked the size.
class In {
 public:
  explicit In(ByteView bytes) : bytes_(bytes) {}
  std::size_t size() const { return bytes_.size(); }
  std::uint8_t u8(std::size_t at) const { return bytes_[at]; }
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(le(at, 2)); }
  std::uint32_t u32(std::size_t at) const { return static_cast<std::uint32_t>(le(at, 4)); }
  std::uint64_t u64(std::size_t at) const { return le(at, 8); }
  template <std::size_t N>
  std::array<std::uint8_t, N> arr(std::size_t at) const {
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), bytes_.data() + at, N);
    return out;
  }
  Bytes range(std::size_t at, std::size_t size) const {
    return Bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes_.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
  bool zero(std::size_t at, std::size_t size) const {
    return std::all_of(bytes_.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes_.begin() + static_cast<std::ptrdiff_t>(at + size),
                       [](std::uint8_t b) { return b == 0; });
  }
  bool nonzero(std::size_t at, std::size_t size) const { return !zero(at, size); }
  bool tag_is(std::string_view tag) const {
    return bytes_.size() >= 4 && std::memcmp(bytes_.data(), tag.data(), 4) == 0;
  }

 private:
  std::uint64_t le(std::size_t at, int size) const {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | bytes_[at + i];
    return value;
  }
  ByteView bytes_;
};

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& value) {
  return std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; });
}

base::Failure<base::Error> refuse(std::string_view tag, std::string_view field) {
  return base::fail(std::string(tag) + " " + std::string(field));
}

// Tag, version, and a length field equal to both the record's size and `size`.
bool header_is(const In& in, std::string_view tag, std::uint16_t version, std::size_t size) {
  return in.size() == size && in.tag_is(tag) && in.u16(4) == version && in.u16(6) == size;
}

// The common request header with a non-zero request id.
bool request_header_is(const In& in, std::string_view tag, std::size_t size) {
  return header_is(in, tag, 1, size) && in.u64(8) != 0;
}

void put_id(Out& out, std::size_t at, const auto& value) {
  out.put(at, ByteView(value));
}

bool family_ok(std::uint32_t family) {
  return family == 4 || family == 6;
}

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
    if (b0 == 0 || b0 == 10 || b0 == 127 || b0 >= 224) return false;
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

Bytes encode(const NativeTuple& t) {
  Out out(kTupleBytes);
  put_id(out, 0, t.local);
  put_id(out, 16, t.remote);
  out.u16(32, t.local_port);
  out.u16(34, t.remote_port);
  out.u32(36, t.family);
  out.u32(40, t.compartment);
  return out.take();
}

base::Result<NativeTuple> decode_tuple(ByteView bytes) {
  if (bytes.size() != kTupleBytes) return refuse("G2N_TUPLE", "size");
  In in(bytes);
  NativeTuple t{in.arr<16>(0), in.arr<16>(16), in.u16(32), in.u16(34), in.u32(36), in.u32(40)};
  if (!family_ok(t.family)) return refuse("G2N_TUPLE", "family");
  return t;
}

// ---- EPH1 -----------------------------------------------------------------------------------

Bytes encode(const Eph1& r) {
  Out out(kEph1Bytes, "EPH1", 1, kEph1Bytes);
  put_id(out, 16, r.nonce);
  return out.take();
}

base::Result<Eph1> decode_eph1(ByteView bytes) {
  In in(bytes);
  if (!header_is(in, "EPH1", 1, kEph1Bytes)) return refuse("EPH1", "header");
  if (in.u64(8) != 0) return refuse("EPH1", "request_id");
  if (in.zero(16, 16)) return refuse("EPH1", "nonce");
  return Eph1{in.arr<16>(16)};
}

// ---- ESB1 -----------------------------------------------------------------------------------

namespace {
bool app_ok(std::size_t size) {
  return size >= 4 && size <= 4096 && size % 2 == 0;
}
bool sd_ok(std::size_t size) {
  return size >= 48 && size <= 4096;
}
}  // namespace

Bytes encode(const Esb1& r) {
  const std::size_t size = 32 + r.app.size() + r.sd.size();
  Out out(size, "ESB1", 1, static_cast<std::uint16_t>(size));
  out.u64(8, r.request_id);
  out.u32(16, r.family);
  out.u32(20, static_cast<std::uint32_t>(r.app.size()));
  out.u32(24, static_cast<std::uint32_t>(r.sd.size()));
  out.put(32, r.app);
  out.put(32 + r.app.size(), r.sd);
  return out.take();
}

base::Result<Esb1> decode_esb1(ByteView bytes) {
  In in(bytes);
  if (in.size() < 32 || in.size() > 0xFFFF || !request_header_is(in, "ESB1", in.size())) {
    return refuse("ESB1", "header");
  }
  Esb1 r;
  r.request_id = in.u64(8);
  r.family = in.u32(16);
  if (r.family != 0 && !family_ok(r.family)) return refuse("ESB1", "family");
  const std::uint32_t app_bytes = in.u32(20), sd_bytes = in.u32(24);
  if (!app_ok(app_bytes)) return refuse("ESB1", "app_bytes");
  if (!sd_ok(sd_bytes)) return refuse("ESB1", "sd_bytes");
  if (in.nonzero(28, 4)) return refuse("ESB1", "reserved");
  if (32ull + app_bytes + sd_bytes != in.size()) return refuse("ESB1", "length");
  if (in.nonzero(32 + app_bytes - 2, 2) == true) return refuse("ESB1", "app");
  r.app = in.range(32, app_bytes);
  r.sd = in.range(32 + app_bytes, sd_bytes);
  return r;
}

// ---- ELS1 -----------------------------------------------------------------------------------

Bytes encode(const Els1& r) {
  Out out(kEls1Bytes, "ELS1", 1, kEls1Bytes);
  out.u64(8, r.request_id);
  out.u64(16, r.endpoint);
  put_id(out, 32, r.nonce);
  put_id(out, 48, r.local);
  out.u16(64, r.local_port);
  out.u8(66, r.family);
  out.u32(68, r.compartment);
  out.u64(72, r.scope);
  return out.take();
}

base::Result<Els1> decode_els1(ByteView bytes) {
  In in(bytes);
  if (!request_header_is(in, "ELS1", kEls1Bytes)) return refuse("ELS1", "header");
  Els1 r{in.u64(8),  in.u64(16), in.arr<16>(32), in.arr<16>(48),
         in.u16(64), in.u8(66),  in.u32(68),     in.u64(72)};
  if (r.endpoint == 0) return refuse("ELS1", "endpoint");
  if (in.nonzero(24, 8)) return refuse("ELS1", "reserved");
  if (all_zero(r.nonce)) return refuse("ELS1", "nonce");
  if (!family_ok(r.family)) return refuse("ELS1", "family");
  if (!is_loopback_address(r.family, r.local)) return refuse("ELS1", "tuple.local");
  if (r.local_port == 0) return refuse("ELS1", "tuple.local_port");
  if (in.u8(67) != 0) return refuse("ELS1", "reserved");
  if (r.scope == 0) return refuse("ELS1", "scope");
  return r;
}

// ---- EPW1 -----------------------------------------------------------------------------------

Bytes encode(const Epw1& r) {
  Out out(kEpw1Bytes, "EPW1", 1, kEpw1Bytes);
  put_id(out, 8, r.driver);
  put_id(out, 24, r.service);
  put_id(out, 40, r.app);
  put_id(out, 72, r.descriptor);
  put_id(out, 104, r.account);
  put_id(out, 120, r.account_session);
  out.u64(136, r.scope);
  out.u64(144, r.policy);
  out.u64(152, r.policy_value_2);
  out.u64(160, r.listener);
  out.u64(168, r.policy_value_4);
  out.u64(176, r.policy_value_5);
  out.u64(184, r.session_value);
  put_id(out, 192, r.target_key);
  put_id(out, 208, r.target_address);
  put_id(out, 224, r.target_binding);
  put_id(out, 256, r.listener_nonce);
  out.u64(272, r.listener_endpoint);
  put_id(out, 280, r.listening_local);
  out.u16(296, r.listening_local_port);
  out.u8(298, r.listening_family);
  out.u32(300, r.listening_compartment);
  put_id(out, 304, r.ingress_address);
  out.u16(320, r.ingress_port);
  return out.take();
}

base::Result<Epw1> decode_epw1(ByteView bytes) {
  In in(bytes);
  if (!header_is(in, "EPW1", 1, kEpw1Bytes)) return refuse("EPW1", "header");
  if (in.u8(299) != 0 || in.nonzero(322, 14)) return refuse("EPW1", "reserved");
  Epw1 r;
  r.driver = in.arr<16>(8);
  r.service = in.arr<16>(24);
  r.app = in.arr<32>(40);
  r.descriptor = in.arr<32>(72);
  r.account = in.arr<16>(104);
  r.account_session = in.arr<16>(120);
  r.scope = in.u64(136);
  r.policy = in.u64(144);
  r.policy_value_2 = in.u64(152);
  r.listener = in.u64(160);
  r.policy_value_4 = in.u64(168);
  r.policy_value_5 = in.u64(176);
  r.session_value = in.u64(184);
  r.target_key = in.arr<16>(192);
  r.target_address = in.arr<16>(208);
  r.target_binding = in.arr<32>(224);
  r.listener_nonce = in.arr<16>(256);
  r.listener_endpoint = in.u64(272);
  r.listening_local = in.arr<16>(280);
  r.listening_local_port = in.u16(296);
  r.listening_family = in.u8(298);
  r.listening_compartment = in.u32(300);
  r.ingress_address = in.arr<16>(304);
  r.ingress_port = in.u16(320);
  if (r.scope == 0) return refuse("EPW1", "scope");
  return r;
}

// ---- EPP1 -----------------------------------------------------------------------------------

Bytes encode(const Epp1& r) {
  const std::size_t size = 368 + r.app.size() + r.sd.size();
  Out out(size, "EPP1", 1, static_cast<std::uint16_t>(size));
  out.u64(8, r.request_id);
  out.put(16, encode(r.policy));
  out.u32(352, static_cast<std::uint32_t>(r.app.size()));
  out.u32(356, static_cast<std::uint32_t>(r.sd.size()));
  out.u32(360, r.grant_ms);
  out.put(368, r.app);
  out.put(368 + r.app.size(), r.sd);
  return out.take();
}

base::Result<Epp1> decode_epp1(ByteView bytes) {
  In in(bytes);
  if (in.size() < 368 || in.size() > 0xFFFF || !request_header_is(in, "EPP1", in.size())) {
    return refuse("EPP1", "header");
  }
  auto policy = decode_epw1(bytes.subspan(16, kEpw1Bytes));
  if (!policy) return base::fail("EPP1 " + policy.error().message);
  const std::uint32_t app_bytes = in.u32(352), sd_bytes = in.u32(356);
  if (!app_ok(app_bytes)) return refuse("EPP1", "app_bytes");
  if (!sd_ok(sd_bytes)) return refuse("EPP1", "sd_bytes");
  Epp1 r;
  r.request_id = in.u64(8);
  r.policy = std::move(policy).value();
  r.grant_ms = in.u32(360);
  if (r.grant_ms < 1 || r.grant_ms > 30000) return refuse("EPP1", "grant_ms");
  if (in.nonzero(364, 4)) return refuse("EPP1", "reserved");
  if (368ull + app_bytes + sd_bytes != in.size()) return refuse("EPP1", "length");
  if (in.nonzero(368 + app_bytes - 2, 2)) return refuse("EPP1", "app");
  r.app = in.range(368, app_bytes);
  r.sd = in.range(368 + app_bytes, sd_bytes);
  return r;
}

// ---- EGR1 -----------------------------------------------------------------------------------

Bytes encode(const Egr1& r) {
  Out out(kEgr1Bytes, "EGR1", 1, kEgr1Bytes);
  out.u64(8, r.request_id);
  out.u64(16, r.scope);
  out.u64(24, r.previous);
  out.u32(32, r.grant_ms);
  return out.take();
}

base::Result<Egr1> decode_egr1(ByteView bytes) {
  In in(bytes);
  if (!request_header_is(in, "EGR1", kEgr1Bytes)) return refuse("EGR1", "header");
  Egr1 r{in.u64(8), in.u64(16), in.u64(24), in.u32(32)};
  if (r.scope == 0) return refuse("EGR1", "scope");
  if (r.previous == 0) return refuse("EGR1", "previous");
  if (r.grant_ms < 1 || r.grant_ms > 30000) return refuse("EGR1", "grant_ms");
  if (in.nonzero(36, 12)) return refuse("EGR1", "reserved");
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
}  // namespace

Bytes encode(const ScopeRecord& r) {
  Out out(kScopeRecordBytes, scope_tag(r.kind), 1, kScopeRecordBytes);
  out.u64(8, r.request_id);
  out.u64(16, r.scope);
  return out.take();
}

base::Result<ScopeRecord> decode_scope_record(ScopeRecordKind kind, ByteView bytes) {
  In in(bytes);
  const auto tag = scope_tag(kind);
  if (!request_header_is(in, tag, kScopeRecordBytes)) return refuse(tag, "header");
  ScopeRecord r{kind, in.u64(8), in.u64(16)};
  if (r.scope == 0) return refuse(tag, "scope");
  return r;
}

// ---- ERN1, EQL1, EGF1 -----------------------------------------------------------------------

Bytes encode(const LeaseRecord& r) {
  Out out(kLeaseRecordBytes, lease_tag(r.kind), 1, kLeaseRecordBytes);
  out.u64(8, r.request_id);
  out.u64(16, r.receipt);
  out.u64(24, r.renewal);
  out.u64(32, r.proxy_endpoint);
  out.u64(40, r.peer_endpoint);
  return out.take();
}

base::Result<LeaseRecord> decode_lease_record(LeaseRecordKind kind, ByteView bytes) {
  In in(bytes);
  const auto tag = lease_tag(kind);
  if (!request_header_is(in, tag, kLeaseRecordBytes)) return refuse(tag, "header");
  LeaseRecord r{kind, in.u64(8), in.u64(16), in.u64(24), in.u64(32), in.u64(40)};
  if (r.receipt == 0) return refuse(tag, "receipt");
  if (r.renewal == 0) return refuse(tag, "renewal");
  if (r.proxy_endpoint == 0) return refuse(tag, "proxy_endpoint");
  if (r.peer_endpoint == 0 || r.peer_endpoint == r.proxy_endpoint) {
    return refuse(tag, "peer_endpoint");
  }
  return r;
}

// ---- ERQ1 -----------------------------------------------------------------------------------

Bytes encode(const Erq1& r) {
  Out out(kErq1Bytes, "ERQ1", 1, kErq1Bytes);
  out.u64(8, r.request_id);
  put_id(out, 16, r.candidate);
  out.u64(272, r.proxy_endpoint);
  out.u64(280, r.peer_endpoint);
  put_id(out, 288, r.redemption_value_a);
  put_id(out, 304, r.redemption_value_b);
  put_id(out, 320, r.redemption_value_c);
  put_id(out, 336, r.ingress_remote);
  out.u16(352, r.ingress_remote_port);
  out.u8(354, r.family);
  put_id(out, 360, r.proxy_local);
  out.u16(376, r.proxy_local_port);
  put_id(out, 384, r.proxy_remote);
  out.u16(400, r.proxy_remote_port);
  return out.take();
}

base::Result<Erq1> decode_erq1(ByteView bytes) {
  In in(bytes);
  if (!request_header_is(in, "ERQ1", kErq1Bytes)) return refuse("ERQ1", "header");
  In candidate(bytes.subspan(16, 256));
  if (!header_is(candidate, "EPC1", 1, 256) || candidate.u8(9) != 6 || candidate.nonzero(10, 6) ||
      candidate.nonzero(210, 46) || candidate.u8(8) != in.u8(354)) {
    return refuse("ERQ1", "candidate");
  }
  Erq1 r;
  r.request_id = in.u64(8);
  r.candidate = in.arr<256>(16);
  r.proxy_endpoint = in.u64(272);
  r.peer_endpoint = in.u64(280);
  r.redemption_value_a = in.arr<16>(288);
  r.redemption_value_b = in.arr<16>(304);
  r.redemption_value_c = in.arr<16>(320);
  r.ingress_remote = in.arr<16>(336);
  r.ingress_remote_port = in.u16(352);
  r.family = in.u8(354);
  r.proxy_local = in.arr<16>(360);
  r.proxy_local_port = in.u16(376);
  r.proxy_remote = in.arr<16>(384);
  r.proxy_remote_port = in.u16(400);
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
  if (in.nonzero(355, 5)) return refuse("ERQ1", "reserved");
  if (!is_loopback_address(r.family, r.proxy_local)) return refuse("ERQ1", "proxy.local");
  if (r.proxy_local_port == 0) return refuse("ERQ1", "proxy.local_port");
  if (in.nonzero(378, 6)) return refuse("ERQ1", "reserved");
  if (!is_loopback_address(r.family, r.proxy_remote)) return refuse("ERQ1", "proxy.remote");
  if (r.proxy_remote_port == 0) return refuse("ERQ1", "proxy.remote_port");
  if (in.nonzero(402, 14)) return refuse("ERQ1", "reserved");
  return r;
}

// ---- EBQ1, PBQ1, KBQ1 -----------------------------------------------------------------------

Bytes encode(const ChallengeRecord& r) {
  Out out(kChallengeBytes, challenge_tag(r.kind), 1, kChallengeBytes);
  out.u64(8, r.request_id);
  put_id(out, 16, r.challenge);
  return out.take();
}

base::Result<ChallengeRecord> decode_challenge(ChallengeKind kind, ByteView bytes) {
  In in(bytes);
  const auto tag = challenge_tag(kind);
  if (!request_header_is(in, tag, kChallengeBytes)) return refuse(tag, "header");
  ChallengeRecord r{kind, in.u64(8), in.arr<16>(16)};
  if (all_zero(r.challenge)) return refuse(tag, "challenge");
  return r;
}

// ---- EPT1 -----------------------------------------------------------------------------------

Bytes encode(const Ept1& r) {
  const std::size_t size = 360 + kTargetBytes * r.targets.size();
  Out out(size, "EPT1", 1, static_cast<std::uint16_t>(size));
  out.u64(8, r.request_id);
  out.put(16, encode(r.policy));
  out.u32(352, static_cast<std::uint32_t>(r.targets.size()));
  for (std::size_t i = 0; i < r.targets.size(); ++i) {
    const auto& t = r.targets[i];
    const std::size_t at = 360 + kTargetBytes * i;
    put_id(out, at, t.key);
    put_id(out, at + 16, t.address);
    put_id(out, at + 32, t.binding);
    put_id(out, at + 64, t.ingress_address);
    out.u16(at + 80, t.ingress_port);
    out.u8(at + 82, t.family);
    out.u32(at + 84, t.compartment);
  }
  return out.take();
}

base::Result<Ept1> decode_ept1(ByteView bytes) {
  In in(bytes);
  if (in.size() < 360 || in.size() > 0xFFFF || !request_header_is(in, "EPT1", in.size())) {
    return refuse("EPT1", "header");
  }
  auto policy = decode_epw1(bytes.subspan(16, kEpw1Bytes));
  if (!policy) return base::fail("EPT1 " + policy.error().message);
  const std::uint32_t count = in.u32(352);
  if (count < 1 || count > kMostTargets) return refuse("EPT1", "count");
  if (in.nonzero(356, 4)) return refuse("EPT1", "reserved");
  if (in.size() != 360 + kTargetBytes * count) return refuse("EPT1", "length");
  Ept1 r;
  r.request_id = in.u64(8);
  r.policy = std::move(policy).value();
  std::set<Id16> keys;
  std::set<std::tuple<Address, std::uint16_t>> ingress;
  bool has_default = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 360 + kTargetBytes * i;
    NativeTarget t{in.arr<16>(at),  in.arr<16>(at + 16), in.arr<32>(at + 32), in.arr<16>(at + 64),
                   in.u16(at + 80), in.u8(at + 82),      in.u32(at + 84)};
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
    if (in.u8(at + 83) != 0) return refuse("EPT1", "target reserved");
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

Bytes encode(const Eqt2& r) {
  Out out(kEqt2Bytes, "EQT2", 1, kEqt2Bytes);
  out.u64(8, r.request_id);
  put_id(out, 16, r.session);
  out.u64(32, r.after);
  out.u32(40, r.limit);
  out.u32(44, r.mode);
  return out.take();
}

base::Result<Eqt2> decode_eqt2(ByteView bytes) {
  In in(bytes);
  if (!request_header_is(in, "EQT2", kEqt2Bytes)) return refuse("EQT2", "header");
  Eqt2 r{in.u64(8), in.arr<16>(16), in.u64(32), in.u32(40), in.u32(44)};
  if (all_zero(r.session)) return refuse("EQT2", "session");
  if (r.mode > 1) return refuse("EQT2", "mode");
  if (r.mode == 1 && r.after > 64) return refuse("EQT2", "after");
  if (r.limit < 1 || r.limit > 16) return refuse("EQT2", "limit");
  if (in.nonzero(48, 16)) return refuse("EQT2", "reserved");
  return r;
}

// ---- EFS1/EFS2/EFQ1/EFQ2 --------------------------------------------------------------------

Bytes encode(const RecoveryRecord& r) {
  const std::size_t size = !r.fence ? 32 : (r.version == 2 ? 192 : 176);
  const std::string tag = std::string(r.fence ? "EFQ" : "EFS") + (r.version == 2 ? "2" : "1");
  Out out(size, tag, r.version, static_cast<std::uint16_t>(size));
  out.u64(8, r.request_id);
  put_id(out, 16, r.nonce);
  if (r.fence) {
    put_id(out, 32, r.driver_instance);
    put_id(out, 48, r.recovery_session);
    put_id(out, 64, r.installation);
    put_id(out, 80, r.binding_identity);
    put_id(out, 96, r.binding_digest);
    out.u64(128, r.ceiling);
    out.u64(136, r.floor);
    out.u32(144, r.boot_id);
    if (r.version == 2) put_id(out, 176, r.boot_identity);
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
  if (in.tag_is(status_tag) && in.size() == 32) {
    r.fence = false;
  } else if (in.tag_is(fence_tag) && in.size() == (r.version == 2 ? 192u : 176u)) {
    r.fence = true;
  } else {
    return refuse("EFR", "kind");
  }
  r.request_id = in.u64(8);
  if (r.request_id == 0) return refuse("EFR", "request_id");
  r.nonce = in.arr<16>(16);
  if (all_zero(r.nonce)) return refuse("EFR", "nonce");
  if (!r.fence) return r;
  r.driver_instance = in.arr<16>(32);
  r.recovery_session = in.arr<16>(48);
  r.installation = in.arr<16>(64);
  r.binding_identity = in.arr<16>(80);
  r.binding_digest = in.arr<32>(96);
  r.ceiling = in.u64(128);
  r.floor = in.u64(136);
  r.boot_id = in.u32(144);
  if (all_zero(r.driver_instance)) return refuse("EFR", "driver_instance");
  if (all_zero(r.recovery_session)) return refuse("EFR", "recovery_session");
  if (all_zero(r.installation)) return refuse("EFR", "installation");
  if (all_zero(r.binding_identity)) return refuse("EFR", "binding_identity");
  if (all_zero(r.binding_digest)) return refuse("EFR", "binding_digest");
  if (r.ceiling == 0 || r.ceiling <= r.floor) return refuse("EFR", "ceiling");
  if (r.boot_id == 0) return refuse("EFR", "boot_id");
  if (in.nonzero(148, 28)) return refuse("EFR", "reserved");
  if (r.version == 2) {
    r.boot_identity = in.arr<16>(176);
    if (all_zero(r.boot_identity)) return refuse("EFR", "boot_identity");
  }
  return r;
}

// ---- GAI1 header ----------------------------------------------------------------------------

base::Result<AdmissionHeader> decode_admission_header(ByteView bytes) {
  In in(bytes);
  if (in.size() < kAdmissionHeaderBytes || !in.tag_is("GAI1") || in.u16(4) != 1) {
    return refuse("GAI1", "header");
  }
  AdmissionHeader r{in.u64(8), in.u32(16)};
  if (r.request_id == 0) return refuse("GAI1", "request_id");
  return r;
}

// ---- Capability -----------------------------------------------------------------------------

Bytes encode(const CapabilityRecord& r) {
  Out out(kCapabilityBytes);
  out.u16(0, 5);
  out.u16(2, kCapabilityBytes);
  out.u32(4, r.format);
  out.u64(8, r.capabilities);
  put_id(out, 16, r.driver);
  out.u32(56, r.max_executables);
  out.u32(60, r.max_sessions);
  out.u32(64, r.max_endpoints);
  out.u32(68, r.retired);
  return out.take();
}

base::Result<CapabilityRecord> decode_capability(ByteView bytes) {
  In in(bytes);
  if (in.size() != kCapabilityBytes || in.u16(0) != 5 || in.u16(2) != kCapabilityBytes) {
    return refuse("capability", "header");
  }
  if (in.nonzero(32, 24)) return refuse("capability", "reserved");
  return CapabilityRecord{in.u32(4),  in.u64(8),  in.arr<16>(16), in.u32(56),
                          in.u32(60), in.u32(64), in.u32(68)};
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

Bytes encode(const Epn1& r) {
  Out out(kEpn1Bytes, "EPN1", 1, kEpn1Bytes);
  out.u64(8, r.capabilities);
  put_id(out, 16, r.driver);
  put_id(out, 32, r.service);
  put_id(out, 48, r.nonce);
  out.u32(64, r.max_lease_ms);
  out.u32(68, r.candidate_ms);
  out.u32(72, r.receipts);
  return out.take();
}

base::Result<Epn1> decode_epn1(ByteView bytes) {
  In in(bytes);
  if (!header_is(in, "EPN1", 1, kEpn1Bytes)) return refuse("EPN1", "header");
  if (in.nonzero(76, 20)) return refuse("EPN1", "reserved");
  return Epn1{in.u64(8),  in.arr<16>(16), in.arr<16>(32), in.arr<16>(48),
              in.u32(64), in.u32(68),     in.u32(72)};
}

// ---- EAK1 -----------------------------------------------------------------------------------

Bytes encode(const Eak1& r) {
  Out out(kEak1Bytes, "EAK1", 1, kEak1Bytes);
  out.u64(8, r.request_id);
  out.u32(16, r.status);
  out.u32(20, r.operation);
  out.u64(24, r.subject);
  out.u64(32, r.object);
  out.u64(40, r.sequence);
  out.u32(48, r.granted_ms);
  put_id(out, 64, r.driver);
  put_id(out, 80, r.service);
  return out.take();
}

base::Result<Eak1> decode_eak1(ByteView bytes) {
  In in(bytes);
  if (!header_is(in, "EAK1", 1, kEak1Bytes)) return refuse("EAK1", "header");
  if (in.nonzero(52, 12)) return refuse("EAK1", "reserved");
  return Eak1{in.u64(8),  in.u32(16), in.u32(20),     in.u64(24),    in.u64(32),
              in.u64(40), in.u32(48), in.arr<16>(64), in.arr<16>(80)};
}

// ---- ERA1 -----------------------------------------------------------------------------------

Bytes encode(const Era1& r) {
  Out out(kEra1Bytes, "ERA1", 1, static_cast<std::uint16_t>(kEra1Bytes));
  out.u64(8, r.request_id);
  out.u64(24, r.receipt);
  out.u64(32, r.renewal);
  out.u32(40, r.remaining_ms);
  out.u64(48, r.proxy_endpoint);
  out.u64(56, r.peer_endpoint);
  put_id(out, 64, r.endpoint);
  return out.take();
}

base::Result<Era1> decode_era1(ByteView bytes) {
  In in(bytes);
  if (!header_is(in, "ERA1", 1, kEra1Bytes)) return refuse("ERA1", "header");
  if (in.nonzero(16, 8) || in.nonzero(44, 4)) return refuse("ERA1", "reserved");
  return Era1{in.u64(8),  in.u64(24), in.u64(32),     in.u32(40),
              in.u64(48), in.u64(56), in.arr<448>(64)};
}

// ---- EBR1 -----------------------------------------------------------------------------------

Bytes encode(const Ebr1& r) {
  Out out(kEbr1Bytes, "EBR1", 1, kEbr1Bytes);
  out.u64(8, r.request_id);
  out.u32(20, r.boot_id);
  out.u32(24, 1);
  put_id(out, 32, r.driver);
  put_id(out, 48, r.service);
  out.u64(64, r.now_ms);
  put_id(out, 72, r.challenge);
  return out.take();
}

base::Result<Ebr1> decode_ebr1(ByteView bytes) {
  In in(bytes);
  if (!header_is(in, "EBR1", 1, kEbr1Bytes)) return refuse("EBR1", "header");
  if (in.nonzero(16, 4) || in.nonzero(28, 4) || in.nonzero(88, 8)) {
    return refuse("EBR1", "reserved");
  }
  if (in.u32(24) != 1) return refuse("EBR1", "marker");
  return Ebr1{in.u64(8), in.u32(20), in.arr<16>(32), in.arr<16>(48), in.u64(64), in.arr<16>(72)};
}

// ---- PBR1 -----------------------------------------------------------------------------------

Bytes encode(const Pbr1& r) {
  Out out(kPbr1Bytes, "PBR1", 1, kPbr1Bytes);
  out.u64(8, r.request_id);
  out.u64(16, r.ready);
  put_id(out, 32, r.driver);
  put_id(out, 48, r.service);
  put_id(out, 64, r.challenge);
  out.u32(80, 64);
  out.u32(84, r.family);
  out.u32(88, r.busy);
  out.u32(92, 1);
  out.u64(96, r.now_ms);
  return out.take();
}

base::Result<Pbr1> decode_pbr1(ByteView bytes) {
  In in(bytes);
  if (!header_is(in, "PBR1", 1, kPbr1Bytes)) return refuse("PBR1", "header");
  if (in.nonzero(24, 8) || in.nonzero(104, 24)) return refuse("PBR1", "reserved");
  if (in.u32(80) != 64 || in.u32(92) != 1) return refuse("PBR1", "marker");
  Pbr1 r{in.u64(8),      in.u64(16), in.arr<16>(32), in.arr<16>(48),
         in.arr<16>(64), in.u32(84), in.u32(88),     in.u64(96)};
  if (r.ready > 0xFFFF) return refuse("PBR1", "ready");
  if (r.family != 0 && !family_ok(r.family)) return refuse("PBR1", "family");
  if (r.busy > 64) return refuse("PBR1", "busy");
  if (r.now_ms == 0) return refuse("PBR1", "now_ms");
  return r;
}

// ---- EKB1 -----------------------------------------------------------------------------------

Bytes encode(const Ekb1& r) {
  Out out(kEkb1Bytes, "EKB1", 1, kEkb1Bytes);
  out.u64(8, r.request_id);
  put_id(out, 16, r.boot_identity);
  put_id(out, 32, r.driver);
  put_id(out, 48, r.service);
  put_id(out, 64, r.challenge);
  out.u64(80, r.sequence);
  out.u64(88, r.now_ms);
  return out.take();
}

base::Result<Ekb1> decode_ekb1(ByteView bytes) {
  In in(bytes);
  if (!header_is(in, "EKB1", 1, kEkb1Bytes)) return refuse("EKB1", "header");
  if (in.nonzero(96, 32)) return refuse("EKB1", "reserved");
  Ekb1 r{in.u64(8),      in.arr<16>(16), in.arr<16>(32), in.arr<16>(48),
         in.arr<16>(64), in.u64(80),     in.u64(88)};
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
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | e.bytes[at + i]);
  return value;
}
}  // namespace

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

Bytes encode(const Eqr2& r) {
  const std::size_t size = kEqr2HeaderBytes + kDiagnosticEntryBytes * r.entries.size();
  Out out(size, "EQR2", 1, kEqr2HeaderBytes);
  out.u64(8, r.request_id);
  put_id(out, 16, r.driver);
  put_id(out, 32, r.service);
  put_id(out, 48, r.session);
  out.u64(64, r.first);
  out.u64(72, r.last);
  out.u64(80, r.overwritten);
  out.u32(88, static_cast<std::uint32_t>(r.entries.size()));
  out.u32(92, r.flags);
  out.u64(96, r.now_ms);
  out.u64(104, r.after);
  out.u32(112, r.snapshot);
  out.u32(116, r.slots);
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    out.put(kEqr2HeaderBytes + kDiagnosticEntryBytes * i, r.entries[i].bytes);
  }
  return out.take();
}

base::Result<Eqr2> decode_eqr2(ByteView bytes) {
  In in(bytes);
  if (in.size() < kEqr2HeaderBytes || !in.tag_is("EQR2") || in.u16(4) != 1 ||
      in.u16(6) != kEqr2HeaderBytes) {
    return refuse("EQR2", "header");
  }
  const std::uint32_t count = in.u32(88);
  if (count > 16 || in.size() != kEqr2HeaderBytes + kDiagnosticEntryBytes * count) {
    return refuse("EQR2", "count");
  }
  if (in.nonzero(120, 8)) return refuse("EQR2", "reserved");
  Eqr2 r;
  r.request_id = in.u64(8);
  r.driver = in.arr<16>(16);
  r.service = in.arr<16>(32);
  r.session = in.arr<16>(48);
  r.first = in.u64(64);
  r.last = in.u64(72);
  r.overwritten = in.u64(80);
  r.flags = in.u32(92);
  r.now_ms = in.u64(96);
  r.after = in.u64(104);
  r.snapshot = in.u32(112);
  r.slots = in.u32(116);
  for (std::uint32_t i = 0; i < count; ++i) {
    r.entries.push_back(
        {in.arr<kDiagnosticEntryBytes>(kEqr2HeaderBytes + kDiagnosticEntryBytes * i)});
  }
  return r;
}

// ---- EFR2 -----------------------------------------------------------------------------------

Bytes encode(const Efr2& r) {
  Out out(kEfr2Bytes, "EFR2", 2, kEfr2Bytes);
  out.u64(8, r.request_id);
  out.u32(16, r.fence_state);
  out.u32(20, r.kind);
  put_id(out, 24, r.nonce);
  put_id(out, 40, r.driver_instance);
  put_id(out, 56, r.recovery_session);
  out.u32(72, r.boot_id);
  out.u32(76, r.detail);
  out.u64(80, r.floor);
  put_id(out, 88, r.installation);
  put_id(out, 104, r.binding_identity);
  put_id(out, 120, r.binding_digest);
  out.u64(152, r.ceiling);
  out.u64(160, r.now_ms);
  out.u32(168, 1);
  out.u32(172, r.established);
  out.u32(176, r.pending);
  out.u32(180, r.retired);
  put_id(out, 192, r.boot_identity);
  return out.take();
}

base::Result<Efr2> decode_efr2(ByteView bytes) {
  In in(bytes);
  if (!header_is(in, "EFR2", 2, kEfr2Bytes)) return refuse("EFR2", "header");
  if (in.u32(168) != 1) return refuse("EFR2", "marker");
  if (in.nonzero(184, 8)) return refuse("EFR2", "reserved");
  Efr2 r;
  r.request_id = in.u64(8);
  r.fence_state = in.u32(16);
  r.kind = in.u32(20);
  r.nonce = in.arr<16>(24);
  r.driver_instance = in.arr<16>(40);
  r.recovery_session = in.arr<16>(56);
  r.boot_id = in.u32(72);
  r.detail = in.u32(76);
  r.floor = in.u64(80);
  r.installation = in.arr<16>(88);
  r.binding_identity = in.arr<16>(104);
  r.binding_digest = in.arr<32>(120);
  r.ceiling = in.u64(152);
  r.now_ms = in.u64(160);
  r.established = in.u32(172);
  r.pending = in.u32(176);
  r.retired = in.u32(180);
  r.boot_identity = in.arr<16>(192);
  return r;
}

}  // namespace quorvan::driver
