#include "platform/processes/session_info.hpp"

#include <pwd.h>
#include <sys/utsname.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/files/machine_root.hpp"
#include "platform/utf16.hpp"
#include "platform/win32_error.hpp"

namespace quorvan::platform {
namespace {

constexpr std::uint32_t kErrorNoSuchUser = 1317;

std::optional<std::uint64_t> read_number(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The login user of an audit session: the login uid of a process of that session.
std::optional<std::uint32_t> session_login_uid(std::uint32_t session_id) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto session = read_number(entry.path() / "sessionid");
    if (!session || *session != session_id) continue;
    auto uid = read_number(entry.path() / "loginuid");
    if (uid && *uid < 0xFFFFFFFFu) return static_cast<std::uint32_t>(*uid);
  }
  return std::nullopt;
}

std::vector<std::uint8_t> terminated_utf16(const std::string& text) {
  std::u16string wide = utf16_from_utf8(text).value_or(u"");
  wide.push_back(u'\0');
  std::vector<std::uint8_t> bytes;
  for (char16_t unit : wide) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return bytes;
}

}  // namespace

base::Result<std::vector<std::uint8_t>, std::uint32_t> query_session_information(
    std::uint32_t session_id, SessionInfoClass info_class) {
  if (auto fault = injected_fault("WTSQuerySessionInformationW")) return base::fail(*fault);
  std::optional<std::uint32_t> uid;
  if (session_id != 0) {
    uid = session_login_uid(session_id);
    if (!uid) return base::fail(win32::kInvalidParameter);
  }
  switch (info_class) {
    case SessionInfoClass::WinStationName:
      return terminated_utf16(session_id == 0 ? "Services" : "Console");
    case SessionInfoClass::UserName: {
      if (!uid) return terminated_utf16("");
      passwd entry{};
      passwd* found = nullptr;
      std::string buffer(16384, '\0');
      if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return base::fail(kErrorNoSuchUser);
      }
      return terminated_utf16(found->pw_name);
    }
    case SessionInfoClass::DomainName: {
      utsname names{};
      if (::uname(&names) != 0) return base::fail(win32::kGenFailure);
      return terminated_utf16(names.nodename);
    }
  }
  return base::fail(win32::kInvalidParameter);
}

}  // namespace quorvan::platform
