/*
 * Maps paths under the local machine root to the registry's 32-bit view, which sits below
 * WOW6432Node, and opens or deletes keys through that mapping.
 */
#include "platform/model/registry_views.hpp"

#include "platform/win32_error.hpp"

namespace quorvan::platform {
namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

}  // namespace

// Redirects only for the 32-bit view, and only when the first component is SOFTWARE in any ASCII
// case. Software\Foo becomes Software\WOW6432Node\Foo, with the caller's spelling kept.
std::string local_machine_view_path(std::string_view path, bool view64) {
  constexpr std::string_view kSoftware = "SOFTWARE";
  if (view64 || !starts_with_ignoring_case(path, kSoftware)) return std::string(path);
  const std::string_view rest = path.substr(kSoftware.size());
  // The prefix has to end at a component boundary, so SOFTWAREX\Foo stays as it is.
  if (!rest.empty() && rest.front() != '\\') return std::string(path);
  return std::string(path.substr(0, kSoftware.size())) + "\\WOW6432Node" + std::string(rest);
}

base::Result<RegistryKey, std::uint32_t> reg_open_local_machine_view_key(std::string_view path,
                                                                         bool view64) {
  return reg_open_local_machine_key(local_machine_view_path(path, view64));
}

base::Result<void, std::uint32_t> reg_delete_local_machine_view_key(std::string_view path,
                                                                    bool view64) {
  // The split is made on the mapped path, so the parent is opened in the same view as the key.
  // With no backslash, or a trailing one, there is no child name to delete.
  const std::string seen = local_machine_view_path(path, view64);
  const auto cut = seen.rfind('\\');
  if (cut == std::string::npos || cut + 1 == seen.size()) {
    return base::fail(win32::kInvalidParameter);
  }
  auto parent = reg_open_local_machine_key(std::string_view(seen).substr(0, cut));
  if (!parent.ok()) return base::fail(parent.error());
  return reg_delete_key(parent.value(), std::string_view(seen).substr(cut + 1));
}

}  // namespace quorvan::platform
