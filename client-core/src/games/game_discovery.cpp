/*
 * Finds running executables that belong to saved games and notes their locations in the settings,
 * and keeps track of stored locations that have vanished. discovery_tick drives both as background
 * jobs: a tick starts a job, and a later tick collects its answer without waiting. The jobs run on
 * copies of their input and answer through a mutex-guarded record, so settings and controller are
 * touched only by the tick. A process-wide cache spares repeated signature checks of unchanged
 * files.
 */
#include "client_core/games/game_discovery.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

#include "platform/processes/executable_identity.hpp"
#include "platform/files/file_signature.hpp"

namespace quorvan::client_core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string lower_ascii(std::string text) {
  for (char& ch : text) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return text;
}

std::string base_name(const std::string& path) {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// A file's version: its path, last-write time and size.
using PublisherKey = std::tuple<std::string, std::int64_t, std::uint64_t>;

// The mutex guards entries. A stored nullopt means that the file was checked and no publisher was
// found, which differs from having no entry.
struct PublisherCache {
  std::mutex mutex;
  std::map<PublisherKey, std::optional<std::string>> entries;
};

PublisherCache& publisher_cache() {
  static PublisherCache cache;
  return cache;
}

// Time and size are part of the key, so a rewritten file is checked again, while a file without a
// publisher is not reread as long as its entry stays. Two threads that miss together both do the
// check, and the later result overwrites the earlier.
std::optional<std::string> cached_publisher(const std::string& path, const fs::path& file,
                                            std::int64_t written, std::uint64_t size) {
  auto& cache = publisher_cache();
  PublisherKey key{path, written, size};
  {
    std::lock_guard lock(cache.mutex);
    if (auto hit = cache.entries.find(key); hit != cache.entries.end()) return hit->second;
  }
  // Checked without the lock: a signature check reads the whole file. An unknown or unsigned
  // file has no publisher.
  std::optional<std::string> publisher;
  if (auto signer = platform::read_file_publisher(file)) publisher = std::move(signer.value());
  std::lock_guard lock(cache.mutex);
  // At the limit the whole cache is emptied before the insert, so it does not grow beyond
  // kPublisherCacheLimit.
  if (cache.entries.size() >= kPublisherCacheLimit) cache.entries.clear();
  cache.entries.insert_or_assign(std::move(key), publisher);
  return publisher;
}

// The saved game's catalogue entry, when exactly one carries its slug.
const api_types::GameCatalogEntry* unique_entry(
    const std::vector<api_types::GameCatalogEntry>& catalogue, const std::string& slug) {
  const api_types::GameCatalogEntry* found = nullptr;
  for (const auto& entry : catalogue) {
    if (entry.slug != slug) continue;
    // A second entry with the slug makes the game ambiguous, as it does in
    // build_saved_game_selection.
    if (found) return nullptr;
    found = &entry;
  }
  return found;
}

// Three outcomes: a value, which is moved out so that it is delivered once; nothing with pending
// set, while the job still runs; and nothing with pending clear, when the job closed without an
// answer. The job pointer must not be null.
template <class T>
std::optional<T> take_answer(std::shared_ptr<JobAnswer<T>>& job, bool& pending) {
  pending = false;
  std::lock_guard lock(job->mutex);
  if (job->value) return std::exchange(job->value, std::nullopt);
  if (!job->closed) pending = true;
  return std::nullopt;
}

// A missing start time counts as due. The elapsed time is cut to whole seconds, so 4.9 s counts as
// 4 and is not yet 5.
bool seconds_since_at_least(const std::optional<Gen2Instant>& since, Gen2Instant now,
                            std::int64_t seconds) {
  return !since ||
         std::chrono::duration_cast<std::chrono::seconds>(now - *since).count() >= seconds;
}

// Runs `work` on a blocking thread and leaves its answer in the record; a job that throws or is
// dropped closes the record without a value.
template <class T, class F>
std::shared_ptr<JobAnswer<T>> start_job(Gen2ControllerHost& host, F work) {
  auto answer = std::make_shared<JobAnswer<T>>();
  // Its destructor marks the record closed when the last copy of the job goes away, whether the
  // job ran, threw or was never started. Without it take_answer would report such a job as pending
  // for ever.
  struct Closer {
    explicit Closer(std::shared_ptr<JobAnswer<T>> a) : answer(std::move(a)) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    std::shared_ptr<JobAnswer<T>> answer;
    ~Closer() {
      std::lock_guard lock(answer->mutex);
      answer->closed = true;
    }
  };
  host.run_blocking([closer = std::make_shared<Closer>(answer),
                     work = std::move(work)]() mutable {
    // Runs outside the lock, so a tick that polls the record is not held up by the work.
    T value = work();
    std::lock_guard lock(closer->answer->mutex);
    closer->answer->value = std::move(value);
  });
  return answer;
}

}  // namespace

std::set<std::string> wanted_executable_names(
    const AutoRoutingSettings& settings,
    const std::vector<api_types::GameCatalogEntry>& catalogue) {
  std::set<std::string> wanted;
  for (const auto& [slug, game] : settings.games) {
    if (!game.enabled) continue;
    const auto* entry = unique_entry(catalogue, slug);
    if (!entry) continue;
    auto matchers = parse_simple_process_matchers(*entry);
    if (!matchers) continue;
    for (const auto& m : matchers.value()) wanted.insert(lower_ascii(m.executable));
  }
  return wanted;
}

// The wanted names must be in lower case, as wanted_executable_names returns them. Several
// processes of one file give a single result, and the results come out in path order.
std::vector<DiscoveredProcess> scan_game_processes(std::set<std::string> wanted) {
  auto running = platform::query_watched_process_state({});
  if (!running) return {};
  // Walked in id order, as a snapshot lists them.
  auto processes = std::move(running.value());
  // The order matters once the path limit is reached: the paths of the lowest process ids are then
  // the ones kept.
  std::sort(processes.begin(), processes.end(),
            [](const auto& a, const auto& b) { return a.pid < b.pid; });
  std::set<std::string> paths;
  for (const auto& process : processes) {
    if (paths.size() >= kDiscoveryPathLimit) break;
    if (!wanted.contains(lower_ascii(base_name(process.image_path)))) continue;
    paths.insert(process.image_path);
  }
  std::vector<DiscoveredProcess> out;
  for (const auto& path : paths) {
    const auto file = platform::host_path_of(path);
    if (!file) continue;
    std::error_code error;
    const auto size = fs::file_size(*file, error);
    // A file whose size or time cannot be read is left out, since both are needed for the
    // publisher cache key.
    if (error) continue;
    const auto written = fs::last_write_time(*file, error);
    if (error) continue;
    DiscoveredProcess process;
    process.executable = base_name(path);
    process.path = path;
    process.publisher =
        cached_publisher(path, *file, written.time_since_epoch().count(), size);
    out.push_back(std::move(process));
  }
  return out;
}

bool is_location_present(const std::string& path) {
  const auto file = platform::host_path_of(path);
  if (!file) return false;  // no such drive
  std::error_code error;
  const auto link = fs::symlink_status(*file, error);
  // A link at the path itself counts as absent, even if its target exists.
  if (!error && fs::is_symlink(link)) return false;
  const auto status = fs::status(*file, error);
  if (error) {
    const int code = error.value();
    // Only errors that mean nothing is there count as absent. Others, such as EACCES, leave the
    // location present, so a file that merely cannot be examined is not reported missing.
    return !(code == ENOENT || code == ENOTDIR || code == ENXIO || code == ENODEV);
  }
  return !fs::is_directory(status);
}

std::size_t publisher_cache_size() {
  auto& cache = publisher_cache();
  std::lock_guard lock(cache.mutex);
  return cache.entries.size();
}

// Returns true only if the settings were changed, so that the caller can tell when they differ
// from what it had. At most one location check and one scan are in flight at a time.
bool discovery_tick(Gen2Controller& c, AutoRoutingSettings& settings,
                    const std::vector<api_types::GameCatalogEntry>& catalogue,
                    Gen2ControllerHost& host, Gen2Instant now, std::uint64_t now_unix) {
  bool pending = false;
  bool checking = false;
  if (c.location_check_job) {
    auto missing = take_answer(c.location_check_job, pending);
    if (pending) {
      checking = true;
    } else {
      c.location_check_job.reset();
      // A check that closed without an answer leaves the earlier set of missing locations in
      // place.
      if (missing) c.missing_locations = std::move(*missing);
    }
  }
  if (!checking && seconds_since_at_least(c.last_location_check_started, now, 5)) {
    std::set<std::string> locations;
    for (const auto& [slug, game] : settings.games) {
      for (const auto& location : game.locations) locations.insert(location.path);
    }
    if (locations.empty()) {
      c.missing_locations.clear();
    } else {
      c.last_location_check_started = now;
      // The job gets its own copies of the test function and the paths, because settings may
      // change while it runs.
      c.location_check_job = start_job<std::set<std::string>>(
          host, [test = c.location_test_fn, locations = std::move(locations)] {
            std::set<std::string> gone;
            for (const auto& path : locations) {
              if (!test(path)) gone.insert(path);
            }
            return gone;
          });
    }
  }

  bool changed = false;
  if (c.scan_job) {
    auto found = take_answer(c.scan_job, pending);
    // Leaving here also keeps a second scan from starting while the first is still running.
    if (pending) return false;
    c.scan_job.reset();
    if (found && !catalogue.empty()) {
      // Collected first and applied afterwards, since remember_verified_location takes the
      // settings whose games this loop is walking.
      std::vector<std::pair<std::string, DiscoveredProcess>> noted;
      for (const auto& [slug, game] : settings.games) {
        if (!game.enabled) continue;
        const auto* entry = unique_entry(catalogue, slug);
        if (!entry) continue;
        auto matchers = parse_simple_process_matchers(*entry);
        if (!matchers) continue;
        for (const auto& process : *found) {
          if (process_location_update_wanted(matchers.value(), game, process)) {
            noted.emplace_back(slug, process);
          }
        }
      }
      // Compared as a whole afterwards, so noted processes that leave the settings as they were
      // are not reported as a change.
      const AutoRoutingSettings before = settings;
      for (const auto& [slug, process] : noted) {
        remember_verified_location(settings, slug, process, LocationSource::publisher, now_unix);
      }
      changed = settings != before;
    }
  }
  // The interval runs from the start of the last scan: if one took 7 s, the tick that collects its
  // answer can start the next at once.
  if (!seconds_since_at_least(c.last_scan_started, now, 5)) return changed;
  auto wanted = wanted_executable_names(settings, catalogue);
  // With nothing wanted, the start time stays untouched, so a newly enabled game is picked up by
  // the next tick without a wait.
  if (!wanted.empty()) {
    c.last_scan_started = now;
    c.scan_job = start_job<std::vector<DiscoveredProcess>>(
        host, [scan = c.scan_processes_fn, wanted = std::move(wanted)]() mutable {
          return scan(std::move(wanted));
        });
  }
  return changed;
}

}  // namespace quorvan::client_core
