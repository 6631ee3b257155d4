/*
 * Answers questions about driver packages in the Windows driver store through DISM: whether one is
 * gone, what a published package holds, which packages match an INF, and whether a new install
 * would collide. A public read hands its query to with_retry, which runs it through run_dism_read.
 * That helper takes the process-wide reservation, prepares the log folder, binding and session,
 * runs the query and tears down again, so a query can rely on an open session. Flags under one
 * mutex admit one read at a time and refuse later ones once an exception has unwound through a
 * holder.
 */
#include "quorvan_migration/operations/traffic_package.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "platform/files/protected_files.hpp"
#include "platform/security/system_random.hpp"
#include "platform/utf16.hpp"

namespace quorvan::migration {
namespace {

constexpr std::string_view kProductProvider = "Quorvan";
constexpr std::string_view kSystemClassGuid = "{4d36e97d-e325-11ce-bfc1-08002be10318}";
constexpr std::size_t kMaxCandidates = 64;
// Win32 errors 32 (0x20) and 33 (0x21) in HRESULT form: another process has the file open, or has
// locked part of it. Such a state can pass by itself, so is_transient_dism_failure lets these two
// have a second attempt.
constexpr std::int32_t kSharingViolation = static_cast<std::int32_t>(0x80070020);
constexpr std::int32_t kLockViolation = static_cast<std::int32_t>(0x80070021);

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// Folds ASCII letters only, so the bytes of other UTF-8 characters must match exactly and the
// result does not depend on the locale.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lowered(a) == ascii_lowered(b);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The final component of a path text, either separator counting; empty when there is none.
std::string_view final_component(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path without its final component and the separator before it, if it has one.
std::optional<std::string_view> parent_of(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  // A separator at position 0 counts as having no parent: "\name" yields nothing, while "C:\a\b"
  // yields "C:\a".
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return path.substr(0, slash);
}

// Accepts a leading separator, which covers UNC paths, or a drive letter with colon and separator.
// "C:name" depends on the drive's current folder and is refused.
bool is_absolute(std::string_view path) {
  if (!path.empty() && is_separator(path.front())) return true;
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         is_separator(path[2]);
}

// The mutex guards both flags. The condition serves two kinds of waiter: take(), waiting for the
// holder to leave, and the pause in with_retry. Nothing resets reservation_broken, so once set it
// holds for the rest of the process.
std::mutex reservation_mutex;
std::condition_variable reservation_free;
bool reservation_held = false;
bool reservation_broken = false;

// 16 random bytes read as a little-endian number, 32 lower-case hexadecimal digits.
std::string log_name(const std::array<std::uint8_t, 16>& nonce) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  // Runs from the last byte down, because a little-endian number keeps its most significant byte
  // there. With nonce[0] = 01 and nonce[1] = 02 the digits end in "0201".
  for (std::size_t i = nonce.size(); i-- > 0;) {
    digits.push_back(kDigits[nonce[i] >> 4]);
    digits.push_back(kDigits[nonce[i] & 0x0F]);
  }
  return "dism-package-read-" + digits + ".log";
}

template <class T>
using Read = base::Result<T, DismFailure>;

// One attempt: reservation, evidence folder, log path, binding, session, the query, tear-down.
template <class T, class Query, class Precondition>
Read<T> run_dism_read(std::string_view evidence_directory, Precondition&& precondition,
                      Query&& query) {
  // Declared first so that it is destroyed last: the reservation still covers the session close
  // and the binding release at the end of this function.
  auto hold = DismProcessReservation::take();
  if (!hold.ok()) return base::fail(hold.error());
  const std::filesystem::path evidence{std::string(evidence_directory)};
  // The two tests differ on Windows: "\logs" passes the first by its leading separator, but
  // std::filesystem does not call it absolute without a drive or share, so the second refuses it.
  if (!is_absolute(evidence_directory) || !evidence.is_absolute()) {
    return base::fail(DismFailure::rule("protected_dism_evidence_directory"));
  }
  auto directory = platform::ProtectedDirectory::open(evidence);
  if (!directory.ok()) return base::fail(DismFailure::rule("protected_dism_evidence_directory"));
  // Drawn anew for each attempt, so a retry gets its own log name and the log of the first attempt
  // is kept.
  std::array<std::uint8_t, 16> nonce{};
  if (!platform::fill_system_random(nonce).ok()) {
    return base::fail(DismFailure::rule("dism_log_nonce"));
  }
  std::string scratch = directory.value().path().string();
  const std::string log_path =
      platform::utf8_from_utf16_lossy(
          platform::utf16_from_utf8((directory.value().path() / log_name(nonce)).string())
              .value_or(u""));
  auto binding = load_dism_binding();
  if (!binding.ok()) return base::fail(binding.error());
  // A placeholder failure that each branch below replaces.
  Read<T> provisional = base::fail(DismFailure{});
  // The precondition is asked after the session has opened, so its failure also passes through the
  // tear-down below and carries the log path.
  if (auto opened = open_online_dism_session(binding.value(), scratch, log_path); !opened.ok()) {
    provisional = base::fail(opened.error());
  } else if (auto checked = precondition(); !checked.ok()) {
    provisional = base::fail(checked.error());
  } else {
    provisional = query(binding.value());
  }
  // Reached after a failed open as well as after a query. The cleanup list is taken after this
  // call, so that whatever the close records in it is counted, and before the binding is released.
  close_dism_session(binding.value());
  std::vector<DismCleanupFailure> cleanup = binding.value().take_cleanup();
  Read<T> result = base::fail(DismFailure{});
  if (provisional.ok() && cleanup.empty()) {
    result = std::move(provisional);
  } else if (provisional.ok()) {
    // A good answer is withheld if the tear-down left failures behind; the caller gets those and
    // the log path instead.
    DismFailure failure = DismFailure::rule("dism_read_cleanup_incomplete");
    failure.cleanup = std::move(cleanup);
    failure.log_path = log_path;
    result = base::fail(std::move(failure));
  } else {
    // The first failure stays the reported one and the cleanup entries are added to it. A
    // non-empty list also keeps is_transient_dism_failure from allowing a retry.
    DismFailure failure = provisional.error();
    failure.cleanup.insert(failure.cleanup.end(), cleanup.begin(), cleanup.end());
    failure.log_path = log_path;
    result = base::fail(std::move(failure));
  }
  release_dism_binding(binding.value());
  return result;
}

Read<void> no_precondition() { return {}; }

// One attempt, and a second half a second later (outside the reservation) after a transient one.
template <class T, class Attempt>
Read<T> with_retry(Attempt&& attempt) {
  // The attempt may run twice, so it must not carry state from one run into the next. The second
  // result is returned as it is; there is no third try.
  Read<T> first = attempt();
  if (first.ok() || !is_transient_dism_failure(first.error())) return first;
  {
    // The pause is taken with the reservation released, on its own condition: other reads may
    // run meanwhile, and a reservation broken meanwhile ends it (the retry is refused at once).
    std::unique_lock lock(reservation_mutex);
    // An ordinary release signals this condition too, but the predicate is still false then and
    // the wait continues up to its 500 ms limit.
    reservation_free.wait_for(lock, std::chrono::milliseconds(500),
                              [] { return reservation_broken; });
  }
  return attempt();
}

// Checks both arguments before any DISM work starts. store_inf is written only when both pass, so
// a caller must not use it after a failure.
Read<void> check_previous_identity(std::string_view store_inf_path, std::string_view published,
                                   std::string& store_inf) {
  auto checked = check_exact_store_inf_path(store_inf_path);
  if (!checked.ok()) return base::fail(checked.error());
  if (!is_oem_published_name(published)) {
    return base::fail(DismFailure::rule("exact_previous_published_identity_required"));
  }
  store_inf = std::move(checked.value());
  return {};
}

}  // namespace

DismProcessReservation::Hold::~Hold() {
  std::lock_guard lock(reservation_mutex);
  // More uncaught exceptions than at take() means that unwinding is destroying this hold, so the
  // read was cut short. Comparing counts, instead of testing for any exception, lets a read that
  // began during some other unwinding end normally.
  if (std::uncaught_exceptions() > exceptions_) reservation_broken = true;
  reservation_held = false;
  // Wakes all waiters, because a single wake-up could go to a pausing retry and leave a caller of
  // take() asleep.
  reservation_free.notify_all();
}

base::Result<std::unique_ptr<DismProcessReservation::Hold>, DismFailure>
DismProcessReservation::take() {
  std::unique_lock lock(reservation_mutex);
  reservation_free.wait(lock, [] { return !reservation_held; });
  // Tested after the wait, since the holder waited for may be the one that broke the reservation.
  // The refusal leaves reservation_held false, so the next waiter is not blocked.
  if (reservation_broken) return base::fail(DismFailure::rule("dism_process_reservation"));
  reservation_held = true;
  return std::unique_ptr<Hold>(new Hold(std::uncaught_exceptions()));
}

// Compares text only: ASCII case is ignored and both separators are equal, but "..", doubled
// separators and short names are not resolved. "C:\a\\b" and "C:\a\b" already differ in length.
bool package_paths_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] == '/' ? '\\' : ascii_lower(a[i]);
    const char y = b[i] == '/' ? '\\' : ascii_lower(b[i]);
    if (x != y) return false;
  }
  return true;
}

// Requires an absolute path that ends in the product INF name and lies exactly one folder below
// the driver store repository. The text is returned as given, not normalised, so later comparisons
// go through package_paths_equal.
base::Result<std::string, DismFailure> check_exact_store_inf_path(std::string_view path) {
  const std::string_view name = final_component(path);
  if (!is_absolute(path) || name.empty() || !iequal(name, kProductInfName)) {
    return base::fail(DismFailure::rule("exact_store_inf_path_required"));
  }
  auto system = dism_system_directory();
  if (!system.ok()) return base::fail(system.error());
  std::string expected = system.value();
  while (expected.size() > 1 && is_separator(expected.back())) expected.pop_back();
  expected += "\\DriverStore\\FileRepository";
  const auto package_folder = parent_of(path);
  // Going up twice must reach the repository: "...\FileRepository\x\name.inf" gives
  // "...\FileRepository\x" and then "...\FileRepository". A file directly in the repository, or
  // one folder deeper, fails the comparison.
  const auto repository = package_folder ? parent_of(*package_folder) : std::nullopt;
  if (!repository || !package_paths_equal(*repository, expected)) {
    return base::fail(DismFailure::rule("exact_driver_store_parent_required"));
  }
  if (!platform::utf16_from_utf8(path)) return base::fail(DismFailure::rule("store_inf_utf16"));
  return std::string(path);
}

bool is_product_driver_package(const DriverStorePackage& package) {
  return !package.in_box && package.version == std::array<std::uint32_t, 4>{2, 1, 0, 0} &&
         package.provider_name == kProductProvider && iequal(package.class_name, "system") &&
         iequal(package.class_guid, kSystemClassGuid) &&
         is_oem_published_name(package.published_name);
}

bool packages_agree(const DriverStorePackage& a, const DriverStorePackage& b) {
  return iequal(a.published_name, b.published_name) &&
         package_paths_equal(a.original_file_name, b.original_file_name) && a.in_box == b.in_box &&
         a.boot_critical == b.boot_critical && a.version == b.version &&
         iequal(a.class_guid, b.class_guid) && a.provider_name == b.provider_name &&
         iequal(a.class_name, b.class_name) && iequal(a.catalog_file, b.catalog_file) &&
         a.driver_signature == b.driver_signature && a.date == b.date;
}

bool is_transient_dism_failure(const DismFailure& failure) {
  // A failure without an HRESULT, such as a broken rule, is final, and so is one whose tear-down
  // was incomplete. Beyond that, both the code and the operation text must match, so a renamed
  // operation silently loses its retry.
  if (!failure.hresult || !failure.cleanup.empty()) return false;
  if (*failure.hresult != kSharingViolation && *failure.hresult != kLockViolation) return false;
  return failure.operation == "DismGetDrivers(all)" ||
         failure.operation == "DismGetDriverInfo(exact_published)" ||
         failure.operation == "DismOpenSession(online)";
}

// Returns true when the package is gone from the store and false when it is still there. A
// published name that now belongs to another path is a failure, not an answer.
base::Result<bool, DismFailure> inventory_driver_packages(std::string_view store_inf_path,
                                                          std::string_view published_name,
                                                          std::string_view evidence_directory) {
  std::string store_inf;
  if (auto checked = check_previous_identity(store_inf_path, published_name, store_inf);
      !checked.ok()) {
    return base::fail(checked.error());
  }
  auto query = [&](DismBinding& binding) -> Read<bool> {
    auto packages = enumerate_driver_store_packages(binding);
    if (!packages.ok()) return base::fail(packages.error());
    // An empty list counts as a failed inventory, not as proof that the package is gone.
    if (packages.value().empty()) {
      return base::fail(DismFailure::rule("complete_nonempty_driver_inventory_required"));
    }
    for (const auto& package : packages.value()) {
      if (iequal(package.published_name, published_name)) {
        if (package_paths_equal(package.original_file_name, store_inf)) return false;
        // Example: the caller expects oem5.inf at path A, but the store lists oem5.inf at path B.
        // The number has been given to another package, so neither true nor false would be right.
        return base::fail(DismFailure::rule("published_package_identity_reused_or_changed"));
      }
      // The same store path under another published name still means the package is present.
      if (package_paths_equal(package.original_file_name, store_inf)) return false;
    }
    return true;
  };
  return with_retry<bool>(
      [&] { return run_dism_read<bool>(evidence_directory, no_precondition, query); });
}

base::Result<DriverStorePackage, DismFailure> read_exact_published_package(
    std::string_view store_inf_path, std::string_view published_name,
    std::string_view evidence_directory) {
  std::string store_inf;
  if (auto checked = check_previous_identity(store_inf_path, published_name, store_inf);
      !checked.ok()) {
    return base::fail(checked.error());
  }
  auto query = [&](DismBinding& binding) -> Read<DriverStorePackage> {
    auto detail = read_published_package_detail(binding, published_name);
    if (!detail.ok()) return base::fail(detail.error());
    // The detail is accepted only if it repeats the requested published name and points to the
    // expected store path.
    if (!iequal(detail.value().published_name, published_name) ||
        !package_paths_equal(detail.value().original_file_name, store_inf)) {
      return base::fail(DismFailure::rule("exact_published_package_identity_mismatch"));
    }
    return std::move(detail.value());
  };
  return with_retry<DriverStorePackage>([&] {
    return run_dism_read<DriverStorePackage>(evidence_directory, no_precondition, query);
  });
}

base::Result<DriverStorePackage, DismFailure> find_unique_installed_package(
    std::string_view store_inf_path, std::string_view evidence_directory) {
  auto checked = check_exact_store_inf_path(store_inf_path);
  if (!checked.ok()) return base::fail(checked.error());
  const std::string store_inf = checked.value();
  auto query = [&](DismBinding& binding) -> Read<DriverStorePackage> {
    auto packages = enumerate_driver_store_packages(binding);
    if (!packages.ok()) return base::fail(packages.error());
    // Holds pointers into the packages list, which lives until the end of this query.
    std::vector<const DriverStorePackage*> selected;
    for (const auto& package : packages.value()) {
      if (package_paths_equal(package.original_file_name, store_inf)) selected.push_back(&package);
    }
    // The count is tested first, so front() is not called on an empty list. Two packages with the
    // same path are refused, not resolved by taking the first.
    if (selected.size() != 1 || !is_oem_published_name(selected.front()->published_name)) {
      return base::fail(DismFailure::rule("unique_exact_installed_package_required"));
    }
    auto detail = read_published_package_detail(binding, selected.front()->published_name);
    if (!detail.ok()) return base::fail(detail.error());
    if (!packages_agree(*selected.front(), detail.value())) {
      return base::fail(DismFailure::rule("native_package_enumeration_detail_mismatch"));
    }
    return std::move(detail.value());
  };
  return with_retry<DriverStorePackage>([&] {
    return run_dism_read<DriverStorePackage>(evidence_directory, no_precondition, query);
  });
}

base::Result<std::vector<DriverStorePackage>, DismFailure> read_exact_store_candidates(
    std::string_view compiled_inf_name, std::string_view evidence_directory) {
  auto precondition = [&]() -> Read<void> {
    // Compared in exact case here, although the search below ignores case in the store's own
    // names.
    if (compiled_inf_name != kProductInfName) {
      return base::fail(DismFailure::rule("compiled_original_inf_name_required"));
    }
    return {};
  };
  auto query = [&](DismBinding& binding) -> Read<std::vector<DriverStorePackage>> {
    auto packages = enumerate_driver_store_packages(binding);
    if (!packages.ok()) return base::fail(packages.error());
    std::vector<DriverStorePackage> candidates;
    for (const auto& package : packages.value()) {
      if (!iequal(final_component(package.original_file_name), compiled_inf_name)) continue;
      auto exact = check_exact_store_inf_path(package.original_file_name);
      // A package with the right file name in the wrong place fails the whole read; it is not
      // skipped like an unrelated name.
      if (!exact.ok()) return base::fail(exact.error());
      // The bound is tested before adding, so 64 candidates are returned and a 65th match is a
      // failure, not a silently shortened list. No match at all gives an empty list.
      if (!is_oem_published_name(package.published_name) || candidates.size() >= kMaxCandidates) {
        return base::fail(DismFailure::rule("bounded_exact_store_package_candidates_required"));
      }
      auto detail = read_published_package_detail(binding, package.published_name);
      if (!detail.ok()) return base::fail(detail.error());
      if (!packages_agree(package, detail.value())) {
        return base::fail(DismFailure::rule("native_package_enumeration_detail_mismatch"));
      }
      candidates.push_back(std::move(detail.value()));
    }
    return candidates;
  };
  return with_retry<std::vector<DriverStorePackage>>([&] {
    return run_dism_read<std::vector<DriverStorePackage>>(evidence_directory, precondition, query);
  });
}

base::Result<void, DismFailure> check_fresh_product_package(std::string_view evidence_directory) {
  auto query = [&](DismBinding& binding) -> Read<void> {
    auto packages = enumerate_driver_store_packages(binding);
    if (!packages.ok()) return base::fail(packages.error());
    for (const auto& package : packages.value()) {
      const std::string_view file = final_component(package.original_file_name);
      if (file.empty()) return base::fail(DismFailure::rule("native_package_original_name"));
      const std::string name = ascii_lowered(file);
      const std::string provider = ascii_lowered(package.provider_name);
      // Searches for the words anywhere in the lowered text, so "MyQuorvanFilter.inf" conflicts as
      // well. The folder part of the path is not searched.
      for (const std::string* text : {&name, &provider}) {
        if (text->find("quorvan") != std::string::npos || text->find("zilo") != std::string::npos) {
          return base::fail(DismFailure::rule("fresh_product_package_conflict"));
        }
      }
    }
    return {};
  };
  return with_retry<void>(
      [&] { return run_dism_read<void>(evidence_directory, no_precondition, query); });
}

}  // namespace quorvan::migration
