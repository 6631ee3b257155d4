#include "platform/processes/process_identity.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "base/little_endian.hpp"
#include "platform/security/crypto.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/win32_error.hpp"
#include "service_groups.hpp"

namespace quorvan::platform {
namespace {

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochAsFiletime = 116444736000000000ULL;

std::string proc_path(std::uint32_t pid, std::string_view leaf) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(leaf);
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

bool parse_number(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::uint64_t> numbers_after(std::string_view status, std::string_view key) {
  std::vector<std::uint64_t> numbers;
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, key.size()) != key) continue;
    std::istringstream fields{std::string(line.substr(key.size()))};
    std::string field;
    while (fields >> field) {
      std::uint64_t value = 0;
      if (!parse_number(field, value)) return {};
      numbers.push_back(value);
    }
    return numbers;
  }
  return numbers;
}

std::optional<std::uint64_t> boot_time_seconds() {
  auto stat = read_text("/proc/stat");
  if (!stat) return std::nullopt;
  auto values = numbers_after(*stat, "btime");
  if (values.size() != 1) return std::nullopt;
  return values[0];
}

Sid administrators_sid() {
  const std::uint32_t subs[] = {32, 544};
  return make_sid(5, subs);
}

Sid group_sid(std::uint32_t gid) {
  if (gid == 0) return administrators_sid();  // the superuser's own group
  if (gid >= kServiceGroupBase) {
    if (auto sid = registered_service_sid_for_group(gid)) return *sid;
  }
  return account_sid_for_uid(gid);
}

constexpr std::uint32_t kPlainGroup = kGroupMandatory | kGroupEnabledByDefault | kGroupEnabled;

}  // namespace

base::Result<ProcessHandle, std::uint32_t> ProcessHandle::open(std::uint32_t pid) {
  if (auto fault = injected_fault("OpenProcess")) return base::fail(*fault);
  if (pid == 0 || pid > 0x7FFFFFFF) return base::fail(win32::kInvalidParameter);
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) {
    return base::fail(errno == ESRCH || errno == EINVAL ? win32::kInvalidParameter
                                                        : win32::kAccessDenied);
  }
  return ProcessHandle(FileHandle(static_cast<int>(fd)), pid);
}

bool ProcessHandle::running() const {
  pollfd entry{handle_.get(), POLLIN, 0};
  int ready = ::poll(&entry, 1, 0);
  return ready == 0;
}

namespace {

// One numeric field of /proc/<pid>/stat, counted from 1 as proc(5) does.
base::Result<std::uint64_t, std::uint32_t> stat_number(std::uint32_t pid, int wanted) {
  auto stat = read_text(proc_path(pid, "stat"));
  if (!stat) return base::fail(win32::kAccessDenied);
  // The command name is in parentheses and may hold anything, so fields count from the last ')'.
  std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return base::fail(win32::kInvalidParameter);
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  for (int index = 3; fields >> field; ++index) {
    if (index != wanted) continue;
    std::uint64_t value = 0;
    if (!parse_number(field, value)) return base::fail(win32::kInvalidParameter);
    return value;
  }
  return base::fail(win32::kInvalidParameter);
}

}  // namespace

base::Result<std::uint64_t, std::uint32_t> process_creation_time(const ProcessHandle& process) {
  if (auto fault = injected_fault("GetProcessTimes")) return base::fail(*fault);
  auto start = stat_number(process.pid(), 22);
  if (!start) return base::fail(start.error());
  const std::uint64_t start_ticks = start.value();
  auto boot = boot_time_seconds();
  long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks_per_second <= 0) return base::fail(win32::kInvalidParameter);
  const auto ticks = static_cast<std::uint64_t>(ticks_per_second);
  return kUnixEpochAsFiletime + *boot * 10'000'000ULL + start_ticks / ticks * 10'000'000ULL +
         start_ticks % ticks * 10'000'000ULL / ticks;
}

base::Result<std::uint32_t, std::uint32_t> process_parent_id(const ProcessHandle& process) {
  auto parent = stat_number(process.pid(), 4);
  if (!parent) return base::fail(parent.error());
  return static_cast<std::uint32_t>(parent.value());
}

base::Result<std::string, std::uint32_t> process_command_line(const ProcessHandle& process) {
  auto raw = read_text(proc_path(process.pid(), "cmdline"));
  if (!raw) return base::fail(win32::kAccessDenied);
  std::string line = std::move(*raw);
  while (!line.empty() && line.back() == '\0') line.pop_back();
  for (char& c : line) {
    if (c == '\0') c = ' ';
  }
  return line;
}

base::Result<ProcessTokenFacts, std::uint32_t> query_process_token(const ProcessHandle& process) {
  if (auto fault = injected_fault("OpenProcessToken")) return base::fail(*fault);
  auto status = read_text(proc_path(process.pid(), "status"));
  if (!status) return base::fail(win32::kAccessDenied);
  auto uids = numbers_after(*status, "Uid:");
  auto gids = numbers_after(*status, "Gid:");
  auto supplementary = numbers_after(*status, "Groups:");
  if (uids.size() != 4 || gids.size() != 4) return base::fail(win32::kInvalidParameter);
  ProcessTokenFacts facts;
  const auto effective_uid = static_cast<std::uint32_t>(uids[1]);
  facts.elevated = effective_uid == 0;
  facts.user = account_sid_for_uid(effective_uid);
  facts.groups.push_back({everyone_sid(), kPlainGroup});
  facts.groups.push_back({authenticated_users_sid(), kPlainGroup});
  for (std::uint64_t gid : supplementary) {
    facts.groups.push_back({group_sid(static_cast<std::uint32_t>(gid)), kPlainGroup});
  }
  const auto real_gid = static_cast<std::uint32_t>(gids[0]);
  if (real_gid == gids[1] && real_gid >= kServiceGroupBase) {
    if (auto sid = registered_service_sid_for_group(real_gid)) {
      facts.restricted.push_back({*sid, kPlainGroup});
    }
  }
  if (auto session = read_text(proc_path(process.pid(), "sessionid"))) {
    std::string_view text = *session;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::uint64_t value = 0;
    if (!parse_number(text, value)) return base::fail(win32::kInvalidParameter);
    facts.session_id = value >= 0xFFFFFFFFu ? 0 : static_cast<std::uint32_t>(value);
  }
  return facts;
}

base::Result<std::string, std::uint32_t> process_image_name(const ProcessHandle& process) {
  if (auto fault = injected_fault("QueryFullProcessImageNameW")) return base::fail(*fault);
  std::string target(32768, '\0');
  const ssize_t n = ::readlink(proc_path(process.pid(), "exe").c_str(), target.data(),
                               target.size());
  if (n <= 0) return base::fail(win32::kAccessDenied);
  if (static_cast<std::size_t>(n) >= target.size()) return base::fail(win32::kInsufficientBuffer);
  target.resize(static_cast<std::size_t>(n));
  return target;
}

Sid service_sid(std::string_view service_name) {
  std::vector<std::uint8_t> utf16;
  utf16.reserve(service_name.size() * 2);
  for (char c : service_name) {
    char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    utf16.push_back(static_cast<std::uint8_t>(upper));
    utf16.push_back(0);
  }
  const auto digest = sha1(utf16);
  std::uint32_t subs[6] = {80};
  for (std::size_t i = 0; i < 5; ++i) subs[i + 1] = base::load_le<std::uint32_t>(digest.data() + 4 * i);
  return make_sid(5, subs);
}

std::uint32_t service_group_id(std::string_view service_name) {
  const Sid sid = service_sid(service_name);
  std::uint32_t fold = 0;
  for (std::size_t at = 8; at + 4 <= sid.size(); at += 4) fold ^= base::load_le<std::uint32_t>(sid.data() + at);
  return kServiceGroupBase + (fold & 0x00FFFFFF);
}

}  // namespace quorvan::platform
