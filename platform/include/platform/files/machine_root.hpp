#pragma once

// Every machine-wide location (service state, event log, pipes, ...) lives under one root taken
// from QUORVAN_MACHINE_ROOT, so separate processes see one machine and tests each get their own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvan::platform {

inline constexpr const char* kMachineRootVariable = "QUORVAN_MACHINE_ROOT";

// The root, which must be set and absolute.
base::Result<std::filesystem::path> machine_root();

// The machine-wide application data folder (ProgramData) under the root.
base::Result<std::filesystem::path> program_data_dir();

// The running user's profile folder under the root: "<root>/Users/<uid>".
base::Result<std::filesystem::path> user_profile_dir();
// The user's local application-data folder: LOCALAPPDATA when the environment gives it, else
// "AppData/Local" in the user's profile under the root; none without either.
std::optional<std::filesystem::path> local_app_data_dir();

// The path of the running program.
base::Result<std::filesystem::path> current_program_path();
// The id of the running process.
std::uint32_t current_process_id();

// The socket path of a named object in one folder under the root ("pipe" or "device"), creating
// the folder when missing unless `make_folder` is false (a lookup of a name already served). A
// long name is kept under its digest, so any name fits wherever the root lies; the platform binds
// and connects a path longer than a socket address through its folder.
// Win32 error on failure: ERROR_PATH_NOT_FOUND when the root is not set (or not absolute) or the
// folder cannot be made, ERROR_FILENAME_EXCED_RANGE when the path passes the file system's limit.
base::Result<std::string, std::uint32_t> object_socket_path(std::string_view folder,
                                                            std::string_view leaf,
                                                            bool make_folder = true);

// Binds or connects a stream socket to the socket file at `path`: by the path itself when it fits
// a socket address (108 bytes), else through a descriptor of its folder, so that the path may be
// as long as the file system allows. 0 or the errno (ENAMETOOLONG for a last name that cannot
// fit even so).
int bind_unix(int fd, const std::string& path);
int connect_unix_at(int fd, const std::string& path);

// Model operations can be made to fail from a test: a file <root>/faults/<operation> holding a
// decimal Win32 code makes every call of that operation fail with the code.
std::optional<std::uint32_t> injected_fault(std::string_view operation);
base::Status set_injected_fault(const std::filesystem::path& root, std::string_view operation,
                                std::optional<std::uint32_t> code);

}  // namespace quorvan::platform
