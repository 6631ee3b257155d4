/*
 * Judges another process through its handle: its token, its creation time, its image path, and
 * whether it is the route service. The checks on an open handle share one order: read the fact,
 * judge it, then end in still_running, so an answer is not handed out for a process that ended
 * during the read. A fact that fails its judgement is Untrusted, while a process that has gone
 * away is PendingOperation, so a caller can tell the wrong process from a lost one. The buffer and
 * token checks that take plain data need no live process, and the functions holding a handle wrap
 * them.
 */
#include "quorvan_migration/operations/process_checks.hpp"

#include <algorithm>

#include "platform/security/caller_identity.hpp"
#include "platform/utf16.hpp"
#include "quorvan_migration/operations/service_install.hpp"

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

MigrationError untrusted() { return MigrationError::Untrusted; }

// The common ending: the answer holds only while the process it describes still runs.
base::Result<void, MigrationError> still_running(const ProcessHandle& process) {
  if (!process.running()) return base::fail(MigrationError::plain(Variant::PendingOperation));
  return {};
}

// The size bounds come first, so the later calls see only a buffer of plausible size. The length
// the SID declares must equal the bytes held, which refuses both cut and padded SIDs.
bool sound_sid(const platform::Sid& sid) {
  return sid.size() >= kLeastSidBytes && sid.size() <= kMostSidBytes &&
         platform::is_valid_sid(sid) && platform::sid_length(sid) == sid.size();
}

// A query that failed because the process has ended meanwhile is PendingOperation.
MigrationError unanswered(const ProcessHandle& process) {
  // Liveness is asked after the query failed: a process that still runs but gives no answer is
  // Untrusted.
  return process.running() ? untrusted() : MigrationError::plain(Variant::PendingOperation);
}

base::Result<platform::ProcessTokenFacts, MigrationError> read_token(
    const ProcessHandle& process) {
  auto token = platform::query_process_token(process);
  if (!token.ok()) return base::fail(unanswered(process));
  return std::move(token.value());
}

// The SID an SDDL owner text names; a text that does not convert is Persistence.
base::Result<platform::Sid, MigrationError> owner_sid(const std::string& sddl) {
  auto descriptor = platform::object_security_from_sddl(sddl, 1);
  if (!descriptor.ok() || !descriptor.value().owner) return base::fail(MigrationError::Persistence);
  return *descriptor.value().owner;
}

// A list of token groups counts when it is of a sound size, every SID in it is sound and one
// entry names `wanted` without being deny-only (and, for groups, is enabled).
base::Result<void, MigrationError> counts(const std::vector<platform::TokenGroup>& list,
                                          const platform::Sid& wanted, bool need_enabled) {
  // An empty list fails too, so a token without restricted SIDs cannot pass the restricted check.
  if (list.empty() || list.size() > kMostTokenGroups) return base::fail(untrusted());
  bool found = false;
  for (const auto& entry : list) {
    // One unsound SID spoils the whole list, even after a match; that is why the loop does not
    // stop at the first hit.
    if (!sound_sid(entry.sid)) return base::fail(untrusted());
    if (entry.sid != wanted || (entry.attributes & platform::kGroupUseForDenyOnly) != 0) continue;
    if (need_enabled && (entry.attributes & platform::kGroupEnabled) == 0) continue;
    found = true;
  }
  if (!found) return base::fail(untrusted());
  return {};
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

base::Result<ProcessHandle, MigrationError> open_checked_process(std::uint32_t pid) {
  // Zero is the process id a service status carries when no process is there, so it must not reach
  // the open.
  if (pid == 0) return base::fail(untrusted());
  auto process = ProcessHandle::open(pid);
  if (!process.ok()) return base::fail(untrusted());
  return std::move(process.value());
}

base::Result<void, MigrationError> require_elevated_live_process(const ProcessHandle& process) {
  auto token = read_token(process);
  if (!token.ok()) return base::fail(token.error());
  if (!token.value().elevated) return base::fail(untrusted());
  return still_running(process);
}

base::Result<std::uint64_t, MigrationError> live_process_creation_time(
    const ProcessHandle& process) {
  auto created = platform::process_creation_time(process);
  if (!created.ok()) return base::fail(unanswered(process));
  if (auto ok = still_running(process); !ok.ok()) return base::fail(ok.error());
  return created.value();
}

base::Result<platform::Sid, MigrationError> process_user_sid(const ProcessHandle& process) {
  auto token = read_token(process);
  if (!token.ok()) return base::fail(token.error());
  if (!sound_sid(token.value().user)) return base::fail(untrusted());
  platform::Sid user = token.value().user;
  if (auto ok = still_running(process); !ok.ok()) return base::fail(ok.error());
  return user;
}

base::Result<std::uint32_t, MigrationError> process_session_id(const ProcessHandle& process) {
  auto token = read_token(process);
  if (!token.ok()) return base::fail(token.error());
  if (token.value().session_id == 0xFFFFFFFFu) return base::fail(untrusted());
  if (auto ok = still_running(process); !ok.ok()) return base::fail(ok.error());
  return token.value().session_id;
}

base::Result<std::string, MigrationError> check_session_string_buffer(
    std::span<const std::uint8_t> buffer) {
  // Two bytes are the terminator alone; 1024 bytes leave room for 511 units of text, and an odd
  // size would cut a unit in half.
  if (buffer.size() < 2 || buffer.size() > 1024 || buffer.size() % 2 != 0) {
    return base::fail(untrusted());
  }
  std::u16string units;
  for (std::size_t i = 0; i < buffer.size(); i += 2) {
    // Units are little-endian: the bytes 41 00 give 0x0041.
    units.push_back(static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8)));
  }
  // Exactly one terminator, at the very end, is accepted. 41 00 00 00 yields "A", 00 00 yields an
  // empty text, and 41 00 00 00 00 00 fails because a zero remains after the last unit is removed.
  if (units.back() != u'\0') return base::fail(untrusted());
  units.pop_back();
  if (units.find(u'\0') != std::u16string::npos) return base::fail(untrusted());
  auto text = platform::utf8_from_utf16(units);
  if (!text) return base::fail(untrusted());
  return std::move(*text);
}

base::Result<std::string, MigrationError> query_session_string(
    std::uint32_t session_id, platform::SessionInfoClass info_class) {
  auto buffer = platform::query_session_information(session_id, info_class);
  if (!buffer.ok() || buffer.value().empty()) return base::fail(untrusted());
  return check_session_string_buffer(buffer.value());
}

// Compares the paths as text, ignoring case for ASCII letters only. Nothing is normalised, so
// another spelling of the same file, such as a short name, does not match.
base::Result<void, MigrationError> verify_process_image_path(
    const ProcessHandle& process, const std::filesystem::path& expected) {
  auto image = platform::process_image_name(process);
  if (!image.ok()) return base::fail(unanswered(process));
  if (image.value().empty() || image.value().size() > kMostImagePathUnits) {
    return base::fail(untrusted());
  }
  const std::string& actual = image.value();
  const std::string wanted = expected.string();
  // The size test must stay first: std::equal is given no end for `wanted` and would read past a
  // shorter one.
  if (actual.size() != wanted.size() ||
      !std::equal(actual.begin(), actual.end(), wanted.begin(),
                  [](char a, char b) { return ascii_lower(a) == ascii_lower(b); })) {
    return base::fail(untrusted());
  }
  return still_running(process);
}

// Takes token facts rather than a handle, so it says nothing about liveness;
// verify_route_service_token adds that. The token must be in session 0, belong to the system
// account, and carry the service's own SID both as an enabled group and in the restricted list.
base::Result<void, MigrationError> check_route_service_token(
    const platform::ProcessTokenFacts& token) {
  if (token.session_id != 0) return base::fail(untrusted());
  if (!sound_sid(token.user)) return base::fail(untrusted());
  auto system = owner_sid("O:SY");
  if (!system.ok()) return base::fail(system.error());
  if (token.user != system.value()) return base::fail(untrusted());
  auto route = owner_sid("O:" + platform::sid_to_string(platform::service_sid(kRouteServiceName)));
  if (!route.ok()) return base::fail(route.error());
  if (auto ok = counts(token.groups, route.value(), true); !ok.ok()) return ok;
  // The restricted SID type puts the service SID in this list; the enabled bit is not asked for
  // here.
  return counts(token.restricted, route.value(), false);
}

base::Result<void, MigrationError> verify_route_service_token(const ProcessHandle& process) {
  auto token = read_token(process);
  if (!token.ok()) return base::fail(token.error());
  if (auto ok = check_route_service_token(token.value()); !ok.ok()) return ok;
  return still_running(process);
}

}  // namespace quorvan::migration
