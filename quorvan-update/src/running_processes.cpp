#include "quorvan_update/running_processes.hpp"

#include <algorithm>

#include "platform/processes/process_snapshot.hpp"

namespace quorvan::quorvan_update {
namespace {

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

base::Result<std::optional<std::string>, std::uint32_t> find_running_process(
    const std::vector<std::string>& names) {
  auto snapshot = platform::take_process_snapshot();
  if (!snapshot) return base::fail(snapshot.error());
  for (const auto& process : *snapshot) {
    for (const auto& name : names) {
      if (same_ignoring_ascii_case(process.exe_file, name)) return std::optional(process.exe_file);
    }
  }
  return std::optional<std::string>{};
}

bool any_process_running(const std::vector<std::string>& names) {
  auto found = find_running_process(names);
  return !found || found->has_value();
}

}  // namespace quorvan::quorvan_update
