/*
 * Models Windows-style identities and access rules for local peers on Linux. A peer's uid becomes
 * a SID, its login session a logon id, and both go into an AccessToken together with two fixed
 * groups. Security descriptors are read from SDDL text or from self-relative bytes into the same
 * ObjectSecurity form, can be written back as text, and are weighed against a token by
 * access_check. A per-thread slot holds the token being impersonated:
 * detail::impersonate_on_this_thread fills it, open_thread_token reads it and revert_to_self
 * empties it. SIDs are kept as raw bytes, so equality is a byte comparison.
 */
#include "platform/security/caller_identity.hpp"
#include "platform/security/logon_session.hpp"
#include "platform/security/security_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/little_endian.hpp"
#include "impersonation.hpp"
#include "platform/model/service_security.hpp"

namespace quorvan::platform {
namespace {

using base::load_le;
using base::store_le;

// The whole text must be a number: "12x", a sign, a space and a value too large for 64 bits are
// refused. value may have been written even when the result is false.
bool parse_u64(std::string_view text, std::uint64_t& value, int base = 10) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// The three sub-authorities of this machine's account domain, from its machine id.
const std::array<std::uint32_t, 3>& machine_domain() {
  // Worked out once, on first use, and kept for the life of the process, so account SIDs do not
  // change while it runs.
  static const std::array<std::uint32_t, 3> domain = [] {
    // Each word keeps its constant when the id is missing or shorter than 24 characters, or when
    // its own 8 characters are not hexadecimal or are zero. An id starting "0123456789abcdef"
    // gives 0x01234567 and 0x89abcdef as the first two words.
    std::array<std::uint32_t, 3> words{0x51a7e0c1u, 0x2d6b93f4u, 0x7c0e5a28u};
    std::ifstream file("/etc/machine-id");
    std::string id;
    if (file >> id && id.size() >= 24) {
      for (std::size_t i = 0; i < 3; ++i) {
        std::uint64_t word = 0;
        if (parse_u64(std::string_view(id).substr(8 * i, 8), word, 16) && word != 0) {
          words[i] = static_cast<std::uint32_t>(word);
        }
      }
    }
    return words;
  }();
  return domain;
}

// The peer's login session: the audit session id when the peer has one, else none.
// One open and one read: the file is a single number, and this runs for every pipe client.
std::optional<std::uint32_t> audit_session(std::int32_t pid) {
  char path[40] = "/proc/";
  auto [end, ec] = std::to_chars(path + 6, path + sizeof path, pid);
  constexpr std::string_view leaf = "/sessionid";
  // Room is needed for the leaf and the closing NUL. For pid 1234 the result is
  // "/proc/1234/sessionid".
  if (ec != std::errc() || end + leaf.size() >= path + sizeof path) return std::nullopt;
  std::memcpy(end, leaf.data(), leaf.size());
  end[leaf.size()] = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[32];
  ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  // A completely filled buffer may hold a number that was cut off, so it is refused.
  if (got <= 0 || static_cast<std::size_t>(got) == sizeof buffer) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(got));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  // The kernel reports 4294967295 for a process without an audit session, which is why that value
  // counts as none.
  if (!parse_u64(text, value) || value >= 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Shared by the threads of the process; the atomic increment gives two tokens built at the same
// moment different ids.
std::atomic<std::uint64_t> g_token_ids{0x10000};

thread_local TokenHandle t_impersonation;

}  // namespace

// Lays out revision, sub-authority count, a 6-byte big-endian authority and then little-endian
// 32-bit sub-authorities. S-1-5-18 becomes 01 01 00 00 00 00 00 05 12 00 00 00. The count goes
// into one byte and is not checked here.
Sid make_sid(std::uint64_t authority, std::span<const std::uint32_t> sub_authorities) {
  Sid sid(8 + 4 * sub_authorities.size());
  sid[0] = 1;
  sid[1] = static_cast<std::uint8_t>(sub_authorities.size());
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<std::uint8_t>(authority >> (8 * (5 - i)));
  for (std::size_t i = 0; i < sub_authorities.size(); ++i) {
    store_le<std::uint32_t>(sid.data() + 8 + 4 * i, sub_authorities[i]);
  }
  return sid;
}

// Bytes after the SID are allowed, since callers also pass the rest of a larger buffer; sid_length
// tells where the SID ends.
bool is_valid_sid(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8 || bytes[0] != 1 || bytes[1] > 15) return false;
  return bytes.size() >= sid_length(bytes);
}

// The length claimed by the count byte, which can exceed the bytes present; is_valid_sid compares
// the two.
std::uint32_t sid_length(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return 0;
  return 8 + 4u * bytes[1];
}

base::Result<Sid, std::uint32_t> sid_from_string(std::string_view text) {
  if (text.substr(0, 2) != "S-" && text.substr(0, 2) != "s-") {
    return base::fail(identity_error::kInvalidSid);
  }
  std::vector<std::uint64_t> parts;
  std::string_view rest = text.substr(2);
  while (true) {
    std::size_t dash = rest.find('-');
    std::uint64_t value = 0;
    // An empty piece fails here, so "S-1--5" and a trailing dash are refused. For "S-1-5-18" the
    // parts become 1, 5 and 18.
    if (!parse_u64(rest.substr(0, dash), value)) return base::fail(identity_error::kInvalidSid);
    parts.push_back(value);
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
  }
  // Revision, authority, then 1 to 15 sub-authorities.
  if (parts.size() < 3 || parts.size() > 17 || parts[0] != 1 || parts[1] > 0xFFFFFFFFFFFFull) {
    return base::fail(identity_error::kInvalidSid);
  }
  std::vector<std::uint32_t> subs;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFFu) return base::fail(identity_error::kInvalidSid);
    subs.push_back(static_cast<std::uint32_t>(parts[i]));
  }
  return make_sid(parts[1], subs);
}

// Reverses make_sid: the authority is gathered from the high byte down and the sub-authorities are
// read little-endian. Invalid bytes give an empty string.
std::string sid_to_string(std::span<const std::uint8_t> bytes) {
  if (!is_valid_sid(bytes)) return {};
  std::uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | bytes[2 + i];
  std::string text = "S-1-" + std::to_string(authority);
  for (std::size_t i = 0; i < bytes[1]; ++i) {
    text += "-" + std::to_string(load_le<std::uint32_t>(bytes.data() + 8 + 4 * i));
  }
  return text;
}

Sid local_system_sid() {
  const std::uint32_t subs[] = {18};
  return make_sid(5, subs);
}
Sid authenticated_users_sid() {
  const std::uint32_t subs[] = {11};
  return make_sid(5, subs);
}
Sid everyone_sid() {
  const std::uint32_t subs[] = {0};
  return make_sid(1, subs);
}

// Root becomes the local system account. Another uid is placed under the machine's domain, so 1000
// becomes S-1-5-21-a-b-c-1000, where a, b and c are the words of machine_domain.
Sid account_sid_for_uid(std::uint32_t uid) {
  if (uid == 0) return local_system_sid();
  const auto& domain = machine_domain();
  const std::uint32_t subs[] = {21, domain[0], domain[1], domain[2], uid};
  return make_sid(5, subs);
}

std::uint32_t map_generic_mask(std::uint32_t mask, const GenericMapping& mapping) {
  // The top four bits are the generic rights; they are dropped and replaced by the object's
  // specific bits. A mask holding just a generic read comes out as mapping.read.
  std::uint32_t mapped = mask & 0x0FFFFFFFu;
  if (mask & kGenericRead) mapped |= mapping.read;
  if (mask & kGenericWrite) mapped |= mapping.write;
  if (mask & kGenericExecute) mapped |= mapping.execute;
  if (mask & kGenericAll) mapped |= mapping.all;
  return mapped;
}

namespace {


constexpr std::uint32_t kBad = win32::kInvalidParameter;

struct Code {
  std::string_view text;
  std::uint32_t mask;
};

// Used for reading; the writer puts masks out as hexadecimal. Codes are looked up by their exact
// two letters, so the order has no effect.
constexpr Code kRightCodes[] = {
    {"GA", kGenericAll}, {"GR", kGenericRead}, {"GW", kGenericWrite}, {"GX", kGenericExecute},
    {"CC", 0x0001},      {"DC", 0x0002},       {"LC", 0x0004},        {"SW", 0x0008},
    {"RP", 0x0010},      {"WP", 0x0020},       {"DT", 0x0040},        {"LO", 0x0080},
    {"CR", 0x0100},      {"SD", 0x00010000},   {"RC", 0x00020000},    {"WD", 0x00040000},
    {"WO", 0x00080000},
    // Files: FILE_ALL_ACCESS, FILE_GENERIC_READ and FILE_GENERIC_WRITE.
    {"FA", 0x001F01FF},  {"FR", 0x00120089},  {"FW", 0x00120116},
    // Registry keys: KEY_ALL_ACCESS and KEY_READ.
    {"KA", 0x000F003F},  {"KR", 0x00020019},
};

// Serves both parse_codes and sddl_text, so flags are written in the order listed here.
constexpr Code kFlagCodes[] = {
    {"OI", 0x01}, {"CI", 0x02}, {"NP", 0x04}, {"IO", 0x08}, {"ID", 0x10},
};

// Aliases are tried before the "S-1-..." form and are case-sensitive. "WD" here is the everyone
// SID, whereas in a rights field the same letters mean the 0x00040000 bit.
std::optional<Sid> trustee_sid(std::string_view text) {
  auto nt = [](std::initializer_list<std::uint32_t> subs) {
    std::vector<std::uint32_t> list(subs);
    return make_sid(5, list);
  };
  if (text == "SY") return local_system_sid();
  if (text == "BA") return builtin_administrators_sid();
  if (text == "BU") return builtin_users_sid();
  if (text == "IU") return interactive_users_sid();
  if (text == "AU") return authenticated_users_sid();
  if (text == "WD") return everyone_sid();
  if (text == "LS") return nt({19});
  if (text == "NS") return nt({20});
  if (text == "CO") {
    const std::uint32_t subs[] = {0};
    return make_sid(3, subs);
  }
  auto sid = sid_from_string(text);
  if (!sid) return std::nullopt;
  return std::move(sid).value();
}

// Joins two-letter codes: "CCDC" gives 0x0001 | 0x0002 = 0x0003. One unknown pair or an odd length
// fails the whole text, while empty text gives 0, which suits a flags field.
std::optional<std::uint32_t> parse_codes(std::string_view text, std::span<const Code> codes) {
  std::uint32_t out = 0;
  if (text.size() % 2 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto code = text.substr(i, 2);
    bool found = false;
    for (const auto& c : codes) {
      if (c.text == code) {
        out |= c.mask;
        found = true;
      }
    }
    if (!found) return std::nullopt;
  }
  return out;
}

std::optional<std::uint32_t> parse_rights(std::string_view text) {
  if (text.substr(0, 2) == "0x" || text.substr(0, 2) == "0X") {
    text.remove_prefix(2);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // A bare "0x", a stray character and a value beyond 32 bits are refused.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
  }
  // parse_codes would accept empty text as 0, but an entry must name its rights.
  if (text.empty()) return std::nullopt;
  return parse_codes(text, kRightCodes);
}

// One "(...)" entry.
std::optional<AccessEntry> parse_entry(std::string_view ace) {
  // "A;CI;GR;;;SY" splits into six fields: type, flags, rights, two empty ones and the trustee.
  // Empty fields are kept, so positions stay fixed.
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    std::size_t semi = ace.find(';', start);
    fields.push_back(ace.substr(start, semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  // Fields 3 and 4 hold the object types of object-specific entries, which are not supported, so
  // text in either one fails the entry.
  if (fields.size() != 6 || !fields[3].empty() || !fields[4].empty()) return std::nullopt;
  AccessEntry entry;
  if (fields[0] == "A") {
    entry.type = kAccessAllowedAceType;
  } else if (fields[0] == "D") {
    entry.type = kAccessDeniedAceType;
  } else {
    return std::nullopt;
  }
  auto flags = parse_codes(fields[1], kFlagCodes);
  auto mask = parse_rights(fields[2]);
  auto sid = trustee_sid(fields[5]);
  if (!flags || !mask || !sid) return std::nullopt;
  entry.flags = static_cast<std::uint8_t>(*flags);
  entry.mask = *mask;
  entry.sid = std::move(*sid);
  return entry;
}

// The text of one component, up to the next "O:", "G:" or "D:" outside an entry's parentheses.
std::string_view take_component(std::string_view& rest) {
  // For "SYD:(A;;GA;;;WD)" the scan stops at the D before the colon, returning "SY" and leaving
  // "D:(A;;GA;;;WD)" in rest. With no further component the whole remainder is returned.
  std::size_t end = rest.size();
  int depth = 0;
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
    if (rest[i] == '(') ++depth;
    if (rest[i] == ')') --depth;
    const char c = rest[i];
    if (depth == 0 && rest[i + 1] == ':' && (c == 'O' || c == 'G' || c == 'D')) {
      end = i;
      break;
    }
  }
  auto out = rest.substr(0, end);
  rest.remove_prefix(end);
  return out;
}

}  // namespace

base::Result<ObjectSecurity, std::uint32_t> object_security_from_sddl(std::string_view sddl,
                                                                      std::uint32_t revision) {
  // Revision 1 is the one SDDL text revision accepted, and it is checked before the text is looked
  // at.
  if (revision != 1) return base::fail(win32::kUnknownRevision);
  ObjectSecurity out;
  std::string_view rest = sddl;
  // Owner, group and access list, each at most once and in that order.
  constexpr std::string_view kOrder = "OGD";
  std::size_t next = 0;
  while (!rest.empty()) {
    if (rest.size() < 2 || rest[1] != ':') return base::fail(kBad);
    const char tag = rest[0];
    const std::size_t at = kOrder.find(tag);
    // next is one past the last tag seen, which refuses both a repeat and a step back: after "D"
    // it is 3, so nothing may follow, while "O:" straight to "D:" is fine. Empty text gives an
    // empty descriptor.
    if (at == std::string_view::npos || at < next) return base::fail(kBad);
    next = at + 1;
    rest.remove_prefix(2);
    std::string_view body = take_component(rest);
    if (tag == 'O' || tag == 'G') {
      auto sid = trustee_sid(body);
      if (!sid) return base::fail(kBad);
      (tag == 'O' ? out.owner : out.group) = std::move(*sid);
      continue;
    }
    // Set even when no entry follows, so "D:" is kept apart from a text with no access list.
    out.dacl_present = true;
    if (!body.empty() && body.front() == 'P') {
      out.dacl_protected = true;
      body.remove_prefix(1);
    }
    while (!body.empty()) {
      if (body.front() != '(') return base::fail(kBad);
      std::size_t close = body.find(')');
      if (close == std::string_view::npos) return base::fail(kBad);
      // The parentheses are cut off: in "(abc)" close is 4, and substr(1, 3) leaves "abc".
      auto entry = parse_entry(body.substr(1, close - 1));
      if (!entry) return base::fail(kBad);
      out.dacl.push_back(std::move(*entry));
      body.remove_prefix(close + 1);
    }
  }
  return out;
}

namespace {

// The descriptor's text with each trustee written by `trustee`; the group only when asked.
template <typename Trustee>
std::string sddl_text(const ObjectSecurity& security, bool with_group, Trustee trustee) {
  // A missing part writes nothing, so reading the text back leaves dacl_present false when there
  // was no access list.
  std::string out;
  if (security.owner) out += "O:" + trustee(*security.owner);
  if (with_group && security.group) out += "G:" + trustee(*security.group);
  if (security.dacl_present) {
    out += "D:";
    if (security.dacl_protected) out += "P";
    for (const auto& entry : security.dacl) {
      out += entry.type == kAccessDeniedAceType ? "(D;" : "(A;";
      for (const auto& flag : kFlagCodes) {
        if (entry.flags & flag.mask) out += flag.text;
      }
      // The longest text, ";0xffffffff;;;", is 14 characters and fits with its NUL.
      char mask[16];
      std::snprintf(mask, sizeof mask, ";0x%x;;;", entry.mask);
      out += mask;
      out += trustee(entry.sid) + ")";
    }
  }
  return out;
}

}  // namespace

// The group is left out. A SID is turned into an alias by running the aliases through trustee_sid,
// so writing uses the same table as reading; a SID without one appears in numeric form.
std::string owner_and_dacl_sddl(const ObjectSecurity& security) {
  static constexpr std::string_view kAliases[] = {"SY", "BA", "BU", "IU", "AU", "WD", "LS", "NS",
                                                  "CO"};
  return sddl_text(security, false, [](const Sid& sid) {
    for (std::string_view alias : kAliases) {
      if (trustee_sid(alias) == sid) return std::string(alias);
    }
    return sid_to_string(sid);
  });
}

std::string object_security_to_sddl(const ObjectSecurity& security) {
  return sddl_text(security, true, [](const Sid& sid) { return sid_to_string(sid); });
}

// Reads a descriptor whose parts are found by byte offsets from its start: the owner offset is at
// byte 4, the group at 8 and the access list at 16. An owner or group offset of 0 means that part
// is absent. Offsets and sizes come from the input, so they are compared with the buffer before
// use.
base::Result<ObjectSecurity, std::uint32_t> object_security_from_self_relative(
    std::span<const std::uint8_t> bytes) {
  constexpr std::uint32_t kInvalidDescriptor = 1338;  // ERROR_INVALID_SECURITY_DESCR
  constexpr std::uint16_t kDaclPresent = 0x0004;
  constexpr std::uint16_t kDaclProtected = 0x1000;
  constexpr std::uint16_t kSelfRelative = 0x8000;
  // Neither this reader nor u32 checks bounds; the size test must come before each use.
  const auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
  };
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16;
  };
  const auto sid_at = [&](std::uint32_t at) -> std::optional<Sid> {
    if (at >= bytes.size()) return std::nullopt;
    const auto rest = bytes.subspan(at);
    if (rest.size() < 8 || !is_valid_sid(rest)) return std::nullopt;
    // Copies the SID's own length, leaving out whatever follows it in the buffer.
    return Sid(rest.begin(), rest.begin() + sid_length(rest));
  };
  if (bytes.size() < 20 || bytes[0] != 1) return base::fail(kInvalidDescriptor);
  const std::uint16_t control = u16(2);
  if ((control & kSelfRelative) == 0) return base::fail(kInvalidDescriptor);
  ObjectSecurity security;
  if (const std::uint32_t at = u32(4); at != 0) {
    security.owner = sid_at(at);
    if (!security.owner) return base::fail(kInvalidDescriptor);
  }
  if (const std::uint32_t at = u32(8); at != 0) {
    security.group = sid_at(at);
    if (!security.group) return base::fail(kInvalidDescriptor);
  }
  security.dacl_present = (control & kDaclPresent) != 0;
  security.dacl_protected = (control & kDaclProtected) != 0;
  const std::uint32_t dacl = u32(16);
  if (!security.dacl_present || dacl == 0) return security;
  // The first test keeps the subtraction in the second from wrapping below zero.
  if (dacl > bytes.size() || bytes.size() - dacl < 8) return base::fail(kInvalidDescriptor);
  // The list states its own size, header included. Entries are held to this end rather than to the
  // end of the buffer.
  const std::size_t acl_end = dacl + std::size_t{u16(dacl + 2)};
  if (acl_end > bytes.size() || acl_end < dacl + 8) return base::fail(kInvalidDescriptor);
  std::size_t at = dacl + 8;
  for (std::uint16_t n = u16(dacl + 4); n > 0; --n) {
    if (acl_end - at < 8) return base::fail(kInvalidDescriptor);
    const std::uint16_t size = u16(at + 2);
    // A size of at least 8 also makes each pass move forward, so a zero size cannot keep the loop
    // on one entry.
    if (size < 8 || size > acl_end - at) return base::fail(kInvalidDescriptor);
    AccessEntry entry;
    entry.type = bytes[at];
    entry.flags = bytes[at + 1];
    entry.mask = u32(at + 4);
    const auto sid = bytes.subspan(at + 8, size - 8);
    // The SID must fill the entry exactly: an entry of 20 bytes leaves 12 for it, which fits one
    // with a single sub-authority. Trailing data fails the descriptor.
    if (!is_valid_sid(sid) || sid_length(sid) != sid.size()) return base::fail(kInvalidDescriptor);
    entry.sid.assign(sid.begin(), sid.end());
    security.dacl.push_back(std::move(entry));
    at += size;
  }
  return security;
}


// Takes a new token id on each construction, so the token returned by with_login_session differs
// in id from the one it was made from.
AccessToken::AccessToken(Sid user, std::vector<Sid> groups, std::uint64_t logon_id,
                         std::optional<std::uint32_t> session_id)
    : user_(std::move(user)),
      groups_(std::move(groups)),
      logon_id_(logon_id),
      session_id_(session_id),
      token_id_(g_token_ids.fetch_add(1)) {}

AccessToken AccessToken::for_peer(const PeerCredentials& peer) {
  return for_peer_account(peer).with_login_session(peer);
}

// Needs just the uid and reads nothing from /proc. Until with_login_session is applied, the token
// has logon id 0 and no session.
AccessToken AccessToken::for_peer_account(const PeerCredentials& peer) {
  return AccessToken(account_sid_for_uid(peer.uid), {everyone_sid(), authenticated_users_sid()},
                     0, std::nullopt);
}

// Consumes the token it is called on: the user and groups are moved into the new one.
AccessToken AccessToken::with_login_session(const PeerCredentials& peer) && {
  std::optional<std::uint32_t> session = audit_session(peer.pid);
  // The logon id names the peer's login session: the audit session when there is one, else the
  // process session it belongs to. In a container the session leader can sit outside our pid
  // namespace (getsid answers 0); the peer is then taken as the one logon of its account, since a
  // connected local peer is always logged on.
  std::uint64_t logon_id = 0;
  if (session) {
    // The upper 32 bits tell the kind of logon and the lower 32 its number, so equal numbers of
    // different kinds do not clash. Audit session 7 becomes 0x100000007.
    logon_id = 0x100000000ull | *session;
  } else if (pid_t process_session = ::getsid(peer.pid); peer.pid > 0 && process_session > 0) {
    // getsid(0) would answer for the calling process, so a peer pid of 0 is kept out by the test
    // above.
    logon_id = 0x200000000ull | static_cast<std::uint32_t>(process_session);
  } else {
    logon_id = 0x300000000ull | peer.uid;
  }
  return AccessToken(std::move(user_), std::move(groups_), logon_id, session);
}

bool logon_session_exists(std::uint64_t logon_id) {
  // Only a process session is looked at: a login session's end is the desktop's own logout, and
  // finding its last process would mean a walk of every process at each look.
  if (logon_id >> 32 != 2) return true;
  // The cast keeps the lower half: 0x200000FA0 is of kind 2 and names session 4000.
  const auto session = static_cast<pid_t>(static_cast<std::uint32_t>(logon_id));
  // The session's leader still running answers without a walk of every process.
  if (::getsid(session) == session) return true;
  DIR* processes = ::opendir("/proc");
  // When the processes cannot be listed, the session is taken as still there rather than reported
  // as ended.
  if (!processes) return true;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(processes);
    if (!entry) break;
    pid_t pid = 0;
    const char* name = entry->d_name;
    const char* end = name + std::strlen(name);
    auto [last, ec] = std::from_chars(name, end, pid);
    // Names that are not wholly a positive number, such as "self", are not processes.
    if (ec != std::errc() || last != end || pid <= 0) continue;
    // A session can outlive its leader, so one remaining member is enough.
    found = ::getsid(pid) == session;
  }
  ::closedir(processes);
  return found;
}

// For the supported classes return_length is set before the buffer is measured, so a caller can
// pass an empty buffer, learn the size and call again. A missing session or an unsupported class
// leaves it untouched.
std::uint32_t AccessToken::get_information(TokenInformationClass info,
                                           std::span<std::uint8_t> buffer,
                                           std::uint32_t& return_length) const {
  switch (info) {
    case TokenInformationClass::user: {
      // TOKEN_USER: SID pointer (8), attributes (4), padding (4), then the SID it points to.
      return_length = static_cast<std::uint32_t>(16 + user_.size());
      if (buffer.size() < return_length) return identity_error::kInsufficientBuffer;
      std::memset(buffer.data(), 0, 16);
      // The pointer leads into the caller's own buffer, so the result holds good while that buffer
      // stays in place; copied elsewhere, it would still point at the old memory. A 12-byte SID
      // needs 28 bytes in total.
      store_le<std::uint64_t>(buffer.data(), reinterpret_cast<std::uintptr_t>(buffer.data() + 16));
      std::memcpy(buffer.data() + 16, user_.data(), user_.size());
      return 0;
    }
    case TokenInformationClass::statistics: {
      return_length = 56;
      if (buffer.size() < return_length) return identity_error::kInsufficientBuffer;
      // Fields not written below stay zero.
      std::memset(buffer.data(), 0, 56);
      store_le<std::uint64_t>(buffer.data(), token_id_);
      store_le<std::uint64_t>(buffer.data() + 8, logon_id_);
      store_le<std::uint64_t>(buffer.data() + 16, 0x7FFFFFFFFFFFFFFFull);  // never expires
      store_le<std::uint32_t>(buffer.data() + 24, 2);                      // impersonation token
      store_le<std::uint32_t>(buffer.data() + 28, 2);                      // impersonation level
      store_le<std::uint32_t>(buffer.data() + 40, static_cast<std::uint32_t>(groups_.size()));
      store_le<std::uint64_t>(buffer.data() + 48, token_id_);
      return 0;
    }
    case TokenInformationClass::session_id: {
      if (!session_id_) return identity_error::kNoSuchLogonSession;
      return_length = 4;
      if (buffer.size() < return_length) return identity_error::kInsufficientBuffer;
      store_le<std::uint32_t>(buffer.data(), *session_id_);
      return 0;
    }
    case TokenInformationClass::groups:
      break;
  }
  return identity_error::kInvalidParameter;
}

// Walks the entries in order, and the first one to decide a wanted bit wins. When 0x3 is wanted,
// allow 0x1, deny 0x1, allow 0x2 is granted, because the denied bit was already given; with the
// deny first, the request is refused. The owner gets no rights of its own here.
bool access_check(const ObjectSecurity& descriptor, const AccessToken& token,
                  std::uint32_t desired, const GenericMapping& mapping) {
  const std::uint32_t wanted = map_generic_mask(desired, mapping);
  // A request for no rights is refused instead of being met trivially.
  if (wanted == 0) return false;
  std::uint32_t granted = 0;
  for (const auto& entry : descriptor.dacl) {
    // Such an entry is meant for children that inherit it and has no say on the object itself.
    if (entry.flags & kInheritOnlyAce) continue;
    bool names_token = entry.sid == token.user();
    for (const auto& group : token.groups()) names_token = names_token || entry.sid == group;
    if (!names_token) continue;
    const std::uint32_t mask = map_generic_mask(entry.mask, mapping);
    if (entry.type == kAccessDeniedAceType) {
      if (mask & wanted & ~granted) return false;
    } else if (entry.type == kAccessAllowedAceType) {
      granted |= mask;
    }
    if ((granted & wanted) == wanted) return true;
  }
  // Bits that no entry granted are refused, so an empty list refuses everything.
  return false;
}

std::uint32_t open_thread_token(TokenHandle& token) {
  // The caller's handle is left as it was when the thread is not impersonating.
  if (!t_impersonation) return identity_error::kNoToken;
  token = t_impersonation;
  return 0;
}

bool revert_to_self() {
  t_impersonation.reset();
  return true;
}

namespace detail {
// Replaces the token already in place; there is no stack, so one revert_to_self ends the
// impersonation however often this was called.
void impersonate_on_this_thread(TokenHandle token) {
  t_impersonation = std::move(token);
}
}  // namespace detail

}  // namespace quorvan::platform
