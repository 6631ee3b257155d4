// The access list of the admission coordinator's durable objects: each is given a descriptor
// owned by LocalSystem whose protected access list allows LocalSystem alone, and an object read
// back is refused unless its owner and access list still say so.

#include <optional>

#include "admission_namespace.hpp"
#include "base/little_endian.hpp"
#include "driver/native_codes.hpp"

namespace quorvan::driver::admission {

namespace {

using namespace admission_step;

constexpr std::uint32_t kStepNsProviderAcl = 0x0206;
constexpr std::uint32_t kStepNsSublayerAcl = 0x0215;
constexpr std::uint32_t kStepNsCalloutAcl = 0x0226;
constexpr std::uint32_t kStepCtxAcl = 0x030B;
constexpr std::uint32_t kStepFilterAcl = 0x040E;

// Access-list reasons, the observed word of the steps above.
constexpr std::uint32_t kAclQuery = 1;
constexpr std::uint32_t kAclSdInvalid = 2;
constexpr std::uint32_t kAclOwner = 3;
constexpr std::uint32_t kAclDaclAbsent = 4;
constexpr std::uint32_t kAclAceCount = 5;
constexpr std::uint32_t kAclGetAce = 6;
constexpr std::uint32_t kAclAceType = 7;
constexpr std::uint32_t kAclAceSid = 9;
constexpr std::uint32_t kAclAceMask = 10;

constexpr std::uint16_t kSelfRelative = 0x8000;
constexpr std::uint16_t kDaclPresent = 0x0004;
constexpr std::uint16_t kDaclProtected = 0x1000;
constexpr std::uint32_t kGenericAll = 0x10000000;
constexpr std::uint32_t kWriteDac = 0x00040000;
constexpr std::uint32_t kDelete = 0x00010000;
constexpr std::uint8_t kInheritOnly = 0x08;

const std::uint8_t kLocalSystem[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};

// The length of a well-formed SID at `at`, or 0.
std::size_t sid_length(ByteView d, std::size_t at, std::size_t end) {
  if (at + 8 > end || d[at] != 1 || d[at + 1] > 15) return 0;
  const std::size_t length = 8 + 4 * std::size_t{d[at + 1]};
  return at + length <= end ? length : 0;
}

bool is_local_system(ByteView sid) {
  return sid.size() == sizeof kLocalSystem && std::equal(sid.begin(), sid.end(), kLocalSystem);
}

}  // namespace

const Bytes& ga_security() {
  // Self-relative: header, owner SID at 20, the DACL after it with one allow entry.
  static const Bytes descriptor = [] {
    Bytes d(20, 0);
    d[0] = 1;
    base::store_le<std::uint16_t>(&d[2], kSelfRelative | kDaclPresent | kDaclProtected);
    base::store_le<std::uint32_t>(&d[4], 20);
    base::store_le<std::uint32_t>(&d[16], 20 + sizeof kLocalSystem);
    d.insert(d.end(), std::begin(kLocalSystem), std::end(kLocalSystem));
    const std::size_t ace = 8 + sizeof kLocalSystem;
    Bytes acl(8 + ace, 0);
    acl[0] = 2;
    base::store_le<std::uint16_t>(&acl[2], static_cast<std::uint16_t>(acl.size()));
    base::store_le<std::uint16_t>(&acl[4], 1);
    acl[8] = 0;  // access allowed
    base::store_le<std::uint16_t>(&acl[10], static_cast<std::uint16_t>(ace));
    base::store_le<std::uint32_t>(&acl[12], kGenericAll);
    std::copy(std::begin(kLocalSystem), std::end(kLocalSystem), acl.begin() + 16);
    d.insert(d.end(), acl.begin(), acl.end());
    return d;
  }();
  return descriptor;
}

std::uint32_t ga_sid_class(ByteView sid) {
  if (sid.empty()) return 0;
  if (is_local_system(sid)) return 1;
  const std::uint8_t admins[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};
  if (sid.size() == sizeof admins && std::equal(sid.begin(), sid.end(), admins)) return 2;
  return 3;
}

AclFinding ga_acl_finding(ByteView d) {
  AclFinding out;
  // What was examined when the check stopped: the last entry's mask, count, type, flags and
  // SID class, the owner's class, and the descriptor's control and the list's revision.
  std::uint32_t count = 0, type = 0, flags = 0, owner_class = 0, ace_class = 0;
  std::uint32_t control = 0, revision = 0;
  const auto stop = [&](std::uint32_t reason) {
    out.reason = reason;
    out.extra[1] = count | type << 8 | flags << 16 | owner_class << 24 | ace_class << 28;
    out.extra[2] = control | revision << 16;
    return out;
  };
  if (d.size() < 20 || d[0] != 1) return stop(kAclSdInvalid);
  const auto header = base::load_le<std::uint16_t>(d.data() + 2);
  if ((header & kSelfRelative) == 0) return stop(kAclSdInvalid);
  control = header;
  const auto owner_at = base::load_le<std::uint32_t>(d.data() + 4);
  const std::size_t owner = owner_at == 0 ? 0 : sid_length(d, owner_at, d.size());
  owner_class = owner == 0 ? 0 : ga_sid_class(d.subspan(owner_at, owner));
  if (owner_class != 1) return stop(kAclOwner);
  const auto dacl_at = base::load_le<std::uint32_t>(d.data() + 16);
  if ((header & kDaclPresent) == 0 || dacl_at == 0) return stop(kAclDaclAbsent);
  if (dacl_at > d.size() || d.size() - dacl_at < 8) return stop(kAclAceCount);
  revision = d[dacl_at];
  const std::size_t size = base::load_le<std::uint16_t>(d.data() + dacl_at + 2);
  count = base::load_le<std::uint16_t>(d.data() + dacl_at + 4);
  if (revision < 2 || revision > 4 || size < 8 || dacl_at + size > d.size() || count < 1 ||
      count > 8) {
    return stop(kAclAceCount);
  }
  const std::size_t end = dacl_at + size;
  bool full = false;
  std::size_t at = dacl_at + 8;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 4 > end) return stop(kAclGetAce);
    type = d[at];
    flags = d[at + 1];
    const std::size_t ace = base::load_le<std::uint16_t>(d.data() + at + 2);
    if (ace < 4 || at + ace > end) return stop(kAclGetAce);
    out.extra[0] = ace >= 8 ? base::load_le<std::uint32_t>(d.data() + at + 4) : 0;
    const std::size_t sid = ace >= 16 ? sid_length(d, at + 8, at + ace) : 0;
    ace_class = sid == 0 ? 0 : ga_sid_class(d.subspan(at + 8, sid));
    if (type == 1) {
      // A deny entry only takes rights away.
    } else if (type != 0) {
      return stop(kAclAceType);
    } else {
      if (ace_class != 1) return stop(kAclAceSid);
      const std::uint32_t mask = out.extra[0];
      if ((flags & kInheritOnly) == 0 &&
          ((mask & kGenericAll) != 0 || ((mask & kWriteDac) != 0 && (mask & kDelete) != 0))) {
        full = true;
      }
    }
    at += ace;
  }
  return stop(full ? 0 : kAclAceMask);
}

std::uint32_t ga_acl_reason(ByteView d) {
  return ga_acl_finding(d).reason;
}

std::optional<Refusal> ga_owned_acl(const filtering::FilterEngine& engine, std::uint32_t kind,
                                    const filtering::Guid& key) {
  static constexpr std::uint32_t kSteps[] = {kStepNsProviderAcl, kStepNsSublayerAcl,
                                             kStepNsCalloutAcl, kStepFilterAcl, kStepCtxAcl};
  static constexpr std::uint32_t kNotFound[] = {
      filtering::error::kProviderNotFound, filtering::error::kSublayerNotFound,
      filtering::error::kCalloutNotFound, filtering::error::kFilterNotFound,
      filtering::error::kProviderContextNotFound};
  const std::uint32_t where = kind == 2 || kind == 3 ? key.data3 - 1u : 0xFFFFu;
  const auto descriptor = engine.security_info(key);
  if (!descriptor) {
    return Refusal{G2A_KIND_CALL_FAILED, kSteps[kind], where, kAclQuery, kind, kNotFound[kind]};
  }
  if (const AclFinding found = ga_acl_finding(*descriptor); found.reason != 0) {
    return Refusal{G2A_KIND_VALUE_REFUSED, kSteps[kind], where, found.reason, kind, 0, found.extra};
  }
  return std::nullopt;
}

std::uint32_t ga_secure(filtering::FilterEngine& engine, filtering::SessionId session,
                        const filtering::Guid& key, std::uint32_t added) {
  if (added != 0) return added;
  return engine.set_security(session, key, ga_security());
}

}  // namespace quorvan::driver::admission
