#include "quorvan_migration/operations/driver_install.hpp"

#include <algorithm>
#include <cctype>

#include "platform/model/driver_store.hpp"
#include "platform/files/file_digest.hpp"
#include "platform/files/file_signature.hpp"
#include "platform/files/program_folders.hpp"
#include "platform/security/signature_inspection.hpp"
#include "quorvan_migration/records/install_records.hpp"
#include "quorvan_migration/operations/service_install.hpp"
#include "quorvan_migration/store/store_markers.hpp"
#include "store_records_json.hpp"

namespace quorvan::base::json {

ReadStatus Codec<migration::DriverNativeMarker>::read(TextReader& r,
                                                      migration::DriverNativeMarker& out) {
  return detail::read_container(r, true, expected, [&]() -> ReadStatus {
    SeqAccess seq(r);
    bool more = false;
    QUORVAN_JSON_TRY(seq.has_next(more));
    if (!more) return invalid_length(0, expected());
    QUORVAN_JSON_TRY(Codec<std::uint32_t>::read(r, out.version));
    QUORVAN_JSON_TRY(seq.has_next(more));
    if (!more) return invalid_length(1, expected());
    QUORVAN_JSON_TRY(Codec<migration::Bytes>::read(r, out.intent));
    QUORVAN_JSON_TRY(seq.has_next(more));
    if (!more) return invalid_length(2, expected());
    return Codec<migration::NativeResult>::read(r, out.result);
  });
}

void Codec<migration::DriverNativeMarker>::write(Writer& w,
                                                 const migration::DriverNativeMarker& v) {
  w.begin_array();
  w.unsigned_integer(v.version);
  Codec<migration::Bytes>::write(w, v.intent);
  Codec<migration::NativeResult>::write(w, v.result);
  w.end_array();
}

}  // namespace quorvan::base::json

namespace quorvan::migration {
namespace {

using Variant = MigrationError::Variant;

constexpr std::uint64_t kMarkerReadLimit = 8 * 1024 * 1024;
constexpr std::uint64_t kOutcomeReadLimit = 4096;

MigrationError plain(Variant v) {
  return MigrationError::plain(v);
}

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// None when the marker does not exist, else its whole content.
base::Result<std::optional<std::string>, MigrationError> read_if_present(
    const platform::ProtectedDirectory& dir, std::string_view name, std::uint64_t limit) {
  auto read = dir.read_file(name, limit);
  if (!read) {
    // The folder layer reports a missing file as Persistence; a plain open tells it apart.
    if (read.error() == MigrationError::Persistence) {
      auto again = dir.open_file(name, false);
      if (!again && again.error() == MigrationError::Persistence) {
        return std::optional<std::string>{};
      }
    }
    return base::fail(read.error());
  }
  return std::optional<std::string>{std::string(read->bytes.begin(), read->bytes.end())};
}

bool is_prefix(std::string_view part, std::string_view whole) {
  return part.size() <= whole.size() && whole.substr(0, part.size()) == part;
}

}  // namespace

std::string encode_driver_native_marker(std::string_view intent, const NativeResult& result) {
  return base::json::write_json(DriverNativeMarker{1, bytes_of(intent), result});
}

std::string encode_driver_outcome(std::string_view intent, bool restart) {
  base::json::Writer w;
  w.begin_array();
  w.unsigned_integer(1);
  base::json::Codec<Bytes>::write(w, bytes_of(intent));
  w.boolean(restart);
  w.end_array();
  return w.take();
}

base::Result<NativeResult, MigrationError> install_driver_package() {
  auto boundary = gen2_boundary_dir();
  if (!boundary.ok()) return base::fail(boundary.error());
  const auto inf = boundary.value() / kDriverInfName;
  const std::string text = inf.string();
  // What Windows could not be handed: a NUL inside, or more than it takes.
  if (text.find('\0') != std::string::npos || text.size() > 32'000) {
    return base::fail(MigrationError::Untrusted);
  }
  const auto outcome = platform::di_install_driver(inf);
  return NativeResult{outcome.success, outcome.success ? 0u : outcome.error, outcome.restart};
}

base::Result<void, MigrationError> write_public_driver_intent(const DriverStep& step) {
  return write_exact_file_at(*step.directory, kDriverIntentMarker, step.intent);
}

base::Result<bool, MigrationError> check_public_driver_intent(const DriverStep& step) {
  auto held = read_if_present(*step.directory, kDriverIntentMarker, kMarkerReadLimit);
  if (!held.ok()) return base::fail(held.error());
  if (!held->has_value()) return false;
  if (**held != step.intent) return base::fail(plain(Variant::PendingOperation));
  return true;
}

base::Result<void, MigrationError> write_public_driver_native_marker(const DriverStep& step,
                                                                     const NativeResult& result) {
  return write_exact_file_at(*step.directory, kDriverNativeMarker,
                             encode_driver_native_marker(step.intent, result));
}

base::Result<std::optional<NativeResult>, MigrationError> read_public_driver_native_marker(
    const DriverStep& step) {
  auto held = read_if_present(*step.directory, kDriverNativeMarker, kMarkerReadLimit);
  if (!held.ok()) return base::fail(held.error());
  if (!held->has_value()) return std::optional<NativeResult>{};
  // A torn or foreign write is an unfinished step.
  auto marker = parse_record_json<DriverNativeMarker>(**held);
  if (!marker.ok()) return base::fail(plain(Variant::PendingOperation));
  if (marker->version != 1 || marker->intent != bytes_of(step.intent)) {
    return base::fail(MigrationError::Binding);
  }
  return std::optional<NativeResult>{marker->result};
}

base::Result<void, MigrationError> write_public_driver_outcome(const DriverStep& step,
                                                               bool restart) {
  return write_exact_file_at(*step.directory, kDriverOutcomeMarker,
                             encode_driver_outcome(step.intent, restart));
}

base::Result<std::optional<bool>, MigrationError> read_public_driver_outcome(
    const DriverStep& step) {
  auto held = read_if_present(*step.directory, kDriverOutcomeMarker, kMarkerReadLimit);
  if (!held.ok()) return base::fail(held.error());
  if (!held->has_value()) return std::optional<bool>{};
  const std::string& content = **held;
  auto native = read_public_driver_native_marker(step);
  if (!native.ok()) return base::fail(native.error());
  if (native->has_value()) {
    const bool restart = (*native)->restart;
    if (!is_prefix(content, encode_driver_outcome(step.intent, restart))) {
      return base::fail(MigrationError::Binding);
    }
    return std::optional<bool>{restart};
  }
  for (bool value : {true, false}) {
    if (is_prefix(content, encode_driver_outcome(step.intent, value))) {
      return std::optional<bool>{value};
    }
  }
  return base::fail(plain(Variant::PendingOperation));
}

base::Result<void, MigrationError> confirm_public_driver_step(const DriverStep& step) {
  auto intent = check_public_driver_intent(step);
  if (!intent.ok()) return base::fail(intent.error());
  if (!intent.value()) return base::fail(plain(Variant::PendingOperation));
  auto native = read_public_driver_native_marker(step);
  if (!native.ok()) return base::fail(native.error());
  if (!native->has_value() || !(*native)->success || (*native)->error != 0) {
    return base::fail(plain(Variant::PendingOperation));
  }
  const NativeResult result = **native;
  if (auto done = write_public_driver_native_marker(step, result); !done.ok()) return done;
  auto outcome = read_public_driver_outcome(step);
  if (!outcome.ok()) return base::fail(outcome.error());
  if (!outcome->has_value() || **outcome != result.restart) {
    return base::fail(plain(Variant::PendingOperation));
  }
  if (auto done = write_public_driver_outcome(step, **outcome); !done.ok()) return done;
  const std::string expected = encode_driver_outcome(step.intent, **outcome);
  auto back = step.directory->read_file(kDriverOutcomeMarker, kOutcomeReadLimit);
  if (!back.ok()) return base::fail(back.error());
  if (std::string(back->bytes.begin(), back->bytes.end()) != expected) {
    return base::fail(plain(Variant::PendingOperation));
  }
  return {};
}

}  // namespace quorvan::migration

// ---- the installed driver package ----

namespace quorvan::migration {
namespace {

namespace r = platform::service_rights;
namespace svc = platform::service;
using platform::ServiceApi;

constexpr std::size_t kImageMember = 2;
constexpr std::size_t kCatalogMember = 4;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// "\SystemRoot\" names the Windows folder.
std::filesystem::path normalise_image_path(std::string_view path,
                                           const std::filesystem::path& windows) {
  constexpr std::string_view kSystemRoot = "\\SystemRoot\\";
  if (path.substr(0, kSystemRoot.size()) == kSystemRoot) {
    std::string rest(path.substr(kSystemRoot.size()));
    for (auto& c : rest) {
      if (c == '\\') c = '/';
    }
    return windows / rest;
  }
  return std::filesystem::path(path);
}

}  // namespace

base::Result<void, MigrationError> verify_driver_package_files(const std::filesystem::path& folder,
                                                               const InstallRelease& release,
                                                               const PackageMismatchKinds& kinds) {
  if (release.members.size() <= kCatalogMember) return base::fail(MigrationError::Evidence);
  auto dir = platform::ProtectedDirectory::open(folder);
  if (!dir.ok()) return base::fail(dir.error());
  std::vector<platform::ProtectedFile> files;
  for (std::size_t m = kImageMember; m <= kCatalogMember; ++m) {
    const Member& member = release.members[m];
    auto file = dir->open_file(member.name, false);
    if (!file.ok()) return base::fail(file.error());
    auto size = file->checked_size();
    if (!size.ok()) return base::fail(size.error());
    if (size.value() != member.bytes) return base::fail(MigrationError::Evidence);
    auto digest = platform::sha256_of_open_file(file.value());
    if (!digest.ok()) return base::fail(digest.error());
    if (digest.value() != member.sha256) return base::fail(kinds.digest);
    files.push_back(std::move(file.value()));
  }
  const Member& catalog_member = release.members[kCatalogMember];
  if (!catalog_member.signer) return base::fail(kinds.signer);
  const platform::ProtectedFile& catalog = files.back();
  auto signature = platform::inspect_file_authenticode(catalog);
  if (!signature.ok()) return base::fail(signature.error());
  const platform::Sha256Digest allowed[] = {*catalog_member.signer};
  if (!platform::authenticode_signer_allowed(signature.value(), allowed)) {
    return base::fail(kinds.signer);
  }
  auto roots = platform::publisher_roots_path();
  if (!roots.ok()) return base::fail(MigrationError::Evidence);
  for (std::size_t i = 0; i < 2; ++i) {
    auto listed = platform::inspect_catalog_member_authenticode(files[i], catalog, roots.value());
    if (!listed.ok()) return base::fail(listed.error());
    if (listed->verify_status != 0 || listed->close_status != 0 || !listed->signer_present ||
        listed->leaf_sha256 != *catalog_member.signer) {
      return base::fail(kinds.signer);
    }
  }
  for (const auto& file : files) {
    auto again = file.checked_size();
    if (!again.ok()) return base::fail(again.error());
  }
  return dir->revalidate();
}

base::Result<void, MigrationError> verify_driver_store_package(
    const std::filesystem::path& inf_path, const InstallRelease& release) {
  if (!equal_ignoring_case(inf_path.filename().string(), kDriverInfName) ||
      !inf_path.has_parent_path()) {
    return base::fail(MigrationError::Evidence);
  }
  return verify_driver_package_files(inf_path.parent_path(), release,
                                     {MigrationError::Evidence, MigrationError::Evidence});
}

base::Result<VerifiedDriverService, MigrationError> verify_driver_service(
    const platform::ScManagerHandle& manager, const InstallRelease& release,
    std::uint32_t start_type, const std::optional<std::filesystem::path>& expected_image_path,
    bool verify_image) {
  auto opened = ServiceApi::open_service(
      manager, kDriverServiceName, r::kReadControl | r::kStart | r::kQueryStatus | r::kQueryConfig);
  if (!opened.ok()) return base::fail(MigrationError::native("OpenServiceW", opened.error().code));
  platform::ServiceHandle service = std::move(opened.value());
  auto checked = verify_service_security_and_recovery(service, false);
  if (!checked.ok()) return base::fail(checked.error());
  auto config = ServiceApi::query_config(service);
  if (!config.ok()) return base::fail(MigrationError::Evidence);
  if (config->service_type != svc::kKernelDriver || config->start_type != start_type ||
      config->error_control != svc::kErrorNormal || config->tag_id != 0 ||
      !config->dependencies.empty()) {
    return base::fail(MigrationError::Evidence);
  }
  auto group = config_text(config->load_order_group);
  if (!group.ok()) return base::fail(group.error());
  if (!group->empty()) return base::fail(MigrationError::Evidence);
  // The service manager gives the image path inside the quoted command line.
  auto split = platform::split_service_command_line(config->binary_path_name);
  if (!split || !split->second.empty()) return base::fail(MigrationError::Evidence);
  auto binary = config_text(split->first);
  if (!binary.ok()) return base::fail(binary.error());
  auto windows = windows_directory();
  if (!windows.ok()) return base::fail(MigrationError::Evidence);
  const auto image = normalise_image_path(binary.value(), windows.value());
  const auto store_root = windows.value() / "System32" / "DriverStore" / "FileRepository";
  if (!image.has_parent_path() || !image.parent_path().has_parent_path() ||
      !equal_ignoring_case(image.parent_path().parent_path().string(), store_root.string()) ||
      !equal_ignoring_case(image.filename().string(), "QuorvanWfpV1Gen2.sys") ||
      (expected_image_path &&
       !equal_ignoring_case(image.string(), expected_image_path->string()))) {
    return base::fail(MigrationError::Evidence);
  }
  if (verify_image) {
    if (release.members.size() <= kImageMember) return base::fail(MigrationError::Evidence);
    const Member& member = release.members[kImageMember];
    auto dir = platform::ProtectedDirectory::open(image.parent_path());
    if (!dir.ok()) return base::fail(dir.error());
    auto file = dir->open_file(image.filename().string(), false);
    if (!file.ok()) return base::fail(file.error());
    auto size = file->checked_size();
    if (!size.ok()) return base::fail(size.error());
    if (size.value() != member.bytes) return base::fail(MigrationError::Evidence);
    auto digest = platform::sha256_of_open_file(file.value());
    if (!digest.ok()) return base::fail(digest.error());
    if (digest.value() != member.sha256) return base::fail(MigrationError::Evidence);
    auto again = file->checked_size();
    if (!again.ok()) return base::fail(again.error());
  }
  return VerifiedDriverService{std::move(service), image};
}

base::Result<bool, MigrationError> verify_installed_driver_package(
    const platform::ScManagerHandle& manager, const InstallRelease& release) {
  auto exists = probe_service_exists(manager, kDriverServiceName);
  if (!exists.ok()) return base::fail(exists.error());
  if (!exists.value()) return false;
  auto driver = verify_driver_service(manager, release, svc::kDemandStart, std::nullopt, true);
  if (!driver.ok()) return base::fail(driver.error());
  if (!driver->image_path.has_parent_path()) return base::fail(MigrationError::Binding);
  auto files = verify_driver_package_files(driver->image_path.parent_path(), release,
                                           {MigrationError::Binding, MigrationError::Untrusted});
  if (!files.ok()) return base::fail(files.error());
  return true;
}

}  // namespace quorvan::migration

namespace quorvan::migration {
namespace {

// The product package's folder in the driver store: only by its one name directly under the
// store's file repository, opened read only under the driver store's policy (Untrusted for any
// other folder).
base::Result<platform::ProtectedDirectory, MigrationError> open_package_folder(
    const std::filesystem::path& folder) {
  auto windows_path = platform::system_drive_path(folder);
  if (!windows_path) return base::fail(windows_path.error());
  auto opened = platform::open_driver_store_package_directory(*windows_path);
  if (!opened) return base::fail(opened.error());
  return std::move(*opened);
}

base::Result<platform::ProtectedFile, MigrationError> open_exact(
    const platform::ProtectedDirectory& dir, std::string_view name, std::uint64_t size) {
  auto file = dir.open_file(name, false);
  if (!file.ok()) return base::fail(file.error());
  auto held = file->checked_size();
  if (!held.ok()) return base::fail(held.error());
  if (held.value() != size) return base::fail(MigrationError::Evidence);
  return std::move(file.value());
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_published_inf_name(std::string_view name) {
  if (name.size() < 8 || name.size() > 16) return false;
  std::string lower(name);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.substr(0, 3) != "oem" || lower.substr(lower.size() - 4) != ".inf") return false;
  const std::string digits = lower.substr(3, lower.size() - 7);
  return !digits.empty() && digits.size() <= 9 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<std::string, MigrationError> resolve_published_driver_inf(
    const std::filesystem::path& image_path, std::uint64_t inf_size) {
  std::filesystem::path inf_path = image_path;
  inf_path.replace_extension(".inf");
  const std::string inf_text = inf_path.string();
  if (inf_text.find('\0') != std::string::npos || inf_text.size() > 32'000) {
    return base::fail(MigrationError::Untrusted);
  }
  auto published = platform::setup_get_inf_published_name(inf_path);
  if (!published.ok()) {
    return base::fail(MigrationError::native("SetupGetInfPublishedNameW", published.error().code));
  }
  auto published_text = config_text(published.value());
  if (!published_text.ok() || published_text->empty()) return base::fail(MigrationError::Evidence);
  auto windows = windows_directory();
  if (!windows.ok()) return base::fail(windows.error());
  const auto inf_dir = windows.value() / "INF";
  const std::filesystem::path result(published_text.value());
  const std::string name = result.filename().string();
  const bool bare = result == result.filename();
  if (!bare && !(result.is_absolute() &&
                 same_ignoring_case(result.parent_path().string(), inf_dir.string()))) {
    return base::fail(MigrationError::Binding);
  }
  if (!is_published_inf_name(name)) return base::fail(MigrationError::Binding);
  auto location = platform::setup_get_inf_driver_store_location(inf_dir / name);
  if (!location.ok()) {
    return base::fail(
        MigrationError::native("SetupGetInfDriverStoreLocationW", location.error().code));
  }
  auto location_text = config_text(location.value());
  if (!location_text.ok() || location_text->empty()) return base::fail(MigrationError::Evidence);
  if (!same_ignoring_case(location_text.value(), inf_text)) {
    return base::fail(MigrationError::Binding);
  }
  if (!inf_path.has_parent_path()) return base::fail(MigrationError::Binding);
  auto published_dir = platform::ProtectedDirectory::open(inf_dir);
  if (!published_dir.ok()) return base::fail(published_dir.error());
  auto published_file = open_exact(published_dir.value(), name, inf_size);
  if (!published_file.ok()) return base::fail(published_file.error());
  auto package_dir = open_package_folder(inf_path.parent_path());
  if (!package_dir.ok()) return base::fail(package_dir.error());
  auto package_file = open_exact(package_dir.value(), kDriverInfName, inf_size);
  if (!package_file.ok()) return base::fail(package_file.error());
  auto a = platform::sha256_of_open_file(published_file.value());
  if (!a.ok()) return base::fail(a.error());
  auto b = platform::sha256_of_open_file(package_file.value());
  if (!b.ok()) return base::fail(b.error());
  if (a.value() != b.value()) return base::fail(MigrationError::Binding);
  for (const auto* file : {&published_file.value(), &package_file.value()}) {
    auto again = file->checked_size();
    if (!again.ok()) return base::fail(again.error());
  }
  return name;
}

base::Result<void, MigrationError> recheck_held_member(const platform::ProtectedDirectory& folder,
                                                       const HeldMember& held) {
  auto size = held.file.checked_size();
  if (!size.ok()) return base::fail(size.error());
  auto again = folder.open_file(held.member->name, false);
  if (!again.ok() || !(again->identity() == held.file.identity()) ||
      size.value() != held.member->bytes) {
    return base::fail(MigrationError::Binding);
  }
  return {};
}

base::Result<std::vector<HeldMember>, MigrationError> verify_and_hold_member_files(
    const platform::ProtectedDirectory& boundary, const InstallRelease& release) {
  // The Boundary folder's members: the approved configuration that follows them in the record
  // was placed as the configuration store, so no file of that name is there to hold.
  constexpr std::size_t kHeldMembers = 7;
  if (release.members.size() < kHeldMembers) return base::fail(MigrationError::Evidence);
  std::vector<HeldMember> held;
  for (std::size_t m = 0; m < kHeldMembers; ++m) {
    const Member& member = release.members[m];
    auto file = open_exact(boundary, member.name, member.bytes);
    if (!file.ok()) return base::fail(file.error());
    HeldMember h{&member, std::move(file.value())};
    auto digest = platform::sha256_of_open_file(h.file);
    if (!digest.ok()) return base::fail(digest.error());
    if (digest.value() != member.sha256) return base::fail(MigrationError::Binding);
    if (auto same = recheck_held_member(boundary, h); !same.ok()) return base::fail(same.error());
    held.push_back(std::move(h));
  }
  return held;
}

base::Result<void, MigrationError> with_verified_install_members(
    const platform::ProtectedDirectory& boundary, const InstallRelease& release,
    const std::function<base::Result<void, MigrationError>()>& step) {
  if (auto valid = boundary.revalidate(); !valid.ok()) return valid;
  if (release.members.size() < 5) return base::fail(MigrationError::Evidence);
  std::vector<HeldMember> held;
  for (std::size_t m = 0; m < 5; ++m) {
    const Member& member = release.members[m];
    auto file = open_exact(boundary, member.name, member.bytes);
    if (!file.ok()) return base::fail(file.error());
    held.push_back({&member, std::move(file.value())});
  }
  // Every content first, then the signatures, so a changed file is a change, not a signer fault.
  for (const auto& h : held) {
    auto digest = platform::sha256_of_open_file(h.file);
    if (!digest.ok()) return base::fail(digest.error());
    if (digest.value() != h.member->sha256) return base::fail(MigrationError::Binding);
  }
  for (const auto& h : held) {
    if (!h.member->signer) continue;
    auto inspection = platform::inspect_file_authenticode(h.file);
    if (!inspection.ok()) return base::fail(inspection.error());
    const platform::Sha256Digest allowed[] = {*h.member->signer};
    if (!platform::authenticode_signer_allowed(inspection.value(), allowed)) {
      return base::fail(MigrationError::Untrusted);
    }
  }
  auto roots = platform::publisher_roots_path();
  if (!roots.ok()) return base::fail(MigrationError::Untrusted);
  const auto& catalog_signer = held[4].member->signer;
  for (std::size_t m = 2; m <= 3; ++m) {
    auto listed =
        platform::inspect_catalog_member_authenticode(held[m].file, held[4].file, roots.value());
    if (!listed.ok()) return base::fail(listed.error());
    const bool signer_agrees = listed->signer_present == catalog_signer.has_value() &&
                               (!catalog_signer || listed->leaf_sha256 == *catalog_signer);
    if (listed->verify_status != 0 || listed->close_status != 0 || !signer_agrees) {
      return base::fail(MigrationError::Untrusted);
    }
  }
  for (const auto& h : held) {
    if (auto ok = recheck_held_member(boundary, h); !ok.ok()) return ok;
  }
  if (auto done = step(); !done.ok()) return done;
  for (const auto& h : held) {
    if (auto ok = recheck_held_member(boundary, h); !ok.ok()) return ok;
  }
  return boundary.revalidate();
}

base::Result<void, MigrationError> verify_install_members(
    const platform::ProtectedDirectory& boundary, const InstallRelease& release) {
  return with_verified_install_members(boundary, release,
                                       []() -> base::Result<void, MigrationError> { return {}; });
}

}  // namespace quorvan::migration

namespace quorvan::migration {

bool names_equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

base::Result<bool, MigrationError> probe_driver_service(const platform::ScManagerHandle& manager) {
  auto exists = probe_service_exists(manager, kDriverServiceName);
  if (!exists.ok()) return base::fail(exists.error());
  return !exists.value();
}

bool is_driver_image_name(std::string_view name) {
  return names_equal_ignore_ascii_case(name, "QuorvanWfpV1Gen2.sys");
}

base::Result<void, MigrationError> with_verified_driver_package(
    const platform::ScManagerHandle& manager, const InstallRelease& release,
    const std::function<base::Result<void, MigrationError>(const platform::ServiceHandle&)>& step) {
  auto driver =
      verify_driver_service(manager, release, platform::service::kDemandStart, std::nullopt, false);
  if (!driver.ok()) return base::fail(driver.error());
  if (!driver->image_path.has_parent_path()) return base::fail(MigrationError::Binding);
  const auto folder_path = driver->image_path.parent_path();
  auto folder = open_package_folder(folder_path);
  if (!folder.ok()) return base::fail(folder.error());
  if (release.members.size() < 5) return base::fail(MigrationError::Evidence);
  std::vector<HeldMember> held;
  for (std::size_t m = 2; m <= 4; ++m) {
    const Member& member = release.members[m];
    auto file = open_exact(folder.value(), member.name, member.bytes);
    if (!file.ok()) return base::fail(file.error());
    held.push_back({&member, std::move(file.value())});
  }
  for (const auto& h : held) {
    auto digest = platform::sha256_of_open_file(h.file);
    if (!digest.ok()) return base::fail(digest.error());
    if (digest.value() != h.member->sha256) return base::fail(MigrationError::Binding);
  }
  const auto& signer = release.members[4].signer;
  if (!signer) return base::fail(MigrationError::Untrusted);
  auto signature = platform::inspect_file_authenticode(held[2].file);
  if (!signature.ok()) return base::fail(signature.error());
  const platform::Sha256Digest allowed[] = {*signer};
  if (!platform::authenticode_signer_allowed(signature.value(), allowed)) {
    return base::fail(MigrationError::Untrusted);
  }
  auto roots = platform::publisher_roots_path();
  if (!roots.ok()) return base::fail(MigrationError::Untrusted);
  for (std::size_t i = 0; i < 2; ++i) {
    auto listed =
        platform::inspect_catalog_member_authenticode(held[i].file, held[2].file, roots.value());
    if (!listed.ok()) return base::fail(listed.error());
    if (listed->verify_status != 0 || listed->close_status != 0 || !listed->signer_present ||
        listed->leaf_sha256 != *signer) {
      return base::fail(MigrationError::Untrusted);
    }
  }
  for (const auto& h : held) {
    if (auto ok = recheck_held_member(folder.value(), h); !ok.ok()) return ok;
  }
  if (auto done = step(driver->service); !done.ok()) return done;
  for (const auto& h : held) {
    if (auto ok = recheck_held_member(folder.value(), h); !ok.ok()) return ok;
  }
  return folder->revalidate();
}

// ---- the loaded driver image ----

namespace {

NativeModuleSnapshot take_module_snapshot() {
  NativeModuleSnapshot snapshot;
  auto modules = platform::query_loaded_kernel_modules();
  if (!modules.ok()) {
    snapshot.failure = MigrationError::native("NtQuerySystemInformation", modules.error().code);
    return snapshot;
  }
  for (auto& module : modules.value()) {
    // The current driver, the development driver and the earlier edition's driver.
    if (names_equal_ignore_ascii_case(module.base_name, "QuorvanWfpV1Gen2.sys") ||
        names_equal_ignore_ascii_case(module.base_name, "QuorvanWfpV1Dev.sys") ||
        names_equal_ignore_ascii_case(module.base_name, "QuorvanWfp.sys")) {
      snapshot.product_modules.push_back(std::move(module));
    }
  }
  return snapshot;
}

}  // namespace

NativeModuleInspection inspect_loaded_native_modules() {
  NativeModuleInspection inspection;
  inspection.first = take_module_snapshot();
  inspection.second = take_module_snapshot();
  return inspection;
}

std::filesystem::path normalise_loaded_image_path(std::string_view path,
                                                  const std::filesystem::path& windows) {
  constexpr std::string_view kDevicePrefix = "\\??\\";
  if (path.substr(0, kDevicePrefix.size()) == kDevicePrefix) {
    return std::filesystem::path(path.substr(kDevicePrefix.size()));
  }
  return normalise_image_path(path, windows);
}

base::Result<void, MigrationError> verify_driver_store_image_path(
    const std::filesystem::path& expected_image_path) {
  const auto inspection = inspect_loaded_native_modules();
  for (const auto* snapshot : {&inspection.first, &inspection.second}) {
    if (snapshot->failure) return base::fail(*snapshot->failure);
  }
  if (!inspection.identical()) return base::fail(MigrationError::plain(Variant::PendingOperation));
  const auto& modules = inspection.second.product_modules;
  if (modules.size() != 1 || !is_driver_image_name(modules.front().base_name)) {
    return base::fail(MigrationError::plain(Variant::UnsupportedPair));
  }
  auto windows = windows_directory();
  if (!windows.ok()) return base::fail(windows.error());
  const auto image = normalise_loaded_image_path(modules.front().file_path, windows.value());
  if (!image.is_absolute()) return base::fail(MigrationError::Binding);
  for (const auto& part : image.relative_path()) {
    if (part.empty() || part == "." || part == "..") return base::fail(MigrationError::Binding);
  }
  if (!names_equal_ignore_ascii_case(image.string(), expected_image_path.string())) {
    return base::fail(MigrationError::Binding);
  }
  return {};
}

}  // namespace quorvan::migration
