#include "platform/processes/account_lookup.hpp"

#include <pwd.h>
#include <sys/utsname.h>

#include <string>

#include "platform/files/machine_root.hpp"

namespace quorvan::platform {

namespace {

constexpr std::uint32_t kErrorNoneMapped = 1332;

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

base::Result<FoundAccount, std::uint32_t> lookup_account_name(std::string_view account) {
  if (auto fault = injected_fault("LookupAccountNameW")) return base::fail(*fault);
  const auto slash = account.find('\\');
  if (slash == std::string_view::npos) return base::fail(kErrorNoneMapped);
  const std::string_view domain = account.substr(0, slash);
  const std::string user(account.substr(slash + 1));
  utsname names{};
  if (::uname(&names) != 0 || !same_ignoring_ascii_case(domain, names.nodename) || user.empty()) {
    return base::fail(kErrorNoneMapped);
  }
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return base::fail(kErrorNoneMapped);
  }
  return FoundAccount{account_sid_for_uid(found->pw_uid), names.nodename, kSidTypeUser};
}

}  // namespace quorvan::platform
