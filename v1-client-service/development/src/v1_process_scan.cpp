#include "v1_process_scan.hpp"

#include <algorithm>
#include <map>
#include <memory>

#include "base/run_blocking.hpp"
#include "platform/processes/executable_identity.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/files/machine_root.hpp"
#include "v1_client_service/game_checks.hpp"

namespace quorvan::v1_client_service {

namespace {

using v1_data_plane::ScannedProcess;

std::string lower_ascii(std::string text) {
  for (char& c : text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool named_by_a_matcher(const std::vector<api_types::ProcessMatcher>& matchers,
                        std::string_view executable) {
  return std::any_of(matchers.begin(), matchers.end(),
                     [&](const auto& m) { return same_name(m.executable, executable); });
}

bool needs_details(const std::vector<api_types::ProcessMatcher>& matchers) {
  return std::any_of(matchers.begin(), matchers.end(), [](const auto& m) {
    return !m.command_line_contains.empty() || !m.command_line_excludes.empty() ||
           m.publisher.has_value();
  });
}

ProcessDetails read_details(const platform::ProcessHandle& handle, const std::string& image) {
  ProcessDetails details;
  if (auto line = platform::process_command_line(handle)) details.command_line = line.value();
  if (auto signer = platform::read_file_publisher(image)) details.publisher = signer.value();
  return details;
}

}  // namespace

ProcessDetailsCache& ProcessDetailsCache::service_wide() {
  static ProcessDetailsCache cache;
  return cache;
}

std::optional<ProcessDetails> ProcessDetailsCache::lookup(const Key& key) const {
  return lane_.call([&]() -> std::optional<ProcessDetails> {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  });
}

void ProcessDetailsCache::insert(const Key& key, ProcessDetails details) {
  lane_.call([&] {
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_[key] = std::move(details);
  });
}

std::size_t ProcessDetailsCache::size() const {
  return lane_.call([this] { return entries_.size(); });
}

std::vector<std::uint32_t> walk_ancestors(std::uint32_t pid, std::uint64_t created,
                                          const AncestorFacts& parent_of,
                                          const AncestorTimes& created_of) {
  std::vector<std::uint32_t> out;
  std::uint32_t current = pid;
  std::uint64_t current_created = created;
  while (out.size() < kMaxAncestors) {
    const auto parent = parent_of(current);
    if (!parent || *parent == 0 || *parent == current || *parent == pid ||
        std::find(out.begin(), out.end(), *parent) != out.end()) {
      break;
    }
    const auto parent_created = created_of(*parent);
    // A parent younger than its child holds the id of one that has ended.
    if (!parent_created || *parent_created > current_created) break;
    out.push_back(*parent);
    current = *parent;
    current_created = *parent_created;
  }
  return out;
}

base::Result<std::vector<ScannedProcess>> query_game_process_state(
    const std::vector<api_types::ProcessMatcher>& matchers) {
  auto running = platform::query_watched_process_state({});
  if (!running) return base::fail("process snapshot failed");
  std::map<std::uint32_t, std::string> images;
  for (const auto& process : running.value()) images[process.pid] = process.image_path;
  // A program of the product itself is never taken for the game, whatever its name.
  std::optional<std::string> own_folder;
  if (auto own = images.find(platform::current_process_id()); own != images.end()) {
    if (const auto cut = own->second.find_last_of("\\/"); cut != std::string::npos) {
      own_folder = lower_ascii(own->second.substr(0, cut + 1));
    }
  }
  const bool details_wanted = needs_details(matchers);
  // Read once per query: the walks of several matching processes share their elders.
  std::map<std::uint32_t, std::optional<std::uint64_t>> times;
  const AncestorFacts parent_of = [](std::uint32_t id) -> std::optional<std::uint32_t> {
    auto handle = platform::ProcessHandle::open(id);
    if (!handle) return std::nullopt;
    auto parent = platform::process_parent_id(handle.value());
    if (!parent) return std::nullopt;
    return parent.value();
  };
  const AncestorTimes created_of = [&times](std::uint32_t id) -> std::optional<std::uint64_t> {
    if (auto known = times.find(id); known != times.end()) return known->second;
    std::optional<std::uint64_t> created;
    if (auto handle = platform::ProcessHandle::open(id)) {
      if (auto time = platform::process_creation_time(handle.value())) created = time.value();
    }
    times[id] = created;
    return created;
  };
  std::vector<ScannedProcess> out;
  for (const auto& process : running.value()) {
    std::string executable = path_base_name(process.image_path);
    if (executable.empty() || !named_by_a_matcher(matchers, executable)) continue;
    if (own_folder && lower_ascii(process.image_path).starts_with(*own_folder)) continue;
    auto handle = platform::ProcessHandle::open(process.pid);
    if (!handle) continue;  // ended since the listing
    auto created = platform::process_creation_time(handle.value());
    if (!created) {
      if (!handle->running()) continue;
      return base::fail("watched process state unavailable: PID " + std::to_string(process.pid));
    }
    ScannedProcess scanned;
    scanned.executable = std::move(executable);
    scanned.path = process.image_path;
    scanned.created = created.value();
    scanned.pid = process.pid;
    if (auto parent = platform::process_parent_id(handle.value())) {
      if (auto found = images.find(parent.value()); found != images.end()) {
        scanned.parent_executable = path_base_name(found->second);
      }
    }
    scanned.ancestors = walk_ancestors(process.pid, scanned.created, parent_of, created_of);
    if (details_wanted) {
      auto& cache = ProcessDetailsCache::service_wide();
      const ProcessDetailsCache::Key key{process.pid, scanned.created};
      auto details = cache.lookup(key);
      if (!details) {
        details = read_details(handle.value(), process.image_path);
        cache.insert(key, *details);
      }
      scanned.command_line = std::move(details->command_line);
      scanned.publisher = std::move(details->publisher);
    }
    out.push_back(std::move(scanned));
  }
  return out;
}

HandoffMatch match_handoff_process(const std::vector<api_types::ProcessMatcher>& matchers,
                                   const std::vector<ScannedProcess>& processes,
                                   const ProcessIdentity& current, bool proven) {
  std::vector<const ScannedProcess*> kept;
  for (const auto& process : processes) {
    if (std::any_of(matchers.begin(), matchers.end(), [&](const auto& m) {
          return v1_data_plane::match_process_matcher(m, process);
        })) {
      kept.push_back(&process);
    }
  }
  HandoffMatch match;
  match.current_gone = std::none_of(kept.begin(), kept.end(), [&](const ScannedProcess* p) {
    return p->pid == current.pid && p->created == current.created;
  });
  if (match.current_gone) return match;
  const auto is_ancestor_of_kept = [&](const ScannedProcess* p) {
    return std::any_of(kept.begin(), kept.end(), [&](const ScannedProcess* other) {
      return other != p && std::find(other->ancestors.begin(), other->ancestors.end(), p->pid) !=
                               other->ancestors.end();
    });
  };
  const auto earliest = [](const ScannedProcess* a, const ScannedProcess* b) {
    return !b || a->created < b->created || (a->created == b->created && a->pid < b->pid);
  };
  const auto normal = [](std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return lower_ascii(path);
  };
  const ScannedProcess* child = nullptr;
  const ScannedProcess* later = nullptr;
  for (const ScannedProcess* p : kept) {
    if (is_ancestor_of_kept(p) || p->pid == current.pid) continue;
    const bool descends =
        std::find(p->ancestors.begin(), p->ancestors.end(), current.pid) != p->ancestors.end() &&
        p->created >= current.created;
    if (descends && earliest(p, child)) child = p;
    if (p->created > current.created && normal(p->path) != normal(current.executable_path) &&
        earliest(p, later)) {
      later = p;
    }
  }
  if (child) {
    match.target = *child;
  } else if (!proven && later) {
    match.target = *later;
  }
  return match;
}

std::optional<SelectedGameProcess> open_game_process(const ScannedProcess& process) {
  auto handle = platform::ProcessHandle::open(process.pid);
  if (!handle) return std::nullopt;
  auto created = platform::process_creation_time(handle.value());
  if (!created || created.value() != process.created || !handle->running()) return std::nullopt;
  return SelectedGameProcess{process.path, std::move(handle).value(), process.created, process.pid};
}

boost::asio::awaitable<base::Result<std::vector<ScannedProcess>>> scan_game_processes(
    BlockingSpawner blocking, std::vector<api_types::ProcessMatcher> matchers,
    std::optional<std::vector<std::string>> verified_paths) {
  auto scan = [matchers = std::move(matchers)] { return query_game_process_state(matchers); };
  auto scanning = base::run_blocking(blocking, std::move(scan));
  auto answer = co_await std::move(scanning);
  if (!answer) co_return base::fail(kProcessScanTaskFailed);
  if (!answer->ok() || !verified_paths) co_return std::move(*answer);
  std::vector<platform::RunningProcess> listed;
  for (const auto& process : answer->value()) listed.push_back({process.pid, process.path});
  const auto kept = filter_processes_by_paths(std::move(listed), *verified_paths);
  std::vector<ScannedProcess> out;
  for (auto& process : answer->value()) {
    const bool verified =
        std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.pid == process.pid; });
    if (verified) out.push_back(std::move(process));
  }
  co_return out;
}

std::optional<SelectedGameProcess> select_game_process(
    const std::vector<api_types::ProcessMatcher>& matchers,
    const std::vector<ScannedProcess>& processes) {
  const ScannedProcess* first = nullptr;
  for (const auto& process : processes) {
    const bool matches = std::any_of(matchers.begin(), matchers.end(), [&](const auto& m) {
      return v1_data_plane::match_process_matcher(m, process);
    });
    if (!matches) continue;
    if (!first || process.created < first->created ||
        (process.created == first->created && process.pid < first->pid)) {
      first = &process;
    }
  }
  if (!first) return std::nullopt;
  return open_game_process(*first);
}

std::vector<api_types::V1ProcessCandidate> collect_scan_candidates(
    const std::vector<ScannedProcess>& processes, std::optional<std::uint32_t> routed) {
  std::vector<api_types::V1ProcessCandidate> out;
  for (const auto& process : processes) {
    const bool launched = process.parent_executable &&
                          std::any_of(processes.begin(), processes.end(), [&](const auto& other) {
                            return other.pid != process.pid &&
                                   same_name(other.executable, *process.parent_executable);
                          });
    out.push_back({process.executable, process.pid, process.parent_executable, launched,
                   routed && *routed == process.pid});
  }
  return out;
}

}  // namespace quorvan::v1_client_service
