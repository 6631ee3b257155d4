#include "platform/caller_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "base/little_endian.hpp"
#include "impersonation.hpp"

namespace quorvan::platform {
namespace {

using base::load_le;
using base::store_le;

bool parse_u64(std::string_view text, std::uint64_t& value, int base = 10) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// The three sub-authorities of this machine's account domain, from its machine id.
const std::array<std::uint32_t, 3>& machine_domain() {
  static const std::array<std::uint32_t, 3> domain = [] {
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
  if (ec != std::errc() || end + leaf.size() >= path + sizeof path) return std::nullopt;
  std::memcpy(end, leaf.data(), leaf.size());
  end[leaf.size()] = '\0';
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[32];
  ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (got <= 0 || static_cast<std::size_t>(got) == sizeof buffer) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(got));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  if (!parse_u64(text, value) || value >= 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::atomic<std::uint64_t> g_token_ids{0x10000};

thread_local TokenHandle t_impersonation;

}  // namespace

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

bool is_valid_sid(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8 || bytes[0] != 1 || bytes[1] > 15) return false;
  return bytes.size() >= sid_length(bytes);
}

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

Sid account_sid_for_uid(std::uint32_t uid) {
  if (uid == 0) return local_system_sid();
  const auto& domain = machine_domain();
  const std::uint32_t subs[] = {21, domain[0], domain[1], domain[2], uid};
  return make_sid(5, subs);
}

std::uint32_t map_generic_mask(std::uint32_t mask, const GenericMapping& mapping) {
  std::uint32_t mapped = mask & 0x0FFFFFFFu;
  if (mask & kGenericRead) mapped |= mapping.read;
  if (mask & kGenericWrite) mapped |= mapping.write;
  if (mask & kGenericExecute) mapped |= mapping.execute;
  if (mask & kGenericAll) mapped |= mapping.all;
  return mapped;
}

namespace {

// An SDDL trustee: one of the aliases the services use, or a SID text.
std::optional<Sid> trustee_sid(std::string_view trustee) {
  if (trustee == "SY") return local_system_sid();
  if (trustee == "AU") return authenticated_users_sid();
  if (trustee == "WD") return everyone_sid();
  if (trustee == "BA") {
    const std::uint32_t subs[] = {32, 544};
    return make_sid(5, subs);
  }
  auto sid = sid_from_string(trustee);
  if (!sid) return std::nullopt;
  return std::move(sid).value();
}

}  // namespace

base::Result<SecurityDescriptor, std::uint32_t> convert_string_security_descriptor(
    std::string_view sddl, std::uint32_t revision) {
  if (revision != 1) return base::fail(identity_error::kUnknownRevision);
  constexpr auto bad = identity_error::kInvalidParameter;
  SecurityDescriptor descriptor;
  // "O:" and "G:" run up to the next part's two-letter start.
  for (auto [tag, slot] : {std::pair{std::string_view("O:"), &descriptor.owner},
                           std::pair{std::string_view("G:"), &descriptor.group}}) {
    if (sddl.substr(0, 2) != tag) continue;
    std::size_t end = sddl.find(':', 2);
    std::size_t next = end == std::string_view::npos ? sddl.size() : end - 1;
    if (next <= 2) return base::fail(bad);
    auto sid = trustee_sid(sddl.substr(2, next - 2));
    if (!sid) return base::fail(bad);
    *slot = std::move(*sid);
    sddl.remove_prefix(next);
  }
  if (sddl.empty() && (descriptor.owner || descriptor.group)) return descriptor;
  if (sddl.substr(0, 2) != "D:") return base::fail(bad);
  std::string_view rest = sddl.substr(2);
  if (!rest.empty() && rest.front() == 'P') {
    descriptor.dacl_protected = true;
    rest.remove_prefix(1);
  }
  while (!rest.empty()) {
    if (rest.front() != '(') return base::fail(bad);
    std::size_t close = rest.find(')');
    if (close == std::string_view::npos) return base::fail(bad);
    std::string_view ace = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
      std::size_t semi = ace.find(';', start);
      fields.push_back(ace.substr(start, semi - start));
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    if (fields.size() != 6 || fields[0] != "A" || !fields[1].empty() || !fields[3].empty() ||
        !fields[4].empty()) {
      return base::fail(bad);
    }
    AccessAllowedEntry entry;
    std::string_view rights = fields[2];
    if (rights.substr(0, 2) == "0x" || rights.substr(0, 2) == "0X") {
      std::uint64_t value = 0;
      if (!parse_u64(rights.substr(2), value, 16) || value > 0xFFFFFFFFu) return base::fail(bad);
      entry.mask = static_cast<std::uint32_t>(value);
    } else {
      if (rights.empty() || rights.size() % 2 != 0) return base::fail(bad);
      for (std::size_t i = 0; i < rights.size(); i += 2) {
        std::string_view code = rights.substr(i, 2);
        if (code == "GA")
          entry.mask |= kGenericAll;
        else if (code == "GR")
          entry.mask |= kGenericRead;
        else if (code == "GW")
          entry.mask |= kGenericWrite;
        else if (code == "GX")
          entry.mask |= kGenericExecute;
        else if (code == "FA")
          entry.mask |= 0x1F01FF;
        else if (code == "FR")
          entry.mask |= 0x120089;
        else if (code == "FW")
          entry.mask |= 0x120116;
        else
          return base::fail(bad);
      }
    }
    auto sid = trustee_sid(fields[5]);
    if (!sid) return base::fail(bad);
    entry.sid = std::move(*sid);
    descriptor.dacl.push_back(std::move(entry));
  }
  return descriptor;
}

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

AccessToken AccessToken::for_peer_account(const PeerCredentials& peer) {
  return AccessToken(account_sid_for_uid(peer.uid), {everyone_sid(), authenticated_users_sid()},
                     0, std::nullopt);
}

AccessToken AccessToken::with_login_session(const PeerCredentials& peer) && {
  std::optional<std::uint32_t> session = audit_session(peer.pid);
  // The logon id names the peer's login session: the audit session when there is one, else the
  // process session it belongs to. In a container the session leader can sit outside our pid
  // namespace (getsid answers 0); the peer is then taken as the one logon of its account, since a
  // connected local peer is always logged on.
  std::uint64_t logon_id = 0;
  if (session) {
    logon_id = 0x100000000ull | *session;
  } else if (pid_t process_session = ::getsid(peer.pid); peer.pid > 0 && process_session > 0) {
    logon_id = 0x200000000ull | static_cast<std::uint32_t>(process_session);
  } else {
    logon_id = 0x300000000ull | peer.uid;
  }
  return AccessToken(std::move(user_), std::move(groups_), logon_id, session);
}

std::uint32_t AccessToken::get_information(TokenInformationClass info,
                                           std::span<std::uint8_t> buffer,
                                           std::uint32_t& return_length) const {
  switch (info) {
    case TokenInformationClass::user: {
      // TOKEN_USER: SID pointer (8), attributes (4), padding (4), then the SID it points to.
      return_length = static_cast<std::uint32_t>(16 + user_.size());
      if (buffer.size() < return_length) return identity_error::kInsufficientBuffer;
      std::memset(buffer.data(), 0, 16);
      store_le<std::uint64_t>(buffer.data(), reinterpret_cast<std::uintptr_t>(buffer.data() + 16));
      std::memcpy(buffer.data() + 16, user_.data(), user_.size());
      return 0;
    }
    case TokenInformationClass::statistics: {
      return_length = 56;
      if (buffer.size() < return_length) return identity_error::kInsufficientBuffer;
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

bool access_check(const SecurityDescriptor& descriptor, const AccessToken& token,
                  std::uint32_t desired, const GenericMapping& mapping) {
  std::uint32_t wanted = map_generic_mask(desired, mapping);
  std::uint32_t granted = 0;
  for (const auto& entry : descriptor.dacl) {
    bool names_token = entry.sid == token.user();
    for (const auto& group : token.groups()) names_token = names_token || entry.sid == group;
    if (names_token) granted |= map_generic_mask(entry.mask, mapping);
  }
  return wanted != 0 && (granted & wanted) == wanted;
}

std::uint32_t open_thread_token(TokenHandle& token) {
  if (!t_impersonation) return identity_error::kNoToken;
  token = t_impersonation;
  return 0;
}

bool revert_to_self() {
  t_impersonation.reset();
  return true;
}

namespace detail {
void impersonate_on_this_thread(TokenHandle token) {
  t_impersonation = std::move(token);
}
}  // namespace detail

}  // namespace quorvan::platform
