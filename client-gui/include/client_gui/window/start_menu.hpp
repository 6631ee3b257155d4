#pragma once

// The installed client's own Start-menu shortcut "Quorvan.lnk" in the user's Programs folder: one
// pass per start, on the thread "start-menu", creates it when missing, repairs one this program
// wrote for another install folder, leaves anything else alone, and adds nothing when the
// all-users Start menu already holds the same shortcut. Each pass for an installed copy records
// its outcome as one line in "start-menu.txt" in the client data folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/result.hpp"

namespace quorvan::client_gui {

inline constexpr std::string_view kStartMenuLinkName = "Quorvan.lnk";
inline constexpr std::string_view kStartMenuStateFile = "start-menu.txt";

// The known folders the client resolves: the user's and all users' Start-menu Programs folders.
enum class KnownFolder : std::uint8_t { Programs, CommonPrograms };
std::optional<std::filesystem::path> known_folder_path(KnownFolder folder);

// What is found at a link path; nothing there is followed.
namespace existing_link {
struct Absent {};
struct ReparsePoint {};
struct NotAFile {};
struct TooLarge {};
struct Content {
  std::string bytes;  // at most 4,096
};
}  // namespace existing_link
using ExistingLink = std::variant<existing_link::Absent, existing_link::ReparsePoint,
                                  existing_link::NotAFile, existing_link::TooLarge,
                                  existing_link::Content>;

namespace start_menu_outcome {
struct Skipped {
  std::string kind;
};
struct Present {};
struct Created {};
struct Repaired {};
struct Left {
  std::string kind;
};
struct Failed {
  std::string message;
};
}  // namespace start_menu_outcome
using StartMenuOutcome =
    std::variant<start_menu_outcome::Skipped, start_menu_outcome::Present,
                 start_menu_outcome::Created, start_menu_outcome::Repaired,
                 start_menu_outcome::Left, start_menu_outcome::Failed>;

// "skipped <kind>", "present", "created", "repaired", "left <kind>" or "failed <message>".
std::string format_start_menu_outcome(const StartMenuOutcome& outcome);

// The install folder as the link names it ("C:\Program Files\Quorvan"), when the running program
// is the installed "QuorvanClient.exe" of `program_files_base` and the launcher "Quorvan.exe"
// beside it is a plain file; else none.
std::optional<std::string> installed_launcher_folder(const std::filesystem::path& running_program,
                                                     const std::optional<std::string>& program_files_base);

// Reads a link path without following a link in its place; an error with its text otherwise.
base::Result<ExistingLink> read_link_file(const std::filesystem::path& path);
// "Quorvan.lnk" in the real folder "Quorvan" of the all-users Programs folder; none when either
// folder is not a plain folder or the read fails.
std::optional<ExistingLink> read_all_users_link(const std::filesystem::path& common_programs);

// The link bytes composed by this program for `bytes`' own install folder, when `bytes` are
// exactly such a link; none for any other file.
std::optional<std::string> composed_link_folder(std::string_view bytes);

// Writes the bytes beside the link as a new temporary file, flushed, then moved onto the link
// path with a write-through move that replaces only when `replace` is set; stale temporary files
// of earlier passes are swept first, and a failed write leaves no temporary file.
base::Result<void> write_link_atomically(const std::filesystem::path& link, std::string_view bytes,
                                         bool replace);

StartMenuOutcome reconcile_start_menu_link(const std::filesystem::path& programs,
                                           const std::optional<std::string>& install_folder,
                                           const std::optional<ExistingLink>& all_users);

// The state line "<unix seconds> start_menu Quorvan.lnk <outcome>\r\n".
std::string start_menu_state_line(const StartMenuOutcome& outcome, std::int64_t unix_seconds);
// Writes the line into the client data folder; every error is ignored.
void write_start_menu_state(const StartMenuOutcome& outcome);

// One pass for the program at `running_program` (none when its path cannot be read): the
// outcome, written to the state file unless the copy is not the installed one.
StartMenuOutcome start_menu_upkeep_pass(const std::optional<std::filesystem::path>& running_program);
// The body of the thread "start-menu": one pass for the running program.
void run_start_menu_upkeep();
// Starts the thread, which the window never waits for while it runs; its owner joins it when the
// application goes. None (and nothing else happens) when it cannot be started.
std::optional<std::thread> spawn_start_menu_thread();

}  // namespace quorvan::client_gui
