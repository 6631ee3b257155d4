#include "client_gui/window/start_menu.hpp"

#include <chrono>
#include <fstream>
#include <system_error>

#include "api_types/start_menu_link.hpp"
#include "client_core/settings/settings_store.hpp"
#include "client_gui/window/single_instance.hpp"
#include "platform/files/foreign_file.hpp"
#include "platform/files/machine_root.hpp"
#include "platform/processes/named_thread.hpp"
#include "platform/files/program_folders.hpp"
#include "platform/files/protected_files.hpp"
#include "platform/utf16.hpp"

namespace quorvan::client_gui {
namespace fs = std::filesystem;

namespace {

using namespace start_menu_outcome;

constexpr std::uint64_t kLinkLimit = api_types::kStartMenuLinkLimit;
constexpr std::string_view kTemporaryPrefix = ".Quorvan.lnk.";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kLauncherName = "Quorvan.exe";

base::Error error_text(std::string text) { return base::Error{std::move(text)}; }

std::string file_error(const platform::FileError& error) { return error.display(); }

// The attributes of a path, its final component not followed.
fs::file_status status_no_follow(const fs::path& path, std::error_code& error) {
  return fs::symlink_status(path, error);
}

bool valid_utf8(std::string_view text) { return platform::utf16_from_utf8(text).has_value(); }

bool real_folder(const fs::path& path) {
  std::error_code error;
  return status_no_follow(path, error).type() == fs::file_type::directory && !error;
}

std::uint32_t le(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// A stale temporary file of an earlier write: the prefix, one or more digits, the suffix.
bool stale_temporary_name(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
  if (name.size() <= kTemporaryPrefix.size() + kTemporarySuffix.size()) return false;
  std::string_view digits =
      name.substr(kTemporaryPrefix.size(), name.size() - kTemporaryPrefix.size() -
                                               kTemporarySuffix.size());
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Removes what earlier, interrupted writes left in the folder; every error passes in silence.
void sweep_stale_temporaries(const platform::ProtectedDirectory& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder.path(), error);
  if (error) return;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!stale_temporary_name(name)) continue;
    auto file = folder.open_file(name, false);  // refuses a link in its place and a folder
    if (!file) continue;
    auto size = file->checked_size();
    if (!size || *size > kLinkLimit) continue;
    (void)folder.remove_file(name, file->identity());
  }
}

}  // namespace

std::optional<fs::path> known_folder_path(KnownFolder folder) {
  auto path = folder == KnownFolder::Programs ? platform::user_programs_dir()
                                              : platform::common_programs_dir();
  if (!path || path->empty()) return std::nullopt;
  return *path;
}

std::string format_start_menu_outcome(const StartMenuOutcome& outcome) {
  return std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, Skipped>) {
          return "skipped " + o.kind;
        } else if constexpr (std::is_same_v<O, Present>) {
          return "present";
        } else if constexpr (std::is_same_v<O, Created>) {
          return "created";
        } else if constexpr (std::is_same_v<O, Repaired>) {
          return "repaired";
        } else if constexpr (std::is_same_v<O, Left>) {
          return "left " + o.kind;
        } else {
          return "failed " + o.message;
        }
      },
      outcome);
}

std::optional<std::string> installed_launcher_folder(const fs::path& running_program,
                                                     const std::optional<std::string>& base) {
  if (!base || base->empty() || !matches_installed_client(running_program.string(), base)) {
    return std::nullopt;
  }
  const fs::path folder = fs::path(*base) / "Quorvan";
  std::error_code error;
  if (status_no_follow(folder / kLauncherName, error).type() != fs::file_type::regular || error) {
    return std::nullopt;
  }
  // The link names the folder as the installed machine does: its system-drive path.
  auto text = platform::system_drive_path(folder);
  if (!text || !valid_utf8(*text)) return std::nullopt;
  return *text;
}

base::Result<ExistingLink> read_link_file(const fs::path& path) {
  auto opened = platform::ForeignFile::open(path);
  if (!opened) {
    std::error_code error;
    const auto status = status_no_follow(path, error);
    if (status.type() == fs::file_type::not_found) return ExistingLink{existing_link::Absent{}};
    if (status.type() == fs::file_type::symlink) return ExistingLink{existing_link::ReparsePoint{}};
    if (status.type() == fs::file_type::directory) return ExistingLink{existing_link::NotAFile{}};
    return base::fail(error_text(file_error(opened.error())));
  }
  if (opened->size() > kLinkLimit) return ExistingLink{existing_link::TooLarge{}};
  auto bytes = opened->read_at(0, kLinkLimit + 1);
  if (!bytes) return base::fail(error_text(file_error(bytes.error())));
  if (bytes->size() > kLinkLimit) return ExistingLink{existing_link::TooLarge{}};
  return ExistingLink{existing_link::Content{std::string(bytes->begin(), bytes->end())}};
}

std::optional<ExistingLink> read_all_users_link(const fs::path& common_programs) {
  const fs::path folder = common_programs / "Quorvan";
  if (!real_folder(common_programs) || !real_folder(folder)) return std::nullopt;
  auto link = read_link_file(folder / kStartMenuLinkName);
  if (!link) return std::nullopt;
  return *link;
}

std::optional<std::string> composed_link_folder(std::string_view bytes) {
  const std::size_t n = bytes.size();
  static const std::string kClass("\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46",
                                  16);
  if (n < 78 || n > kLinkLimit) return std::nullopt;
  if (le(bytes, 0, 4) != 0x4C || bytes.substr(4, 16) != kClass || le(bytes, 20, 4) != 0xD7) {
    return std::nullopt;
  }
  const std::size_t list = le(bytes, 76, 2);
  if (n < list + 98) return std::nullopt;
  const std::size_t info = list + 78;
  const std::size_t info_size = le(bytes, info, 4);
  const std::size_t base_offset = le(bytes, info + 16, 4);
  const std::size_t end = std::min<std::size_t>(n, info + info_size);
  const std::size_t start = info + base_offset;
  if (start >= end) return std::nullopt;
  const auto zero = bytes.substr(start, end - start).find('\0');
  if (zero == std::string_view::npos || zero == 0) return std::nullopt;
  const std::string_view base_path = bytes.substr(start, zero);
  const std::string suffix = "\\" + std::string(kLauncherName);
  if (!valid_utf8(base_path) || !base_path.ends_with(suffix)) return std::nullopt;
  const std::string folder(base_path.substr(0, base_path.size() - suffix.size()));
  auto rebuilt = api_types::build_start_menu_link(folder);
  if (!rebuilt || *rebuilt != bytes) return std::nullopt;
  return folder;
}

base::Result<void> write_link_atomically(const fs::path& link, std::string_view bytes,
                                         bool replace) {
  if (!link.has_parent_path() || !link.has_filename()) {
    return base::fail(error_text("invalid input: the link path has no folder"));
  }
  // Every open below is relative to the folder held open and follows no link.
  auto folder = platform::ProtectedDirectory::open(link.parent_path());
  if (!folder) return base::fail(error_text(file_error(folder.error())));
  sweep_stale_temporaries(*folder);
  const std::string temporary = std::string(kTemporaryPrefix) +
                                std::to_string(platform::current_process_id()) +
                                std::string(kTemporarySuffix);
  const std::string name = link.filename().string();
  platform::FileIdentity written;
  {
    auto file = folder->create_file(temporary);  // a new file only: never one already there
    if (!file) return base::fail(error_text(file_error(file.error())));
    written = file->identity();
    // Written whole and flushed before it takes the link's name.
    if (auto ok = file->overwrite(bytes); !ok) {
      (void)folder->remove_file(temporary, written);
      return base::fail(error_text(file_error(ok.error())));
    }
  }
  auto failed = [&](const platform::FileError& error) -> base::Result<void> {
    (void)folder->remove_file(temporary, written);
    return base::fail(error_text(file_error(error)));
  };
  if (replace) {
    if (auto moved = folder->replace_child(temporary, written, name); !moved) {
      return failed(moved.error());
    }
    return {};
  }
  auto moved = folder->move_child(temporary, written, *folder, name);
  if (!moved) return failed(moved.error());
  if (*moved != 0) {
    (void)folder->remove_file(temporary, written);
    return base::fail(error_text(*moved == platform::kStatusObjectNameCollision
                                     ? "the file exists"
                                     : "the move failed with NT status " + std::to_string(*moved)));
  }
  if (auto flushed = folder->flush(); !flushed) return base::fail(error_text(file_error(flushed.error())));
  return {};
}

StartMenuOutcome reconcile_start_menu_link(const fs::path& programs,
                                           const std::optional<std::string>& install_folder,
                                           const std::optional<ExistingLink>& all_users) {
  if (!install_folder) return Skipped{"not_installed_copy"};
  std::error_code error;
  const auto status = status_no_follow(programs, error);
  if (error && status.type() != fs::file_type::not_found) {
    return Failed{"programs: " + error.message()};
  }
  if (status.type() == fs::file_type::not_found) {
    return Failed{"programs: " + std::make_error_code(std::errc::no_such_file_or_directory).message()};
  }
  if (status.type() == fs::file_type::symlink) return Skipped{"programs_reparse_point"};
  if (status.type() != fs::file_type::directory) return Skipped{"programs_not_a_folder"};

  const fs::path link = programs / kStartMenuLinkName;
  auto found = read_link_file(link);
  if (!found) return Failed{"read: " + found.error().message};
  auto expected = api_types::build_start_menu_link(*install_folder);
  if (!expected) return Skipped{"path_not_expressible"};

  if (std::holds_alternative<existing_link::ReparsePoint>(*found)) return Left{"reparse_point"};
  if (std::holds_alternative<existing_link::NotAFile>(*found)) return Left{"not_a_file"};
  if (std::holds_alternative<existing_link::TooLarge>(*found)) return Left{"foreign_link"};
  if (const auto* content = std::get_if<existing_link::Content>(&*found)) {
    if (content->bytes == *expected) return Present{};
    if (!composed_link_folder(content->bytes)) return Left{"foreign_link"};
    if (auto written = write_link_atomically(link, *expected, true); !written) {
      return Failed{"replace: " + written.error().message};
    }
    return Repaired{};
  }
  if (all_users) {
    const auto* theirs = std::get_if<existing_link::Content>(&*all_users);
    if (theirs && theirs->bytes == *expected) return Skipped{"all_users_link_present"};
  }
  if (auto written = write_link_atomically(link, *expected, false); !written) {
    return Failed{"create: " + written.error().message};
  }
  return Created{};
}

std::string start_menu_state_line(const StartMenuOutcome& outcome, std::int64_t unix_seconds) {
  return std::to_string(unix_seconds < 0 ? 0 : unix_seconds) + " start_menu " +
         std::string(kStartMenuLinkName) + " " + format_start_menu_outcome(outcome) + "\r\n";
}

void write_start_menu_state(const StartMenuOutcome& outcome) {
  auto folder = client_core::locate_client_data_directory();
  if (!folder) return;
  std::error_code error;
  fs::create_directories(*folder, error);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::ofstream out(*folder / kStartMenuStateFile, std::ios::binary | std::ios::trunc);
  out << start_menu_state_line(outcome, now);
}

StartMenuOutcome start_menu_upkeep_pass(const std::optional<fs::path>& running_program) {
  StartMenuOutcome outcome = Skipped{"not_installed_copy"};
  std::optional<std::string> install_folder;
  if (running_program) install_folder = installed_launcher_folder(*running_program, program_files_base());
  if (install_folder) {
    if (auto programs = known_folder_path(KnownFolder::Programs)) {
      std::optional<ExistingLink> all_users;
      if (auto common = known_folder_path(KnownFolder::CommonPrograms)) {
        all_users = read_all_users_link(*common);
      }
      outcome = reconcile_start_menu_link(*programs, install_folder, all_users);
    } else {
      outcome = Failed{"programs: known folder unavailable"};
    }
  }
  // A copy that is not the installed one leaves no state file.
  const auto* skipped = std::get_if<Skipped>(&outcome);
  if (!skipped || skipped->kind != "not_installed_copy") write_start_menu_state(outcome);
  return outcome;
}

void run_start_menu_upkeep() {
  auto program = platform::current_program_path();
  (void)start_menu_upkeep_pass(program ? std::optional<fs::path>(*program) : std::nullopt);
}

std::optional<std::thread> spawn_start_menu_thread() {
  auto thread = platform::start_named_thread("start-menu", [] { run_start_menu_upkeep(); });
  if (!thread) return std::nullopt;
  return std::move(thread).value();
}

}  // namespace quorvan::client_gui
