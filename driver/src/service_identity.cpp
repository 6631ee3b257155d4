#include "service_identity.hpp"

#include <algorithm>

namespace quorvan::driver {

namespace kernel = platform::kernel;

Identification classify_token(const kernel::Token& token, const ServiceSids& sids) {
  Identification out;
  auto refuse = [&](std::uint32_t state, std::uint32_t detail) {
    out.state = state;
    out.detail = detail;
    out.kind = kKindNone;
    return out;
  };
  if (token.user_sid.empty()) return refuse(2, 1);
  if (token.user_sid != kernel::kLocalSystemSid) return refuse(3, 2);
  if (token.session != 0) return refuse(3, 4);
  if (token.groups.empty()) return refuse(2, 5);
  for (const auto& group : token.groups) {
    // Only enabled groups that are not deny-only count.
    if ((group.attributes & 0x14) != 0x4) continue;
    if (!sids.route.empty() && group.sid == sids.route) out.sids |= 1;
    if (!sids.recovery.empty() && group.sid == sids.recovery) out.sids |= 2;
  }
  if (out.sids == 3) return refuse(3, 7);
  if (out.sids == 0) return refuse(3, 6);
  const std::string& found = out.sids == 1 ? sids.route : sids.recovery;
  const auto& restricted = token.restricted_sids;
  if (std::find(restricted.begin(), restricted.end(), found) == restricted.end()) {
    return refuse(3, 14);
  }
  out.kind = out.sids == 1 ? kKindRoute : kKindRecovery;
  return out;
}

ServiceIdentityRegistry::ServiceIdentityRegistry(kernel::Processes& processes, ServiceSids sids)
    : processes_(processes), sids_(std::move(sids)) {}

Identification ServiceIdentityRegistry::identify(kernel::ProcessId pid) const {
  auto process = processes_.find(pid);
  if (!process) {
    Identification missing;
    missing.state = 2;
    missing.detail = 1;
    return missing;
  }
  return classify_token(process->token, sids_);
}

void ServiceIdentityRegistry::process_created(kernel::ProcessId pid) {
  const Identification found = identify(pid);
  if (found.kind == kKindNone) return;
  std::lock_guard guard(mutex_);
  if (entries_.contains(pid)) return;
  if (entries_.size() >= kMostEntries) {
    // Recycle the first entry that holds no device file and is invalid or exited.
    auto spare = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) {
      return !e.second.device_file && (!e.second.valid || processes_.has_exited(e.first));
    });
    if (spare == entries_.end()) return;
    entries_.erase(spare);
  }
  entries_[pid] = Entry{found.kind, true, std::nullopt};
}

void ServiceIdentityRegistry::process_exited(kernel::ProcessId pid) {
  std::lock_guard guard(mutex_);
  auto it = entries_.find(pid);
  if (it != entries_.end()) it->second.valid = false;
}

void ServiceIdentityRegistry::attach_device(kernel::ProcessId pid, kernel::FileId file) {
  std::lock_guard guard(mutex_);
  auto it = entries_.find(pid);
  if (it == entries_.end() || !it->second.valid || it->second.device_file) return;
  it->second.device_file = file;
}

void ServiceIdentityRegistry::file_closed(kernel::FileId file) {
  std::lock_guard guard(mutex_);
  for (auto& [pid, entry] : entries_) {
    if (entry.device_file == file) {
      entry.device_file.reset();
      entry.valid = false;
    }
  }
}

std::optional<kernel::FileId> ServiceIdentityRegistry::device_file(kernel::ProcessId pid) const {
  std::lock_guard guard(mutex_);
  auto it = entries_.find(pid);
  if (it == entries_.end() || !it->second.valid) return std::nullopt;
  return it->second.device_file;
}

}  // namespace quorvan::driver
