#pragma once

// How the development mode finds the game's processes: the machine's processes narrowed to those
// the game's matchers could name, read on the blocking pool; the choice of the one to route; and
// the candidate list the diagnostics show.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_types/pipe/game_selection.hpp"
#include "api_types/status/service_diagnostics.hpp"
#include "base/result.hpp"
#include "platform/processes/process_identity.hpp"
#include "v1_client_service/host_sync.hpp"
#include "v1_client_service/scope_lane.hpp"
#include "v1_data_plane/catalog.hpp"

namespace quorvan::v1_client_service {

inline constexpr const char* kProcessScanTaskFailed = "process scan task failed";

// A process's ancestors from its parent up, at most eight. The walk stops at id 0, a loop (the
// process itself or an id already listed), an id whose facts cannot be read, or a parent created
// after the process it would be the parent of: that id was reused by a newer process.
inline constexpr std::size_t kMaxAncestors = 8;
using AncestorFacts = std::function<std::optional<std::uint32_t>(std::uint32_t pid)>;
using AncestorTimes = std::function<std::optional<std::uint64_t>(std::uint32_t pid)>;
std::vector<std::uint32_t> walk_ancestors(std::uint32_t pid, std::uint64_t created,
                                          const AncestorFacts& parent_of,
                                          const AncestorTimes& created_of);

// What a scan reads of one process instance beyond its snapshot facts: its command line and the
// publisher of its image (present only when the image's signature verifies). Read once per
// instance while its entry lives, since the signer check reads the whole image and the watch
// scans every 500 ms; shared by every scan of the service, reached through its lane.
struct ProcessDetails {
  std::optional<std::string> command_line;
  std::optional<std::string> publisher;
};
class ProcessDetailsCache {
 public:
  static constexpr std::size_t kMaxEntries = 256;
  using Key = std::pair<std::uint32_t, std::uint64_t>;  // process id, creation time
  static ProcessDetailsCache& service_wide();
  std::optional<ProcessDetails> lookup(const Key& key) const;
  // A full cache is emptied before the insertion.
  void insert(const Key& key, ProcessDetails details);
  std::size_t size() const;

 private:
  // Owns `entries_`: every scan looks it up from its own blocking-pool thread.
  ScopeLane lane_;
  std::map<Key, ProcessDetails> entries_;
};

// Blocking. The running processes whose executable name one of the matchers names, each with its
// creation time, path, parent executable and ancestors, and its details (through the service's
// cache) when a matcher reads its command line or its publisher. A process that ends while it is
// read is left out.
base::Result<std::vector<v1_data_plane::ScannedProcess>> query_game_process_state(
    const std::vector<api_types::ProcessMatcher>& matchers);

// The query on the blocking pool, narrowed to `verified_paths` when given (compared in
// normalised form); "process scan task failed" when the pool ran no job.
boost::asio::awaitable<base::Result<std::vector<v1_data_plane::ScannedProcess>>>
scan_game_processes(BlockingSpawner blocking, std::vector<api_types::ProcessMatcher> matchers,
                    std::optional<std::vector<std::string>> verified_paths);

// A game process the route holds open for its whole run.
struct SelectedGameProcess {
  std::string executable_path;
  platform::ProcessHandle handle;
  std::uint64_t created = 0;  // FILETIME
  std::uint32_t pid = 0;
};

// The matching process created first (the smaller id on a tie), when it can still be opened
// under the same creation time and has not ended.
std::optional<SelectedGameProcess> select_game_process(
    const std::vector<api_types::ProcessMatcher>& matchers,
    const std::vector<v1_data_plane::ScannedProcess>& processes);

// The running process a route carries, as the handoff matching compares it.
struct ProcessIdentity {
  std::string executable_path;
  std::uint64_t created = 0;
  std::uint32_t pid = 0;
};
struct HandoffMatch {
  bool current_gone = false;  // no matching process is the current one any more
  std::optional<v1_data_plane::ScannedProcess> target;
};
// Among the matching processes that are no other's ancestor: the earliest created descendant of
// the current process; without one and unless the route is `proven`, the earliest created after
// it under another executable path.
HandoffMatch match_handoff_process(const std::vector<api_types::ProcessMatcher>& matchers,
                                   const std::vector<v1_data_plane::ScannedProcess>& processes,
                                   const ProcessIdentity& current, bool proven);
// Opens the process for the route when it still runs under the scanned creation time.
std::optional<SelectedGameProcess> open_game_process(const v1_data_plane::ScannedProcess& process);

// One entry per scanned process; `routed` marks the routed process id.
std::vector<api_types::V1ProcessCandidate> collect_scan_candidates(
    const std::vector<v1_data_plane::ScannedProcess>& processes,
    std::optional<std::uint32_t> routed);

}  // namespace quorvan::v1_client_service
